#include "host/cli/video_check.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "host/base/cores.h"
#include "host/plugins/plugin_runner.h"
#include "host/steps/input_image.h"
#include "host/steps/peaks_procedure.h"
#include "host/steps/run_counts.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host::video_work {

namespace {

// The measure's plug-in, when it is not the check's, kept on each thread that checks frames:
// a process started for each band of each frame's peaks costs several times the measuring.
// It ends as its thread does, on that thread, before the thread's end would kill it.
PluginProcess *kept_measure(const std::optional<Procedure> &measure, const Procedure &check) {
    if (!measure || measure->plugin_path == check.plugin_path)
        return nullptr;
    thread_local std::unique_ptr<PluginProcess> kept;
    if (kept == nullptr || kept->path() != measure->plugin_path)
        kept = std::make_unique<PluginProcess>(measure->plugin_path);
    return kept.get();
}

} // namespace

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
    // Each job converting takes its share of the cores: fewer jobs than cores would leave the
    // conversion, which costs several times a frame's check, to too few.
    p.converting = cores_per_job(jobs);
    return p;
}

void FrameCheck::convert(CheckedFrame &job, DecodedFrame &decoded) const {
    if (c_.levels) {
        LevelCounts m;
        if (reader_.levels(decoded, m, plan_.converting))
            job.levels = m;
    }
    convert_frame(reader_, name_, spare_, plan_.converting, decoded, job.fi);
}

std::shared_ptr<CheckedFrame> FrameCheck::start(DecodedFrame &decoded) const {
    auto job = std::make_shared<CheckedFrame>();
    job->frame = {decoded.index, decoded.pts, decoded.time, {}};
    if (plan_.convert_on_reader)
        convert(*job, decoded);
    else
        job->decoded = std::move(decoded);
    return job;
}

void FrameCheck::check(CheckedFrame &job, PluginProcess &process) const {
    if (job.fi == nullptr)
        convert(job, job.decoded);
    job.fi->results = process.buffers();
    const PluginRunner runner = kept_runner(process);
    FrameImage &f = *job.fi;
    try {
        const std::string at = where(shown(c_.input), f.frame);
        const RasterView pixels = layer_view(*f.core.layer(f.li.layer));
        // A frame with alpha is marked as an opaque copy, as a still image is: the unsafe
        // colour under its fully transparent pixels is never seen, and is counted apart.
        HostCore opaque;
        const bool alpha = pixels.channels == 4;
        const LoadedImage li = alpha ? colours_image(opaque, pixels, at) : f.li;
        HostCore &core = alpha ? opaque : f.core;
        Layer &marks = *core.layer(mark_unsafe(core, proc_, li, UnsafeTest(c_.settings),
                                               {c_.timeout_seconds, true, &runner}, at)
                                       .id);
        const size_t count = size_t(f.li.width) * f.li.height;
        const AlphaView seen = AlphaView::of(pixels);
        const uint64_t transparent = marked_under_transparent(marks.pixels.data(), count, seen);
        job.result = at_frame(checked_outcome(shown(c_.input), marked_pixels(marks) - transparent,
                                              count, c_.tolerance),
                              f.frame);
        job.result->transparent = transparent;
        // Measured on this frame's process when it is of the measure's plug-in, else on this
        // thread's kept process of that plug-in; an opaque frame as its layer is, with no copy.
        const uint64_t unsafe = *job.result->unsafe;
        PluginProcess *measure =
            unsafe > 0 ? kept_measure(measure_procedure_for(proc_, c_.timeout_seconds), proc_)
                       : nullptr;
        const RunLimits on = {c_.timeout_seconds, true, &runner};
        const UnsafeTest test(c_.settings);
        if (const auto peaks =
                alpha
                    ? peaks_of_checked(proc_, pixels, {}, test, on, at, unsafe, measure)
                    : peaks_of_checked_layer(proc_, f.core, f.li, test, on, at, unsafe, measure)) {
            job.result->composite_peak = peaks->composite;
            job.result->chroma_peak = peaks->chroma;
        }
        if (job.levels)
            add_levels(*job.result, *job.levels, c_.tolerance);
        const Outcome &r = *job.result;
        // Made here, where the frame is, for the page to keep or drop: the unsafe pixels that
        // are seen.
        if (page_ && transparent > 0)
            clear_marks_under_transparent(marks.pixels.data(), count, seen);
        if (page_)
            job.picture = page_->picture_of(layer_view(*core.layer(li.layer)), layer_view(marks),
                                            *r.unsafe, r.status != 0, r.frame);
    } catch (const Failure &why) {
        // The others go on, in a fresh process when this one stopped.
        job.failure = why;
    }
    job.fi.reset(); // the frame's memory goes before its turn comes
}

void tell_checked(const std::string &input, FrameLines &lines, HtmlReport *page,
                  CheckedFrame &job) {
    // A frame whose work could not be done is unusable, whatever stopped it.
    Outcome f = job.failure
                    ? at_frame(failed_outcome(lines.how().file, job.failure->message, 2), job.frame)
                    : std::move(*job.result);
    if (job.failure)
        lines.add_failed(f);
    else
        lines.add(f);
    if (page) {
        // The page names the input as it was given ("-" for standard input).
        f.file = input;
        f.picture = std::move(job.picture);
        page->add(std::move(f));
    }
}

void CheckedInOrder::done(const std::shared_ptr<CheckedFrame> &job) {
    const int64_t index = job->frame.index;
    checking_.erase(index);
    if (index < void_from_)
        done_[index] = job;
    tell_ready();
}

void CheckedInOrder::tell_ready(bool all) {
    int64_t below = all ? INT64_MAX : reader_.lowest_to_come();
    if (!checking_.empty())
        below = std::min(below, *checking_.begin());
    while (!done_.empty() && done_.begin()->first < below) {
        tell_(*done_.begin()->second);
        done_.erase(done_.begin());
    }
}

void CheckedInOrder::void_from(int64_t index) {
    void_from_ = index;
    done_.erase(done_.lower_bound(index), done_.end());
}

} // namespace vesk::host::video_work
