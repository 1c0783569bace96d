// Turns at the process-wide signal tables, for frames of two standards at once.
#include "frei0r/shared_tables.h"

#include <condition_variable>
#include <mutex>

#include "signal/video_signal.h"

namespace vesk::frei0r {

namespace {

struct Turns {
    std::mutex mutex;
    std::condition_variable changed;
    int built = -1;                    // the standard the tables hold; -1 before the first build
    int holders = 0;                   // frames working on them
    int waiting[STANDARD_COUNT] = {0}; // frames waiting, by standard
};

Turns turns;

int waiting_for_others(int standard) {
    int n = 0;
    for (int s = 0; s < STANDARD_COUNT; s++)
        n += s == standard ? 0 : turns.waiting[s];
    return n;
}

// A frame joins the frames of its standard unless another standard waits; it builds the tables
// for its own only once nobody holds them.
bool may_enter(int standard) {
    if (turns.built == standard)
        return waiting_for_others(standard) == 0;
    return turns.holders == 0;
}

} // namespace

TablesHeld::TablesHeld(int standard) : standard_(standard) {
    std::unique_lock<std::mutex> lock(turns.mutex);
    if (!may_enter(standard)) {
        turns.waiting[standard]++;
        turns.changed.wait(lock, [standard] { return may_enter(standard); });
        turns.waiting[standard]--;
    }
    if (turns.built != standard) {
        // Under the lock, so that no frame of this standard joins before the tables are whole.
        build_signal_tables(standard);
        turns.built = standard;
    }
    turns.holders++;
}

TablesHeld::~TablesHeld() {
    std::lock_guard<std::mutex> lock(turns.mutex);
    if (--turns.holders == 0)
        turns.changed.notify_all();
}

} // namespace vesk::frei0r
