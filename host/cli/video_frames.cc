// A video is worked on frame by frame: each frame becomes an image of its own in a host core of
// its own, as a still input would, so that a frame's results equal those of the same pixels as
// a PNG. Frames are decoded (for a check, on several decoders at once, each on segments of the
// clip of its own) and handed, as they come, to a pool of kept plug-in processes (--jobs),
// whose threads turn them to RGB: one thread's conversion would hold the decoding back. Their
// results come back in frame order, and the frames decoded and not yet delivered stay within
// the pool's window and the decoders' few.
#include "host/cli/video_frames.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>

#include "host/base/cores.h"
#include "host/cli/batch_progress.h"
#include "host/cli/tally.h"
#include "host/cli/video_command.h"
#include "host/core/data_store.h"
#include "host/core/host_core.h"
#include "host/plugins/plugin_pool.h"
#include "host/plugins/plugin_process.h"
#include "host/report/command_report.h"
#include "host/report/html_report.h"
#include "host/report/video_report.h"
#include "host/steps/command_output.h"
#include "host/steps/image_output.h"
#include "host/steps/input_image.h"
#include "host/steps/preflight.h"
#include "host/steps/procedure_lookup.h"
#include "host/steps/procedure_run.h"
#include "host/steps/run_counts.h"
#include "host/steps/scan_procedure.h"
#include "host/video/video_files.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace {

// The reader at the first frame asked for: by index (--frames), by time (--start, --duration;
// negative: not given), or all of them; and how many frames the range has (-1: not known).
// A run keeps the alpha of bare rgba frames, and the other streams' packets for its output; a
// check looks at colour only.
template <typename Config>
std::unique_ptr<VideoReader> open_video(const Config &c, bool for_run, int64_t &total) {
    VideoReadOptions ro;
    ro.max_pixels = c.max_pixels;
    ro.raw = c.raw;
    ro.keep_alpha = for_run;
    ro.other_streams = for_run;
    std::string error;
    if (!c.frames.empty() && !parse_frame_range(c.frames, ro.range, error))
        throw Failure{2, "--frames " + c.frames + ": " + error};
    if (c.start >= 0 || c.duration >= 0)
        ro.range = time_range(std::max(c.start, 0.0), c.duration);
    auto reader = std::make_unique<VideoReader>();
    if (!reader->open(c.input, ro, error))
        throw Failure{2, error};
    total = frames_in_range(reader->info(), ro.range);
    return reader;
}

// The memory of frames done with, for the frames after them: a new frame's buffers would cost
// more in page faults, and their ending in unmapping, than the work on the frame itself. Kept
// to a few of each, as many as the frames on their way at once; shared by the threads.
class SpareFrames {
  public:
    explicit SpareFrames(size_t most) : most_(most) {}

    SharedBuffer take_buffer() { return take(buffers_); }
    void give_buffer(SharedBuffer b) { give(buffers_, std::move(b)); }
    std::vector<uint8_t> take_flat() { return take(flats_); }
    void give_flat(std::vector<uint8_t> f) { give(flats_, std::move(f)); }

  private:
    template <typename T> T take(std::vector<T> &from) {
        std::lock_guard<std::mutex> hold(lock_);
        if (from.empty())
            return T();
        T t = std::move(from.back());
        from.pop_back();
        return t;
    }
    template <typename T> void give(std::vector<T> &to, T t) {
        std::lock_guard<std::mutex> hold(lock_);
        if (to.size() < most_)
            to.push_back(std::move(t));
    }

    size_t most_;
    std::mutex lock_;
    std::vector<SharedBuffer> buffers_;
    std::vector<std::vector<uint8_t>> flats_;
};

// One frame as the host holds it: an image of one RGB layer named after the file. Once done
// with, its pixels' buffer goes back to the spares when nothing can see it any more, and the
// buffers that the plug-in wrote its layers into go back to it, to be written again.
struct FrameImage {
    explicit FrameImage(SpareFrames &s) : spare(s) {}
    ~FrameImage() {
        if (results != nullptr && core.image(li.image) != nullptr)
            for (int32_t id : core.image(li.image)->layers)
                if (const Layer *l = core.layer(id); l != nullptr && l->pixels.tag() != 0)
                    results->give_back(core.take_reusable(l->pixels.data()));
        if (pixels != nullptr)
            spare.give_buffer(core.take_reusable(pixels));
    }
    FrameImage(const FrameImage &) = delete;
    FrameImage &operator=(const FrameImage &) = delete;

