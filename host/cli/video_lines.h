// What a video's command shows as its frames come: a line for each frame where the bar was, and
// the summary at the end; and the names the lines give the file and its frames.
#ifndef VESK_HOST_CLI_VIDEO_LINES_H
#define VESK_HOST_CLI_VIDEO_LINES_H

#include <cstdint>
#include <string>

#include "host/cli/batch_progress.h"
#include "host/cli/tally.h"
#include "host/report/events.h"
#include "host/report/html_report.h"
#include "host/report/result.h"
#include "host/report/video_report.h"
#include "host/video/video_files.h"

namespace vesk::host::video_work {

// Bare frames on standard input are named as an image there is.
std::string shown(const std::string &input);
std::string file_name(const std::string &path);
// The frame as messages name it.
std::string where(const std::string &file, const VideoFrame &f);
// The outcome of a frame, as its lines name it.
Outcome at_frame(Outcome o, const VideoFrame &f);

// The bar and the lines share the terminal: each line goes where the bar was. total: the frames
// to come, -1 when not known.
class FrameLines {
  public:
    // clip: the video's facts, whose rate and start timecode give each frame its timecode.
    FrameLines(VideoLines how, const VideoInfo &clip, bool bar, int64_t total);

    const VideoLines &how() const { return how_; }
    // The line before the frames': how the colours are decoded, where the timecodes count from;
    // and for check --levels on frames it cannot measure, what they are ("RGB frames"), which
    // hold both ranges by construction: said once, and in each outcome's JSON.
    void begin(const std::string &colour, const std::string &unmeasured = "");

    // A frame's outcome (failed_outcome's with add_failed), of the file the lines name, given
    // its timecode here; a run's with the settings it worked with, which its line names. The
    // frames that fail, in a row, make the clip's events.
    void add(Outcome &f, const PassSettings *used = nullptr);
    void add_failed(Outcome &f);
    // The summary, and the report page when there is one; the worst status of the frames, 2
    // when the file was cut (the reader's cut()).
    int finish(const std::string &colour, const std::string &output,
               const HtmlReport *page = nullptr, const std::string &cut = "");

  private:
    template <typename Print> void show(Print print) {
        if (same_terminal_)
            bar_.clear();
        print();
        bar_.advance();
    }
    VideoLines how_;
    const VideoInfo &clip_;
    ClipTimecode timecode_;
    EventFinder events_;
    BatchProgress bar_;
    bool same_terminal_;
    Tally tally_;
    std::string levels_note_;
};

} // namespace vesk::host::video_work

#endif
