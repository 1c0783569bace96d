// A video is worked on frame by frame: each frame becomes an image of its own in a host core of
// its own (frame_images.h). Frames are decoded (for a check, on several decoders at once) and
// handed, as they come, to a pool of kept plug-in processes (--jobs), whose threads turn them to
// RGB: one thread's conversion would hold the decoding back. Their results come back in frame
// order (video_check.h, video_run.h), and the frames decoded and not yet delivered stay within
// the pool's window and the decoders' few.
#include "host/cli/video_frames.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "host/base/cores.h"
#include "host/cli/frame_images.h"
#include "host/cli/video_check.h"
#include "host/cli/video_command.h"
#include "host/cli/video_lines.h"
#include "host/cli/video_run.h"
#include "host/plugins/plugin_pool.h"
#include "host/report/command_report.h"
#include "host/report/html_report.h"
#include "host/report/video_report.h"
#include "host/steps/command_output.h"
#include "host/steps/preflight.h"
#include "host/steps/procedure_lookup.h"
#include "host/steps/scan_procedure.h"
#include "host/video/video_files.h"

namespace vesk::host {

using namespace video_work;

namespace {

void refuse_mask(const CommandConfig &c) {
    if (!c.mask.empty())
        throw Failure{2, "--mask takes an image, not a video"};
}

// The reader at the first frame asked for: by index (--frames), by time (--start, --duration;
// negative: not given), or all of them; and how many frames the range has (-1: not known).
// A check (run null) counts only what shows, so frames with alpha keep it: bare rgba ones and
// those of a video whose pixel format has alpha. A run keeps the alpha of bare rgba frames only
// when it writes bare frames, which give it back: a video output holds none, so the frames are
// fixed as they show there, opaque. A run keeps the other streams' packets for its output.
std::unique_ptr<VideoReader> open_video(const CommandConfig &c, const RunConfig *run,
                                        int64_t &total) {
    VideoReadOptions ro;
    ro.max_pixels = c.max_pixels;
    ro.raw = c.raw;
    ro.keep_alpha = run == nullptr || run->output == "-";
    ro.alpha_of_video = run == nullptr;
    ro.other_streams = run != nullptr;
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

// Nothing to check or write: a range past the clip's end, or a clip without a frame.
Failure no_frame(const CommandConfig &c) {
    const bool range = !c.frames.empty() || c.start >= 0 || c.duration >= 0;
    return Failure{2, shown(c.input) + (range ? ": the range holds no frame of this clip"
                                              : ": the clip holds no frame")};
}

} // namespace

int check_video_frames(const CheckConfig &c) {
    return guarded(c.input, c.json, [&] {
        refuse_mask(c);
        std::optional<HtmlReport> page;
        if (!c.report.empty()) {
            check_report_output(c.report, {c.input});
            page.emplace(report_setup(c, ReportKind::Video));
        }
        int64_t total = -1;
        const std::unique_ptr<VideoReader> reader = open_video(c, nullptr, total);
        const std::string colour = reader->info().colour.describe();
        if (page)
            page->set_clip(reader->info());
        FrameLines lines(
            {shown(c.input), line_work(c), c.json, c.failing_only, c.event_gap, c.levels},
            reader->info(), !c.quiet, total);
        lines.begin(colour, c.levels ? reader->unmeasured_levels() : "");
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        const Procedure proc = query.get();
        const unsigned jobs = or_all_cores(c.jobs);
        const CheckPlan plan = check_plan(jobs);
        // The pool's window, one either side, and the frames each decoder holds ready.
        SpareFrames spare(2 * size_t(jobs) + 2 + 2 * size_t(plan.decoders));
        HtmlReport *const to_page = page ? &*page : nullptr;
        CheckedInOrder in_order(*reader, [&c, &lines, to_page](CheckedFrame &job) {
            tell_checked(c.input, lines, to_page, job);
        });
        const FrameCheck check(c, proc, to_page, *reader, spare, plan);
        // Destroyed before what its jobs refer to.
        PluginPool pool(proc.plugin_path, {jobs, 0});
        reader->decode_in_segments(plan.decoders, plan.decoder_threads, 2);
        DecodedFrame decoded;
        std::string error;
        int rc;
        bool any = false;
        while ((rc = reader->next_any(decoded, error)) >= 1) {
            any = true;
            if (rc == 2) {
                in_order.void_from(decoded.index);
                pool.drain();
                in_order.drained();
                continue;
            }
            if (rc == 3) {
                // Told in its turn as a frame that could not be checked; the others go on.
                auto job = std::make_shared<CheckedFrame>();
                job->frame = {decoded.index, decoded.pts, decoded.time, {}};
                job->failure = Failure{2, error + ": it could not be checked"};
                in_order.checking(job->frame.index);
                in_order.done(job);
                continue;
            }
            const std::shared_ptr<CheckedFrame> job = check.start(decoded);
            in_order.checking(job->frame.index);
            pool.submit({[job, &check](PluginProcess &process) { check.check(*job, process); },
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
        if (!any && reader->cut().empty())
            throw no_frame(c);
        return lines.finish(colour, "", to_page, reader->cut());
    });
}

int run_video_frames(const RunConfig &c) {
    return guarded(c.input, c.json, [&] {
        refuse_mask(c);
        check_video_output(c);
        if (c.output == "-")
            summary_on_stderr(); // stdout carries the frames
        if (c.kind == RunKind::Interactive)
            check_display();
        int64_t total = -1;
        const std::unique_ptr<VideoReader> reader = open_video(c, &c, total);
        const std::string colour = reader->info().colour.describe();
        // Stored or chosen settings may name another standard: a run's lines name those its
        // frames worked with.
        const std::string output = c.output == "-" ? "standard output" : c.output;
        LineWork work = line_work(c, c.settings);
        work.output = output;
        FrameLines lines({shown(c.input), work, c.json, c.failing_only, c.event_gap},
                         reader->info(), !c.quiet, total);
        lines.begin(colour);
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        const Procedure proc = query.get();
        VideoRun run(c, proc);
        // A video file's frames go no faster than its encoder takes them: by default six
        // processes keep it fed, measured at 1080p and 2160p, where every core's process would
        // hold its frame's buffers for nothing (1.9 GB more at 2160p).
        const unsigned jobs =
            c.jobs != 0 || c.raw.given() ? or_all_cores(c.jobs) : std::min(available_cores(), 6u);
        // Frames in the pool at once: for each process one being fixed, one being counted and
        // one waiting, so that it never waits for its next; and two more, the one being decoded
        // and the one being written. A video file's frames go no faster than its encoder takes
        // them, some 20-60 ms each at 1080p, for 50-100 ms of work each on the pool: a dozen
        // keep it fed, and each holds some 30 MB.
        const size_t ahead = std::min(2 * size_t(jobs) + 2, c.raw.given() ? SIZE_MAX : 12);
        SpareFrames spare(ahead + 2);
        VideoWriter *writer = nullptr; // the output, while the run's loop writes it
        const PacketSink to_output = [&writer](AVPacket *p, std::string &error) {
            return writer->pass(p, error);
        };
        const RunSteps steps(c, run, *reader, spare, jobs, to_output);
        // Destroyed before what its jobs refer to: on a failure, the frames not yet delivered
        // are abandoned.
        PluginPool pool(proc.plugin_path, {jobs, ahead});
        // Several decoders decode the whole clip ahead, as a check's do, unless the other
        // streams' packets are to be kept between its frames; the frames are taken in order.
        // Three decoders outrun the encoder, and each holds its own pictures.
        if (c.frames.empty() && c.start < 0 && c.duration < 0) {
            const CheckPlan plan = check_plan(jobs);
            const unsigned decoders = std::min(plan.decoders, 3u);
            reader->decode_in_segments(decoders, available_cores() / std::max(decoders, 1u), 2);
        }
        PooledFrames pooled(
            pool, spare, ahead,
            [&steps](FixedFrame &f, std::string &error) { return steps.decode(f, error); },
            [&steps](FixedFrame &f, PluginProcess &process) { steps.fix(f, process); },
            [&steps](FixedFrame &f) { steps.finish(f); },
            [&lines](const FixedFrame &f) {
                Outcome o = f.result;
                lines.add(o, &f.used);
            });
        std::optional<Failure> stopped;
        const FrameSource frames = run_frames(steps, pooled, stopped);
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
                bool any = false;
                while ((rc = frames(f, why)) == 1) {
                    any = true;
                    if (!out.write(f, why))
                        return false;
                }
                // A cut file is not fixed whole: nothing is written.
                if (rc == 0 && !reader->cut().empty()) {
                    why = reader->cut();
                    return false;
                }
                if (rc == 0 && !any)
                    why = no_frame(c).message;
                return rc == 0 && any;
            },
            warnings, error);
        for (const std::string &w : warnings)
            warn(w);
        if (!written)
            throw stopped ? *stopped : Failure{2, error};
        // Judged by what the frames written leave unsafe.
        return lines.finish(colour, output);
    });
}

} // namespace vesk::host