    SpareFrames &spare;
    HostCore core;
    LoadedImage li;
    VideoFrame frame;
    const uint8_t *pixels = nullptr;        // the layer's as decoded
    std::shared_ptr<PluginBuffers> results; // of the process that fixed the frame
};

// Where a frame's pixels go: the layer of a new image in fi, in a spare buffer when there is
// one. Why the image could not be made is left in refused.
PixelStorage layer_storage(FrameImage &fi, const std::string &name, SpareFrames &spare,
                           std::string &refused) {
    return [&fi, &name, &spare, &refused](uint32_t width, uint32_t height,
                                          uint32_t channels) -> uint8_t * {
        SharedBuffer reused = spare.take_buffer();
        const OneLayerImage made = fi.core.create_one_layer_image(
            name, width, height, channels == 4 ? RGBA_IMAGE : RGB_IMAGE, refused, &reused);
        fi.li.image = made.image;
        fi.li.layer = made.layer;
        fi.li.width = width;
        fi.li.height = height;
        fi.pixels = made.pixels;
        return made.pixels;
    };
}

// Converts a decoded frame straight into the layer of a new image, in a spare buffer when there
// is one; on any thread, on `threads` threads. A failure stops the work: Failure{2, reason}.
void convert_frame(const VideoReader &reader, const std::string &name, SpareFrames &spare,
                   unsigned threads, DecodedFrame &decoded, std::unique_ptr<FrameImage> &out) {
    auto fi = std::make_unique<FrameImage>(spare);
    std::string refused, error;
    if (!reader.convert(decoded, layer_storage(*fi, name, spare, refused), fi->frame, error,
                        threads))
        throw Failure{2, refused.empty() ? error : error + " (" + refused + ")"};
    out = std::move(fi);
}

// The next bare frame read straight into the layer of a new image, with nothing to convert: the
// reader's 1 with out set, 0 past the last frame, or -1 + error.
int read_frame(VideoReader &reader, const std::string &name, SpareFrames &spare,
               std::unique_ptr<FrameImage> &out, std::string &error) {
    auto fi = std::make_unique<FrameImage>(spare);
    std::string refused;
    const int rc = reader.next(layer_storage(*fi, name, spare, refused), fi->frame, error);
    if (rc < 0 && !refused.empty())
        error += " (" + refused + ")";
    if (rc == 1)
        out = std::move(fi);
    return rc;
}

// Bare frames on standard input are named as an image there is.
std::string shown(const std::string &input) {
    return input == "-" ? "standard input" : input;
}

std::string file_name(const std::string &path) {
    return path == "-" ? shown(path) : std::filesystem::path(path).filename().string();
}

// The frame as messages name it.
std::string where(const std::string &file, const VideoFrame &f) {
    return file + " frame " + std::to_string(f.index);
}

size_t bar_total(int64_t frames) {
    return frames < 0 ? BatchProgress::UNKNOWN : size_t(frames);
}

// The outcome of a frame, as its lines name it.
Outcome at_frame(Outcome o, const VideoFrame &f) {
    o.frame = f.index;
    o.time = f.time;
    return o;
}

// The bar and the lines share the terminal: each line goes where the bar was.
class FrameLines {
  public:
    FrameLines(VideoLines how, bool bar, int64_t total)
        : how_(std::move(how)), bar_(bar, bar_total(total)), same_terminal_(summary_on_terminal()) {
    }

    const VideoLines &how() const { return how_; }

    // A frame's outcome (failed_outcome's with add_failed), of the file the lines name. Failed
    // counts the frames that fail the tolerance, a run's too.
    void add(const Outcome &f) {
        show([&] { report_frame(how_, f); });
        tally_.add(f, how_.tolerance);
    }
    void add_failed(const Outcome &f) {
        show([&] { report_failed(f, how_.json); });
        tally_.add(f);
    }
    // The summary, and the report page when there is one; the worst status of the frames.
    int finish(const std::string &colour, const std::string &output,
               const HtmlReport *page = nullptr) {
        bar_.finish();
        return tally_.finish(
            [&](Summary &s) {
                s.colour = colour;
                s.output = output;
                report_video_summary(how_, s);
            },
            page);
    }

  private:
    template <typename Print> void show(Print print) {
        if (same_terminal_)
            bar_.clear();
        print();
        bar_.advance();
    }
    VideoLines how_;
    BatchProgress bar_;
    bool same_terminal_;
    Tally tally_;
};

