// A video is worked on frame by frame, in presentation order, by one plug-in process kept for
// the whole clip: each frame becomes an image of its own in a host core of its own, as a
// still input would, so that a frame's results equal those of the same pixels as a PNG.
#include "host/video_frames.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <unistd.h>

#include "host/batch_progress.h"
#include "host/command_failure.h"
#include "host/command_output.h"
#include "host/data_store.h"
#include "host/flatten.h"
#include "host/host_core.h"
#include "host/image_output.h"
#include "host/input_image.h"
#include "host/plugin_process.h"
#include "host/preflight.h"
#include "host/procedure_lookup.h"
#include "host/procedure_run.h"
#include "host/run_counts.h"
#include "host/scan_procedure.h"
#include "host/video_command.h"
#include "host/video_files.h"
#include "host/video_report.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace {

// The reader at the range's first frame, and how many frames the range has (-1: not known).
std::unique_ptr<VideoReader> open_video(const std::string &path, const std::string &frames,
                                        uint64_t max_pixels, int64_t &total) {
    VideoReadOptions ro;
    ro.max_pixels = max_pixels;
    std::string error;
    if (!frames.empty() && !parse_frame_range(frames, ro.range, error))
        throw Failure{2, "--frames " + frames + ": " + error};
    auto reader = std::make_unique<VideoReader>();
    if (!reader->open(path, ro, error))
        throw Failure{2, error};
    total = frames_in_range(reader->info(), ro.range);
    return reader;
}

// One frame as the host holds it: an image of one RGB layer named after the file.
struct FrameImage {
    HostCore core;
    LoadedImage li;
    VideoFrame frame;
};

// Decodes the next frame straight into the layer of a new image: 1, 0 past the range, -1 +
// error.
int next_frame(VideoReader &reader, const std::string &name, std::unique_ptr<FrameImage> &out,
               std::string &error) {
    auto fi = std::make_unique<FrameImage>();
    std::string refused;
    auto storage = [&](uint32_t width, uint32_t height, uint32_t) -> uint8_t * {
        const OneLayerImage made =
            fi->core.create_one_layer_image(name, width, height, RGB_IMAGE, refused);
        fi->li.image = made.image;
        fi->li.layer = made.layer;
        fi->li.width = width;
        fi->li.height = height;
        return made.pixels;
    };
    const int rc = reader.next(storage, fi->frame, error);
    if (rc == -1 && !refused.empty())
        error += " (" + refused + ")";
    if (rc == 1)
        out = std::move(fi);
    return rc;
}

std::string file_name(const std::string &path) {
    return std::filesystem::path(path).filename().string();
}

// The frame as messages name it.
std::string where(const std::string &file, const VideoFrame &f) {
    return file + " frame " + std::to_string(f.index);
}

size_t bar_total(int64_t frames) {
    return frames < 0 ? BatchProgress::UNKNOWN : size_t(frames);
}

// The bar and the lines share the terminal: each line goes where the bar was.
class FrameLines {
  public:
    FrameLines(VideoLines how, bool bar, int64_t total)
        : how_(std::move(how)), bar_(bar, bar_total(total)), same_terminal_(::isatty(1) != 0) {}

    const VideoLines &how() const { return how_; }

    void add(const FrameResult &f, bool failing) {
        show([&] { report_frame(how_, f); });
        s_.frames++;
        s_.failed += failing;
        if (f.unsafe) {
            s_.unsafe += *f.unsafe;
            s_.pixels += f.pixels;
            if (!s_.worst || *f.unsafe > *s_.worst->unsafe)
                s_.worst = f;
        }
        s_.changed += f.changed.value_or(0);
    }
    void add_failure(const VideoFrame &f, const Failure &why) {
        show([&] { report_frame_failure(how_, f.index, f.time, why.message, 2); });
        s_.frames++;
        s_.failed++;
        s_.unusable++;
    }
    // The summary; the worst status of the frames.
    int finish(const std::string &colour, const std::string &output) {
        bar_.finish();
        s_.colour = colour;
        s_.output = output;
        s_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        report_video_summary(how_, s_);
        return s_.unusable > 0 ? 2 : s_.failed > 0 ? 1 : 0;
    }

  private:
    using Clock = std::chrono::steady_clock;
    template <typename Print> void show(Print print) {
        if (same_terminal_)
            bar_.clear();
        print();
        bar_.advance();
    }
    VideoLines how_;
    BatchProgress bar_;
    bool same_terminal_;
    VideoSummary s_;
    Clock::time_point start_ = Clock::now();
};

// The pixels written for the frame: the image as it shows, flattened when the run added a
// layer. flat holds them when it had to be made.
RasterView written_pixels(FrameImage &fi, const Layer *added, Raster &flat) {
    if (added == nullptr)
        return layer_view(*fi.core.layer(fi.li.layer));
    flat = flatten(output_layers(fi.core, fi.li), fi.li.width, fi.li.height);
    return RasterView(flat.width, flat.height, flat.channels, flat.pixels.data(),
                      flat.pixels.size());
}

// The run of the whole clip: the settings, the store they may come from, the process.
class VideoRun {
  public:
    VideoRun(const RunConfig &c, const Procedure &proc)
        : c_(c), proc_(proc), store_(DataStore::default_folder(), reads() ? &warnings_ : nullptr),
          process_(proc.plugin_path), runner_(kept_runner(process_)) {
        for (const std::string &w : warnings_)
            warn(w);
        if (reads())
            warn_of_unread_settings(store_, c_.strict);
    }

