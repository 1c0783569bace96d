// What vesk check and vesk run print of a video: how its colours were decoded, once, a line for
// each frame (JSON: one object each) and a summary of the frames, from the result's model
// (result.h). A frame whose work could not be done has report_failed's line (command_report.h).
#ifndef VESK_HOST_VIDEO_REPORT_H
#define VESK_HOST_VIDEO_REPORT_H

#include <string>
#include <vector>

#include "host/report/events.h"
#include "host/report/result.h"

namespace vesk::host {

// What the lines say besides each frame's outcome.
struct VideoLines {
    std::string file;
    LineWork work; // a run's settings are those its frames worked with (set_used)
    bool json = false;
    bool failing_only = false; // the lines of frames that pass are left out
    int64_t event_gap = 0;     // frames that do not fail and still join two events
    bool levels = false;       // check --levels: the events say which checks fail
};

// Where a clip's timecodes count from: its first frame's, and whether the file tags it.
struct ClipTimecode {
    std::string start; // "" when the rate allows none
    bool tagged = false;
    double frame_seconds = 0; // one frame's duration at the clip's rate; 0 when unknown
};

// The colour conversion and where the timecodes count from, in one line of text; with --json
// they go into the summary instead.
void report_video_facts(const VideoLines &how, const std::string &colour,
                        const ClipTimecode &timecode);
// The clip's events, after its frames: a line each (JSON: an object each), in order.
void report_events(const VideoLines &how, const std::vector<Event> &events,
                   const ClipTimecode &timecode);
// f: a frame's outcome, with its frame and time, of the file the lines name.
void report_frame(const VideoLines &how, const Outcome &f);
void report_video_summary(const VideoLines &how, const Summary &s);

} // namespace vesk::host

#endif