unsigned jobs_of(unsigned jobs) {
    return or_all_cores(jobs);
}

// Each of the jobs converting at once takes its share of the cores: fewer jobs than cores
// would leave the conversion, which costs several times a frame's check, to too few.
unsigned conversion_threads(unsigned jobs) {
    return std::max(1u, available_cores() / std::max(jobs, 1u));
}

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

// The run of the whole clip: the settings and the store they may come from. A dialog is shown
// once, on the first frame, in a process of its own; every other frame is fixed on a pool
// thread's process with the settings stored by then. Each frame is counted with the settings
// its own run worked with.
class VideoRun {
  public:
    VideoRun(const RunConfig &c, const Procedure &proc)
        : c_(c), proc_(proc), store_(DataStore::default_folder(), reads() ? &warnings_ : nullptr) {
        for (const std::string &w : warnings_)
            warn(w);
        if (reads())
            warn_of_unread_settings(store_, c_.strict);
    }

    bool dialog_first() const { return c_.kind == RunKind::Interactive; }

    // The dialog's frame, on the calling thread, counted there too. The store is saved however
    // the run ends: a cancelled dialog still keeps its settings.
    void fix_with_dialog(FixedFrame &f) {
        try {
            fix(f, RunKind::Interactive, store_, nullptr);
        } catch (const Failure &) {
            save_store();
            throw;
        }
        save_store();
        finish(f);
    }

    // Any other frame, on the thread of runner's process. Each frame reads a copy of the store,
    // which the threads do not share. What is left to count after (finish) needs no process.
    void fix_with_settings(FixedFrame &f, const PluginRunner &runner) const {
        DataStore store = store_;
        fix(f, dialog_first() ? RunKind::LastValues : c_.kind, store, &runner);
    }

    // The counting that fix left, on any thread.
    void finish(FixedFrame &f) const {
        if (!f.counted)
            count(f, nullptr);
    }

  private:
    bool reads() const { return c_.kind != RunKind::NonInteractive; }

    // The run, and the counting when a check pass must count (on runner's process, then).
    void fix(FixedFrame &f, RunKind kind, DataStore &store, const PluginRunner *runner) const {
        FrameImage &fi = *f.fi;
        f.frame = fi.frame;
        const std::string frame = where(shown(c_.input), fi.frame);
        fi.core.set_store(&store);
        f.before = keep_pixels(fi.core, fi.li, frame);
        f.used = run_pass(fi.core, proc_, kind, fi.li, c_.settings,
                          {c_.timeout_seconds, true, runner}, frame);
        fi.core.set_store(nullptr); // the store is the caller's, and the run is over
        f.added = new_layer_of(fi.core, fi.li);
        // The dialog's frame is counted once its choice is stored (finish): a warning of the
        // store comes first.
        if (kind != RunKind::Interactive && !marks_every_unsafe_pixel(f.before, f.added != nullptr))
            count(f, runner);
    }

    void count(FixedFrame &f, const PluginRunner *runner) const {
        FrameImage &fi = *f.fi;
        const std::string frame = where(shown(c_.input), fi.frame);
        // The pixels written: the image as it shows, flattened by the counting when the run
        // added a layer.
        RunFacts facts{
            proc_, f.before, fi.core, fi.li, f.added, f.used, {c_.timeout_seconds, true, runner},
            frame};
        facts.flattened = f.added != nullptr ? &f.flat : nullptr;
        const Counts counts = count_run(facts);
        f.pixels = f.added == nullptr ? layer_view(*fi.core.layer(fi.li.layer))
                                      : RasterView(f.flat.width, f.flat.height, f.flat.channels,
                                                   f.flat.pixels.data(), f.flat.pixels.size());
        f.result = at_frame(run_outcome(shown(c_.input), counts), fi.frame);
        f.counted = true;
        // What is written is in flat: the image goes now, on this thread, not the writer's.
        if (f.added != nullptr) {
            f.added = nullptr;
            f.fi.reset();
        }
    }

    void save_store() {
        std::string error;
        if (!store_.save(error))
            warn("settings not stored: " + error);
    }

    const RunConfig &c_;
    const Procedure &proc_;
    std::vector<std::string> warnings_;
    DataStore store_;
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
    void put_first(std::shared_ptr<FixedFrame> f) {
        delivered_(*f);
        ready_.push_back(std::move(f));
        pending_++;
    }

