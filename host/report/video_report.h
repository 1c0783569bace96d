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
    std::string standard; // the standard's key; "" names none
    Tolerance tolerance;
    bool json = false;
    bool failing_only = false; // the lines of frames that pass are left out
    IreLimits limits;          // named in every line and the summary unless the defaults
    bool strict = false;       // a strict run's lines: no pointer to the strict fix
};

// The colour conversion in one line of text; with --json it goes into the summary instead.
void report_video_colour(const VideoLines &how, const std::string &colour);
// f: a frame's outcome, with its frame and time, of the file the lines name.
void report_frame(const VideoLines &how, const Outcome &f);
void report_video_summary(const VideoLines &how, const Summary &s);

} // namespace vesk::host

#endif
