// The check of a clip: frames decoded on several decoders at once, each on segments of the clip
// of its own, and checked, as they come, on a pool of kept plug-in processes (--jobs), whose
// threads turn them to RGB; their results told in frame order.
#ifndef VESK_HOST_CLI_VIDEO_CHECK_H
#define VESK_HOST_CLI_VIDEO_CHECK_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "host/base/failure.h"
#include "host/cli/frame_images.h"
#include "host/cli/video_lines.h"
#include "host/plugins/plugin_db.h"
#include "host/plugins/plugin_process.h"
#include "host/report/html_report.h"
#include "host/report/report_picture.h"
#include "host/report/result.h"
#include "host/steps/config.h"
#include "host/video/video_files.h"

namespace vesk::host::video_work {

// A frame's check on a pool thread, and what it found.
struct CheckedFrame {
    DecodedFrame decoded;
    std::unique_ptr<FrameImage> fi;
    VideoFrame frame;
    std::optional<Outcome> result;        // of the file as the lines name it
    std::optional<ReportPicture> picture; // for the report page, when it wants one
    std::optional<Failure> failure;
    std::optional<LevelCounts> levels; // of the decoded signal, with --levels where measured
};

// How a check spreads over the cores: decoders, each on segments of its own with its threads,
// and each frame's conversion on its check's thread (or, with one job, beside the check on the
// reader's, where it overlaps the check of the frame before).
struct CheckPlan {
    unsigned decoders = 1, decoder_threads = 0, converting = 1;
    bool convert_on_reader = false;
};

CheckPlan check_plan(unsigned jobs);

// The check of each frame, of c's settings, with its picture for the page when there is one.
class FrameCheck {
  public:
    FrameCheck(const CheckConfig &c, const Procedure &proc, const HtmlReport *page,
               const VideoReader &reader, SpareFrames &spare, const CheckPlan &plan)
        : c_(c), proc_(proc), page_(page), reader_(reader), spare_(spare), plan_(plan),
          name_(file_name(c.input)) {}

    // The work of a frame just decoded, converted now when the plan says so.
    std::shared_ptr<CheckedFrame> start(DecodedFrame &decoded) const;
    // On the thread of process. A frame whose check fails keeps why, and the others go on.
    void check(CheckedFrame &job, PluginProcess &process) const;

  private:
    // Measures the decoded frame's levels first (--levels), on the threads of its conversion:
    // those of each job's, or with one job all the reader's.
    void convert(CheckedFrame &job, DecodedFrame &decoded) const;

    const CheckConfig &c_;
    const Procedure &proc_;
    const HtmlReport *page_;
    const VideoReader &reader_;
    SpareFrames &spare_;
    const CheckPlan plan_;
    const std::string name_;
};

// A frame's result, told in its lines and added to the page when there is one, which names the
// input as it was given.
void tell_checked(const std::string &input, FrameLines &lines, HtmlReport *page, CheckedFrame &job);

// The checks' results, which the pool delivers as the frames were given (in any order), told in
// frame order: each waits until no frame before it can still come.
class CheckedInOrder {
  public:
    using Tell = std::function<void(CheckedFrame &)>;
    CheckedInOrder(const VideoReader &reader, Tell tell)
        : reader_(reader), tell_(std::move(tell)) {}

    void checking(int64_t index) { checking_.insert(index); }
    void done(const std::shared_ptr<CheckedFrame> &job);
    void tell_ready(bool all = false);
    // The frames from `index` on, given so far, are void: their results are dropped as they
    // come (until drained) and those waiting now.
    void void_from(int64_t index);
    void drained() { void_from_ = INT64_MAX; }

  private:
    const VideoReader &reader_;
    Tell tell_;
    std::set<int64_t> checking_;
    std::map<int64_t, std::shared_ptr<CheckedFrame>> done_;
    int64_t void_from_ = INT64_MAX;
};

} // namespace vesk::host::video_work

#endif