    // 1 with the next frame, 0 past the last, -1 + error; what the pool rethrows (a frame's
    // Failure) comes out of it.
    int next(VideoFrame &frame, std::string &error) {
        current_.reset();
        top_up();
        while (ready_.empty() && pending_ > 0 && pool_.deliver_next()) {
        }
        if (ready_.empty()) {
            if (decode_error_.empty())
                return 0;
            error = decode_error_;
            return -1;
        }
        current_ = std::move(ready_.front());
        ready_.pop_front();
        pending_--;
        frame = current_->frame;
        frame.pixels = current_->pixels;
        return 1;
    }

  private:
    void top_up() {
        while (!ended_ && pending_ < ahead_) {
            auto f = std::make_shared<FixedFrame>(spare_);
            const int rc = decode_(*f, decode_error_);
            if (rc != 1) {
                ended_ = true;
                return;
            }
            // The work holds its own copies of fix_ and finish_: a job still running when the
            // pool ends may outlive this.
            pool_.submit({[fix = fix_, f](PluginProcess &process) { fix(*f, process); },
                          [this, f] {
                              delivered_(*f);
                              ready_.push_back(f);
                          },
                          [finish = finish_, f] { finish(*f); }});
            pending_++;
        }
    }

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

// A frame's check on a pool thread, and what it found.
struct CheckedFrame {
    DecodedFrame decoded;
    std::unique_ptr<FrameImage> fi;
    VideoFrame frame;
    std::optional<Outcome> result;        // of the file as the lines name it
    std::optional<ReportPicture> picture; // for the report page, when it wants one
    std::optional<Failure> failure;
};

// How a check spreads over the cores: decoders, each on segments of its own with its threads,
// and each frame's conversion on its check's thread (or, with one job, beside the check on the
// reader's, where it overlaps the check of the frame before).
struct CheckPlan {
    unsigned decoders = 1, decoder_threads = 0, converting = 1;
    bool convert_on_reader = false;
};

CheckPlan check_plan(unsigned jobs) {
    CheckPlan p;
    const unsigned cores = available_cores();
    if (jobs <= 1) {
        p.convert_on_reader = true;
        p.converting = cores;
        return p;
    }
    // Measured on 15 cores (FFV1 and H.264 at 1080p): six decoders on three threads each beat
    // one a core on one thread, and eight or ten on two. With few jobs the checks are the
    // slower part, and one decoder on every core keeps up with them.
    p.decoders = (2 * jobs + 4) / 5;
    p.decoder_threads = (cores + p.decoders - 1) / std::max(p.decoders, 1u);
    p.converting = conversion_threads(jobs);
    return p;
}

// The checks' results, which the pool delivers as the frames were given (in any order), told in
// frame order: each waits until no frame before it can still come.
class CheckedInOrder {
  public:
    using Tell = std::function<void(CheckedFrame &)>;
    CheckedInOrder(const VideoReader &reader, Tell tell)
        : reader_(reader), tell_(std::move(tell)) {}

    void checking(int64_t index) { checking_.insert(index); }
    void done(const std::shared_ptr<CheckedFrame> &job) {
        const int64_t index = job->frame.index;
        checking_.erase(index);
        if (index < void_from_)
            done_[index] = job;
        tell_ready();
    }
    void tell_ready(bool all = false) {
        int64_t below = all ? INT64_MAX : reader_.lowest_to_come();
        if (!checking_.empty())
            below = std::min(below, *checking_.begin());
        while (!done_.empty() && done_.begin()->first < below) {
            tell_(*done_.begin()->second);
            done_.erase(done_.begin());
        }
    }
    // The frames from `index` on, given so far, are void: their results are dropped as they
    // come (until drained) and those waiting now.
    void void_from(int64_t index) {
        void_from_ = index;
        done_.erase(done_.lower_bound(index), done_.end());
    }
    void drained() { void_from_ = INT64_MAX; }

  private:
    const VideoReader &reader_;
    Tell tell_;
    std::set<int64_t> checking_;
    std::map<int64_t, std::shared_ptr<CheckedFrame>> done_;
    int64_t void_from_ = INT64_MAX;
};

} // namespace

