/*
 * Folds each failing frame into the newest event or opens another; passing frames leave no trace
 * but the jump in index.
 */
#include "host/report/events.h"

namespace vesk::host {

namespace {

void keep_larger(std::optional<double> &kept, const std::optional<double> &seen) {
    if (seen && (!kept || *seen > *kept))
        kept = seen;
}

} // namespace

void EventFinder::add(int64_t index, double time, const std::string &timecode, bool fails,
                      double share, unsigned checks, std::optional<double> composite_peak,
                      std::optional<double> chroma_peak) {
    if (!fails)
        return;
    // With a join gap of 2 and the last failure at 10, frame 13 joins (13 - 10 - 1 = 2) and 14
    // does not.
    const bool joins = last_failing_ && index - *last_failing_ - 1 <= join_gap_;
    if (!joins) {
        Event e;
        e.first = e.worst = index;
        e.first_time = time;
        e.first_timecode = timecode;
        e.worst_share = share;
        events_.push_back(e);
    }
    // Taken only after the push, which may move the events.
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
    keep_larger(e.composite_peak, composite_peak);
    keep_larger(e.chroma_peak, chroma_peak);
    last_failing_ = index;
}

} // namespace vesk::host
