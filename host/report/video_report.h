// What vesk check and vesk run print of a video: how its colours were decoded, once, a line for
// each frame (JSON: one object each) and a summary of the frames.
#ifndef VESK_HOST_VIDEO_REPORT_H
#define VESK_HOST_VIDEO_REPORT_H

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::host {

struct FrameResult {
    int64_t index = 0;
    double time = 0;                 // seconds
    std::optional<uint64_t> unsafe;  // none when a run could not count them
    std::optional<uint64_t> changed; // runs only
    uint64_t pixels = 0;
};

// What the lines say besides each frame's counts.
struct VideoLines {
    std::string file;
    std::string standard; // the standard's key; "" names none
    double tolerance = 0;
    bool json = false;
};

// The colour conversion in one line of text; with --json it goes into the summary instead.
void report_video_colour(const VideoLines &how, const std::string &colour);
void report_frame(const VideoLines &how, const FrameResult &f);
// A frame whose work could not be done; status as the command's would be.
void report_frame_failure(const VideoLines &how, int64_t index, double time,
                          const std::string &message, int status);

struct VideoSummary {
    std::string colour, output;                   // output: "" for a check
    size_t frames = 0, failed = 0, unusable = 0;  // failed includes the unusable
    std::optional<FrameResult> worst;             // the frame with the most unsafe pixels, if any
    uint64_t unsafe = 0, changed = 0, pixels = 0; // over the frames counted
    double seconds = 0;
};

void report_video_summary(const VideoLines &how, const VideoSummary &s);

} // namespace vesk::host

#endif
