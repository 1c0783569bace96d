// What vesk check and vesk run print of a video: how its colours were decoded, once, a line for
// each frame (JSON: one object each) and a summary of the frames, from the result's model
// (result.h). A frame whose work could not be done has report_failed's line (command_report.h).
#ifndef VESK_HOST_VIDEO_REPORT_H
#define VESK_HOST_VIDEO_REPORT_H

#include <string>

#include "host/report/result.h"

namespace vesk::host {

// What the lines say besides each frame's outcome.
struct VideoLines {
    std::string file;
    LineWork work; // a run's settings are those its frames worked with (set_used)
    bool json = false;
    bool failing_only = false; // the lines of frames that pass are left out
};

// The colour conversion in one line of text; with --json it goes into the summary instead.
void report_video_colour(const VideoLines &how, const std::string &colour);
// f: a frame's outcome, with its frame and time, of the file the lines name.
void report_frame(const VideoLines &how, const Outcome &f);
void report_video_summary(const VideoLines &how, const Summary &s);

} // namespace vesk::host

#endif
