#include "host/report/events.h"

namespace vesk::host {

void EventFinder::add(int64_t index, double time, const std::string &timecode, bool fails,
                      double share, unsigned checks) {
    if (!fails)
        return;
    const bool joins = last_failing_ && index - *last_failing_ - 1 <= join_gap_;
    if (!joins) {
        Event e;
        e.first = e.worst = index;
        e.first_time = time;
        e.first_timecode = timecode;
        e.worst_share = share;
        events_.push_back(e);
    }
    Event &e = events_.back();
    e.last = index;
    e.last_time = time;
    e.last_timecode = timecode;
    ++e.failing;
    e.checks |= checks;
    if (share > e.worst_share) {
        e.worst = index;
        e.worst_share = share;
    }
    last_failing_ = index;
}

} // namespace vesk::host
