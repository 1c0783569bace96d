// The run of a whole clip: a dialog, when the run shows one, on the first frame in a process of
// its own; every other frame fixed on a pool of kept plug-in processes (--jobs), decoded ahead
// and handed back to the writer in frame order, each counted with the settings its own run
// worked with.
#ifndef VESK_HOST_CLI_VIDEO_RUN_H
#define VESK_HOST_CLI_VIDEO_RUN_H

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/failure.h"
#include "host/cli/frame_images.h"
#include "host/core/data_store.h"
#include "host/plugins/plugin_db.h"
#include "host/plugins/plugin_pool.h"
#include "host/plugins/plugin_runner.h"
#include "host/report/result.h"
#include "host/steps/config.h"
#include "host/video/video_files.h"

namespace vesk::host::video_work {

// A frame on its way through the pool, with what its work left for the writer; the memory of
// flat goes back to the spares with it.
struct FixedFrame {
    explicit FixedFrame(SpareFrames &s) : spare(s) { flat.pixels = spare.take_flat(); }
    ~FixedFrame() { spare.give_flat(std::move(flat.pixels)); }
    FixedFrame(const FixedFrame &) = delete;
    FixedFrame &operator=(const FixedFrame &) = delete;

    SpareFrames &spare;
    DecodedFrame decoded;           // until it is converted into fi
    std::unique_ptr<FrameImage> fi; // until the frame is fixed, or written when pixels are in it
    VideoFrame frame;
    // Between the run and its counting, which may come on another thread.
    RasterView before;
    const Layer *added = nullptr;
    PassSettings used; // the settings the frame's run worked with
    bool counted = false;
    Outcome result;
    RasterView pixels; // into fi or flat
    Raster flat;
};

// The settings of the run and the store they may come from. A dialog is shown once, on the
// first frame; every other frame is fixed with the settings stored by then.
class VideoRun {
  public:
    VideoRun(const RunConfig &c, const Procedure &proc);

    bool dialog_first() const { return c_.kind == RunKind::Interactive; }

    // The dialog's frame, on the calling thread, counted there too. The store is saved however
    // the run ends: a cancelled dialog still keeps its settings.
    void fix_with_dialog(FixedFrame &f);
    // Any other frame, on the thread of runner's process, counted there too: what it leaves
    // unsafe needs a check pass. Each frame reads a copy of the store, which the threads do not
    // share.
    void fix_with_settings(FixedFrame &f, const PluginRunner &runner) const;
    // The counting that fix left (the dialog's frame), on any thread.
    void finish(FixedFrame &f) const;

  private:
    bool reads() const { return c_.kind != RunKind::NonInteractive; }
    void fix(FixedFrame &f, RunKind kind, DataStore &store, const PluginRunner *runner) const;
    void count(FixedFrame &f, const PluginRunner *runner) const;
    void save_store();

    const RunConfig &c_;
    const Procedure &proc_;
    std::vector<std::string> warnings_;
    DataStore store_;
};

// The steps of a frame of the run, for the pool's work and the dialog's frame alike: its
// decoding, its conversion and its fixing, where what stops a frame's work, lack of memory
// included, is told with that frame. Bare frames are read straight into their images; others
// are converted on the pool.
class RunSteps {
  public:
    // packets takes the other streams' packets that the reading comes to, for the output.
    RunSteps(const RunConfig &c, VideoRun &run, VideoReader &reader, SpareFrames &spare,
             unsigned jobs, const PacketSink &packets);

    const std::string &input() const { return c_.input; }
    bool dialog_first() const { return run_.dialog_first(); }
    std::shared_ptr<FixedFrame> new_frame() const { return std::make_shared<FixedFrame>(spare_); }

    // The reader's 1 with f's frame, 0 past the last, or -1 + error.
    int decode(FixedFrame &f, std::string &error) const;
    void convert(FixedFrame &f) const;
    void fix_with_dialog(FixedFrame &f) const;
    // On the thread of process, and the counting it left on any.
    void fix(FixedFrame &f, PluginProcess &process) const;
    void finish(FixedFrame &f) const;

  private:
    void told_with_frame(FixedFrame &f, const std::function<void()> &fix) const;
    int next_in_order(DecodedFrame &out, std::string &error) const;

    const RunConfig &c_;
    VideoRun &run_;
    VideoReader &reader_;
    SpareFrames &spare_;
    const PacketSink &packets_;
    const std::string name_;
    const bool bare_;
    const unsigned converting_;
    // The reader's frames come in any order when several decoders decode them: each waits
    // here until every frame before it has come and nothing can void it. On the thread that
    // decodes.
    mutable std::map<int64_t, DecodedFrame> early_;
    mutable int64_t next_ = 0; // the lowest index that may still be taken
    mutable bool ended_ = false;
    mutable int end_rc_ = 0;
    mutable std::string end_error_;
};

// The writer's frames, in order, from the pool: each call first tops the pool up with frames
// decoded ahead, up to its window, then hands back the oldest once it is fixed. A frame handed
// back stays alive until the next call. What stops the work (a frame that could not be fixed,
// damaged data) comes in its frame's turn, after the frames before it. A frame is fixed on a
// process's thread (fix) and its counting finished on another (finish), while that process
// goes on to the next frame.
class PooledFrames {
  public:
    using Decode = std::function<int(FixedFrame &, std::string &)>;
    using Fix = std::function<void(FixedFrame &, PluginProcess &)>;
    using Finish = std::function<void(FixedFrame &)>;
    using Delivered = std::function<void(const FixedFrame &)>;

    PooledFrames(PluginPool &pool, SpareFrames &spare, size_t ahead, Decode decode, Fix fix,
                 Finish finish, Delivered delivered)
        : pool_(pool), spare_(spare), ahead_(ahead), decode_(std::move(decode)),
          fix_(std::move(fix)), finish_(std::move(finish)), delivered_(std::move(delivered)) {}

    // A frame fixed elsewhere, handed back before any from the pool.
    void put_first(std::shared_ptr<FixedFrame> f);
    // 1 with the next frame, 0 past the last, -1 + error; what the pool rethrows (a frame's
    // Failure) comes out of it.
    int next(VideoFrame &frame, std::string &error);

  private:
    void top_up();

    PluginPool &pool_;
    SpareFrames &spare_;
    size_t ahead_;
    Decode decode_;
    Fix fix_;
    Finish finish_;
    Delivered delivered_;
    std::deque<std::shared_ptr<FixedFrame>> ready_; // delivered, not yet handed back
    size_t pending_ = 0;                            // submitted or ready, not yet handed back
    std::shared_ptr<FixedFrame> current_;
    bool ended_ = false;
    std::string decode_error_; // set when decoding stopped on an error
};

// The writer's frames one at a time: 1 with the next, 0 past the last, or -1 + error.
using FrameSource = std::function<int(VideoFrame &frame, std::string &error)>;

// The frames for the writer: the dialog's first, when the run shows one, then the pool's. What
// stops the work is kept in stopped, and the writer is told of it as an error.
FrameSource run_frames(const RunSteps &steps, PooledFrames &pooled,
                       std::optional<Failure> &stopped);

} // namespace vesk::host::video_work

#endif