int check_video_frames(const CheckConfig &c) {
    return guarded(c.input, c.json, [&] {
        if (!c.mask.empty())
            throw Failure{2, "--mask takes an image, not a video"};
        std::optional<HtmlReport> page;
        if (!c.report.empty()) {
            check_report_output(c.report, {c.input});
            page.emplace(report_setup(c, ReportKind::Video));
        }
        int64_t total = -1;
        const std::unique_ptr<VideoReader> reader = open_video(c, false, total);
        const std::string colour = reader->info().colour.describe();
        FrameLines lines({shown(c.input), names_of(c.settings.standard).key, c.tolerance, c.json},
                         !c.quiet, total);
        report_video_colour(lines.how(), colour);
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        const Procedure proc = query.get();
        const std::string name = file_name(c.input);
        const unsigned jobs = jobs_of(c.jobs);
        const CheckPlan plan = check_plan(jobs);
        // The pool's window, one either side, and the frames each decoder holds ready.
        SpareFrames spare(2 * size_t(jobs) + 2 + 2 * size_t(plan.decoders));
        CheckedInOrder in_order(*reader, [&c, &lines, &page](CheckedFrame &job) {
            // A frame whose work could not be done is unusable, whatever stopped it.
            Outcome f =
                job.failure
                    ? at_frame(failed_outcome(lines.how().file, job.failure->message, 2), job.frame)
                    : std::move(*job.result);
            if (job.failure)
                lines.add_failed(f);
            else
                lines.add(f);
            if (page) {
                // The page names the input as it was given ("-" for standard input).
                f.file = c.input;
                f.picture = std::move(job.picture);
                page->add(std::move(f));
            }
        });
        // Destroyed before what its jobs refer to.
        PluginPool pool(proc.plugin_path, {jobs, 0});
        reader->decode_in_segments(plan.decoders, plan.decoder_threads, 2);
        DecodedFrame decoded;
        std::string error;
        int rc;
        while ((rc = reader->next_any(decoded, error)) >= 1) {
            if (rc == 2) {
                in_order.void_from(decoded.index);
                pool.drain();
                in_order.drained();
                continue;
            }
            auto job = std::make_shared<CheckedFrame>();
            job->frame = {decoded.index, decoded.pts, decoded.time, {}};
            if (plan.convert_on_reader)
                convert_frame(*reader, name, spare, plan.converting, decoded, job->fi);
            else
                job->decoded = std::move(decoded);
            in_order.checking(job->frame.index);
            pool.submit(
                {[job, &c, &proc, &page, &reader, &name, &spare,
                  converting = plan.converting](PluginProcess &process) {
                     if (job->fi == nullptr)
                         convert_frame(*reader, name, spare, converting, job->decoded, job->fi);
                     job->fi->results = process.buffers();
                     const PluginRunner runner = kept_runner(process);
                     FrameImage &f = *job->fi;
                     try {
                         const Layer &marks = mark_unsafe(
                             f.core, proc, f.li, UnsafeTest(c.settings),
                             {c.timeout_seconds, true, &runner}, where(shown(c.input), f.frame));
                         job->result = at_frame(
                             checked_outcome(shown(c.input), marked_pixels(marks),
                                             uint64_t(f.li.width) * f.li.height, c.tolerance),
                             f.frame);
                         const Outcome &r = *job->result;
                         // Made here, where the frame is, for the page to keep or drop.
                         if (page)
                             job->picture =
                                 page->picture_of(layer_view(*f.core.layer(f.li.layer)),
                                                  layer_view(marks), *r.unsafe, r.status != 0);
                     } catch (const Failure &why) {
                         // The others go on, in a fresh process when this one stopped.
                         job->failure = why;
                     }
                     job->fi.reset(); // the frame's memory goes before its turn comes
                 },
                 [job, &in_order] { in_order.done(job); }});
            in_order.tell_ready();
        }
        // The frames before damaged data are reported before it, and those after it not.
        if (rc < 0)
            in_order.void_from(decoded.index);
        pool.drain();
        in_order.tell_ready(true);
        if (rc < 0)
            throw Failure{2, error};
        return lines.finish(colour, "", page ? &*page : nullptr);
    });
}