    // Fixes the frame in fi; its counts, and in out the pixels to write, alive until the next.
    FrameResult fix(FrameImage &fi, RasterView &out) {
        const std::string frame = where(c_.input, fi.frame);
        fi.core.set_store(&store_);
        const RasterView before = keep_pixels(fi.core, fi.li, frame);
        run_filter(fi, frame);
        const Layer *added = new_layer_of(fi.core, fi.li);
        const RunFacts facts{
            proc_, before, fi.core, fi.li, added, used_, {c_.timeout_seconds, true, &runner_},
            frame};
        const Counts counts = count_run(facts);
        out = written_pixels(fi, added, flat_);
        return {fi.frame.index, fi.frame.time, counts.unsafe, counts.changed, counts.pixels};
    }

  private:
    bool reads() const { return c_.kind != RunKind::NonInteractive; }

    // A dialog is shown once, on the first frame, in a process of its own; the frames after it
    // take the settings it stored.
    void run_filter(FrameImage &fi, const std::string &frame) {
        const bool dialog = kind_ == RunKind::Interactive;
        const auto params = scan_params(proc_, kind_, fi.li, requested_settings(c_));
        try {
            run_procedure(fi.core, proc_, params,
                          {dialog ? 0 : c_.timeout_seconds, true, dialog ? nullptr : &runner_},
                          frame, dialog ? " (the dialog was cancelled or closed)" : "");
        } catch (const Failure &) {
            save_store();
            throw;
        }
        if (first_) {
            save_store();
            RunConfig as_run = c_;
            as_run.kind = kind_;
            used_ = settings_used(as_run, store_);
            first_ = false;
            if (kind_ == RunKind::Interactive)
                kind_ = RunKind::LastValues;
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
    PluginProcess process_;
    PluginRunner runner_;
    RunKind kind_ = c_.kind;
    bool first_ = true;
    StrictArgs used_{};
    Raster flat_;
};

} // namespace

int check_video_frames(const CheckConfig &c) {
    return guarded(c.input, c.json, [&] {
        if (!c.mask.empty())
            throw Failure{2, "--mask takes an image, not a video"};
        int64_t total = -1;
        const std::unique_ptr<VideoReader> reader =
            open_video(c.input, c.frames, c.max_pixels, total);
        const std::string colour = reader->info().colour.describe();
        FrameLines lines({c.input, standard_names(c.standard)->key, c.tolerance, c.json}, !c.quiet,
                         total);
        report_video_colour(lines.how(), colour);
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        const Procedure proc = query.get();
        PluginProcess process(proc.plugin_path);
        const PluginRunner runner = kept_runner(process);
        const std::string name = file_name(c.input);
        std::unique_ptr<FrameImage> fi;
        std::string error;
        int rc;
        while ((rc = next_frame(*reader, name, fi, error)) == 1) {
            try {
                const Layer &marks =
                    mark_unsafe(fi->core, proc, fi->li, {c.standard, c.limits},
                                {c.timeout_seconds, true, &runner}, where(c.input, fi->frame));
                const FrameResult f{fi->frame.index, fi->frame.time, marked_pixels(marks),
                                    std::nullopt, uint64_t(fi->li.width) * fi->li.height};
                lines.add(f, !passes(*f.unsafe, f.pixels, c.tolerance));
            } catch (const Failure &f) {
                // The others go on, in a fresh process when this one stopped.
                lines.add_failure(fi->frame, f);
            }
        }
        if (rc < 0)
            throw Failure{2, error};
        return lines.finish(colour, "");
    });
}

int run_video_frames(const RunConfig &c) {
    return guarded(c.input, c.json, [&] {
        if (!c.mask.empty())
            throw Failure{2, "--mask takes an image, not a video"};
        check_video_output(c.output, c.input);
        if (c.kind == RunKind::Interactive)
            check_display();
        int64_t total = -1;
        const std::unique_ptr<VideoReader> reader =
            open_video(c.input, c.frames, c.max_pixels, total);
        const std::string colour = reader->info().colour.describe();
        // Stored or chosen settings may name another standard: a run's lines name none.
        FrameLines lines({c.input, "", c.tolerance, c.json}, !c.quiet, total);
        report_video_colour(lines.how(), colour);
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        const Procedure proc = query.get();
        VideoRun run(c, proc);
        const std::string name = file_name(c.input);
        std::unique_ptr<FrameImage> current;
        std::optional<Failure> stopped;
        auto frames = [&](VideoFrame &f, std::string &error) {
            const int rc = next_frame(*reader, name, current, error);
            if (rc != 1)
                return rc;
            try {
                RasterView fixed;
                const FrameResult result = run.fix(*current, fixed);
                lines.add(result,
                          result.unsafe && !passes(*result.unsafe, result.pixels, c.tolerance));
                f = current->frame;
                f.pixels = fixed;
                return 1;
            } catch (const Failure &why) {
                stopped = why;
            } catch (const std::bad_alloc &) {
                stopped = no_memory(where(c.input, current->frame), "the work on it");
            }
            error = stopped->message;
            return -1;
        };
        VideoWriteOptions wo;
        wo.codec = c.codec;
        wo.threads = c.threads;
        std::vector<std::string> warnings;
        std::string error;
        const bool written = write_video(c.output, *reader, wo, frames, warnings, error);
        for (const std::string &w : warnings)
            warn(w);
        if (!written)
            throw stopped ? *stopped : Failure{2, error};
        lines.finish(colour, c.output);
        return 0;
    });
}

} // namespace vesk::host
