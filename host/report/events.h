// Where a clip's problems start and end: runs of consecutive failing frames, as an operator
// logs them. Frames come in their order; a failing frame after at most `join_gap` frames that
// do not fail joins the event before it, so a flicker is one event rather than many. A frame
// that could not be checked breaks an event as a passing one does, since nothing is known of it.
#ifndef VESK_HOST_EVENTS_H
#define VESK_HOST_EVENTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host {

// The checks a frame's verdict stands on, as bits: the composite test's unsafe pixels, and with
// check --levels the RGB gamut and the luma range of the decoded signal.
enum CheckKind : unsigned { COMPOSITE_CHECK = 1, RGB_GAMUT_CHECK = 2, LUMA_RANGE_CHECK = 4 };

struct Event {
    int64_t first = 0, last = 0;               // frame indexes, both inside the event
    double first_time = 0, last_time = 0;      // their time stamps, in seconds
    std::string first_timecode, last_timecode; // theirs, "" for none
    int64_t failing = 0;                       // frames of it that fail (the joined gaps do not)
    int64_t worst = 0;                         // the first frame with the largest unsafe share
    double worst_share = 0;                    // its unsafe pixels per hundred
    // The largest peaks of its failing frames, in IRE; none when none of them was measured.
    std::optional<double> composite_peak, chroma_peak;
    unsigned checks = 0; // those that its frames fail (CheckKind bits), in any of them
};

class EventFinder {
  public:
    explicit EventFinder(int64_t join_gap = 0) : join_gap_(join_gap < 0 ? 0 : join_gap) {}

    // A frame, in order: whether it fails the tolerance, its share when counted, the checks it
    // fails (CheckKind bits), and its peaks when measured.
    void add(int64_t index, double time, const std::string &timecode, bool fails, double share,
             unsigned checks = COMPOSITE_CHECK, std::optional<double> composite_peak = {},
             std::optional<double> chroma_peak = {});
    const std::vector<Event> &events() const { return events_; }

  private:
    int64_t join_gap_;
    std::optional<int64_t> last_failing_; // of the open event, the last event in events_
    std::vector<Event> events_;
};

} // namespace vesk::host

#endif