int run_video_frames(const RunConfig &c) {
    return guarded(c.input, c.json, [&] {
        if (!c.mask.empty())
            throw Failure{2, "--mask takes an image, not a video"};
        check_video_output(c);
        if (c.output == "-")
            summary_on_stderr(); // stdout carries the frames
        if (c.kind == RunKind::Interactive)
            check_display();
        int64_t total = -1;
        const std::unique_ptr<VideoReader> reader = open_video(c, true, total);
        const std::string colour = reader->info().colour.describe();
        // Stored or chosen settings may name another standard: a run's lines name none.
        FrameLines lines({shown(c.input), "", c.tolerance, c.json}, !c.quiet, total);
        report_video_colour(lines.how(), colour);
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        const Procedure proc = query.get();
        VideoRun run(c, proc);
        const std::string name = file_name(c.input);
        const unsigned jobs = jobs_of(c.jobs);
        // Frames in the pool at once: for each process one being fixed, one being counted and
        // one waiting, so that it never waits for its next; and two more, the one being decoded
        // and the one being written.
        const size_t ahead = 2 * size_t(jobs) + 2;
        SpareFrames spare(ahead + 2);
        // Bare frames are read straight into their images; others are converted on the pool.
        const bool bare = c.raw.given();
        VideoWriter *writer = nullptr; // the output, while the run's loop writes it
        const PacketSink to_output = [&writer](AVPacket *p, std::string &error) {
            return writer->pass(p, error);
        };
        auto decode = [&](FixedFrame &f, std::string &error) {
            int rc;
            if (bare) {
                rc = read_frame(*reader, name, spare, f.fi, error);
                if (rc == 1)
                    f.frame = f.fi->frame;
            } else if ((rc = reader->next_decoded(f.decoded, error)) == 1) {
                f.frame = {f.decoded.index, f.decoded.pts, f.decoded.time, {}};
            }
            // The other streams' packets that the reading came to go out as it reads them,
            // before a failure that came after them.
            return reader->pass_packets(to_output, error) ? rc : -1;
        };
        const unsigned converting = conversion_threads(jobs);
        auto convert = [&](FixedFrame &f) {
            if (!f.fi)
                convert_frame(*reader, name, spare, converting, f.decoded, f.fi);
        };
        auto delivered = [&](const FixedFrame &f) { lines.add(f.result); };
        std::optional<Failure> stopped;
        // Destroyed before what its jobs refer to: on a failure, the frames not yet delivered
        // are abandoned.
        PluginPool pool(proc.plugin_path, {jobs, ahead});
        // What stops a frame's work, lack of memory included, is told with that frame.
        auto fixing = [&c](FixedFrame &f, const std::function<void()> &fix) {
            const std::string frame = where(shown(c.input), f.frame);
            try {
                fix();
            } catch (const Failure &why) {
                if (why.message.rfind(frame + ": ", 0) == 0)
                    throw;
                throw Failure{why.status, frame + ": " + why.message};
            } catch (const std::bad_alloc &) {
                throw no_memory(frame, "the work on it");
            }
        };
        PooledFrames pooled(
            pool, spare, ahead, decode,
            [&run, fixing, convert](FixedFrame &f, PluginProcess &process) {
                convert(f);
                f.fi->results = process.buffers();
                const PluginRunner runner = kept_runner(process);
                fixing(f, [&] { run.fix_with_settings(f, runner); });
            },
            [&run, fixing](FixedFrame &f) { fixing(f, [&] { run.finish(f); }); }, delivered);
        bool started = false;
        auto frames = [&](VideoFrame &f, std::string &error) {
            try {
                if (!started) {
                    started = true;
                    if (run.dialog_first()) {
                        auto first = std::make_shared<FixedFrame>(spare);
                        const int rc = decode(*first, error);
                        if (rc != 1)
                            return rc;
                        convert(*first);
                        fixing(*first, [&] { run.fix_with_dialog(*first); });
                        pooled.put_first(std::move(first));
                    }
                }
                return pooled.next(f, error);
            } catch (const Failure &why) {
                stopped = why;
            } catch (const std::bad_alloc &) {
                stopped = no_memory(shown(c.input), "the work on it");
            }
            error = stopped->message;
            return -1;
        };
        VideoWriteOptions wo;
        wo.codec = c.codec;
        wo.threads = c.threads;
        std::vector<std::string> warnings;
        std::string error;
        // The run's loop: each frame read, fixed on the pool and written, in frame order.
        const bool written = write_video(
            c.output, *reader, wo,
            [&](VideoWriter &out, std::string &why) {
                writer = &out;
                VideoFrame f;
                int rc;
                while ((rc = frames(f, why)) == 1)
                    if (!out.write(f, why))
                        return false;
                return rc == 0;
            },
            warnings, error);
        for (const std::string &w : warnings)
            warn(w);
        if (!written)
            throw stopped ? *stopped : Failure{2, error};
        lines.finish(colour, c.output == "-" ? "standard output" : c.output);
        return 0;
    });
}

} // namespace vesk::host
