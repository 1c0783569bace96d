// vesk run and vesk check, each told as a short story over the steps of the units below.
#include "host/cli/commands.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/cli/video_command.h"
#include "host/core/data_store.h"
#include "host/core/host_core.h"
#include "host/plugins/plugin_pool.h"
#include "host/report/command_report.h"
#include "host/report/html_report.h"
#include "host/steps/command_output.h"
#include "host/steps/image_output.h"
#include "host/steps/input_image.h"
#include "host/steps/pass_processes.h"
#include "host/steps/peaks_procedure.h"
#include "host/steps/preflight.h"
#include "host/steps/procedure_lookup.h"
#include "host/steps/procedure_run.h"
#include "host/steps/run_counts.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

namespace {

void check_run_outputs(const RunConfig &c) {
    if (c.output == "-")
        check_stdout_output(c.json);
    else
        check_image_output(c.output, c.input);
    if (c.mask.empty())
        return;
    if (!c.settings.new_layer && c.kind == RunKind::NonInteractive)
        throw Failure{2, "--mask needs a new layer, not --in-place"};
    check_output(c.mask, c.input, "mask", {".png"});
    if (same_file(c.mask, c.output))
        throw Failure{2, c.mask + ": the mask would overwrite the output"};
}

// Only the runs that read the stored settings hear of a store they cannot use.
bool reads_store(const RunConfig &c) {
    return c.kind != RunKind::NonInteractive;
}

void warn_of_store(const RunConfig &c, const DataStore &store,
                   const std::vector<std::string> &warnings) {
    for (const std::string &w : warnings)
        warn(w);
    if (reads_store(c))
        warn_of_unread_settings(store, c.strict);
}

void save_store(DataStore &store) {
    std::string error;
    if (!store.save(error))
        warn("settings not stored: " + error);
}

// Runs the filter on li, and gives the settings it worked with. The store is saved however the
// run ends: a cancelled dialog still keeps its settings.
PassSettings run_filter(HostCore &core, const Procedure &proc, const RunConfig &c,
                        const LoadedImage &li, DataStore &store, const PluginRunner *runner) {
    PassSettings used;
    try {
        used = run_pass(core, proc, c.kind, li, c.settings, {c.timeout_seconds, c.quiet, runner},
                        c.input);
    } catch (const Failure &) {
        save_store(store);
        throw;
    }
    save_store(store);
    return used;
}

// Tells started the input's size as soon as it is read.
std::function<void(uint32_t, uint32_t)> size_hook(PassProcesses *started) {
    if (started == nullptr)
        return {};
    return [started](uint32_t width, uint32_t height) { started->size_known(width, height); };
}

// A marking layer for the whole of li, filled by the bands of a check pass.
Layer marks_layer(const LoadedImage &li, const std::string &file) {
    Layer marks;
    marks.width = li.width;
    marks.height = li.height;
    marks.bpp = 4;
    marks.type = RGBA_IMAGE;
    std::string error;
    marks.pixels = SharedBuffer::create(size_t(li.width) * li.height * 4, error);
    if (!marks.pixels)
        throw no_memory(file, "the marks of a check pass (" + error + ")");
    return marks;
}

// The check pass of a run whose counts will need one (scan_procedure.h), begun beside the run
// when its settings are known before it: the pass reads only the input's pixels as they were.
class CountBeside {
  public:
    CountBeside(const Procedure &proc, const RasterView &before, const PassSettings &used,
                double timeout_seconds, const std::string &file)
        : pool_(proc.plugin_path) {
        counted_ =
            std::async(std::launch::async, [this, &proc, before, used, timeout_seconds, file] {
                return count_unsafe(proc, before, UnsafeTest(used),
                                    {timeout_seconds, true, nullptr, &pool_}, file);
            });
    }
    // A run that failed leaves its count moot: its bands are stopped rather than waited for.
    ~CountBeside() {
        while (counted_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            pool_.abandon();
    }
    CountBeside(const CountBeside &) = delete;
    CountBeside &operator=(const CountBeside &) = delete;
    const std::shared_future<UnsafeCount> &counted() const { return counted_; }

  private:
    PluginPool pool_;
    std::shared_future<UnsafeCount> counted_;
};

} // namespace

Outcome check_input(const CheckConfig &c, const std::function<Procedure()> &procedure,
                    const PluginRunner *runner, const HtmlReport *page, PassProcesses *started) {
    HostCore core; // a check stores nothing
    // The test looks at colour only: check an opaque copy.
    const LoadedImage li =
        load_input(core, c.input, c.max_pixels, true, c.quiet, size_hook(started));
    const Procedure proc = procedure();
    const RasterView colours = layer_view(*core.layer(li.layer));
    // The marks are kept whole only for what shows them.
    Layer marks;
    if (!c.mask.empty() || !c.report.empty())
        marks = marks_layer(li, c.input);
    const RunLimits limits{c.timeout_seconds, c.quiet, runner,
                           started != nullptr ? started->pool() : nullptr};
    const AlphaView alpha = li.alpha.empty() ? AlphaView{} : AlphaView{li.alpha.data(), 1};
    const UnsafeTest test(c.settings);
    // The peaks of an opaque picture are measured as its layer lies, lent rather than copied in
    // bands, where a copy's bands would run on few processes: on one process, what they save in
    // time it takes in copies (even at 4, on a 24 MP picture). With more, and of a picture whose
    // alpha hides some pixels, in bands, which leave the hidden ones out. Alone (not one of a
    // batch, whose other inputs keep the cores busy), from the first band found unsafe on,
    // beside the bands still checked, on processes of their own.
    const bool as_it_lies = alpha.at == nullptr && band_processes(limits) < 4;
    const auto measure = [&](const RunLimits &on, uint64_t unsafe) {
        return as_it_lies ? peaks_of_checked_layer(proc, core, li, test, on, c.input, unsafe)
                          : peaks_of_checked(proc, colours, alpha, test, on, c.input, unsafe);
    };
    std::future<std::optional<SignalPeaksIre>> early;
    const auto measure_early = [&] {
        RunLimits own = limits;
        own.pool = nullptr;
        own.runner = nullptr;
        try {
            early = std::async(std::launch::async, [&measure, own] { return measure(own, 1); });
        } catch (const std::system_error &) {
            // No thread to spare: measured after the check.
        }
    };
    const UnsafeCount n =
        count_unsafe(proc, colours, test, limits, c.input, CHECK_BAND_PIXELS,
                     marks.pixels ? marks.pixels.data() : nullptr, alpha,
                     runner == nullptr ? std::function<void()>(measure_early) : nullptr);
    Outcome found = checked_outcome(c.input, n.unsafe, uint64_t(li.width) * li.height, c.tolerance);
    found.transparent = n.transparent;
    const auto peaks = early.valid() ? early.get() : measure(limits, n.unsafe);
    if (peaks) {
        found.composite_peak = peaks->composite;
        found.chroma_peak = peaks->chroma;
    }
    // The mask and the page show only the unsafe pixels that are seen, as the verdict counts.
    if (marks.pixels && n.transparent > 0)
        clear_marks_under_transparent(marks.pixels.data(), li.alpha.size(), alpha);
    if (!c.mask.empty())
        save_mask(marks, c.mask, c.threads, c.quiet);
    if (page != nullptr)
        found.picture =
            page->picture_of(colours, layer_view(marks), *found.unsafe, found.status != 0);
    return found;
}

RunOutcome run_input(const RunConfig &c, const std::function<Procedure()> &procedure,
                     const PluginRunner *runner, bool warn_of_settings, PassProcesses *started) {
    HostCore core;
    const LoadedImage li =
        load_input(core, c.input, c.max_pixels, false, c.quiet, size_hook(started));
    const Procedure proc = procedure();
    PluginRunner on_started;
    if (runner == nullptr && started != nullptr)
        on_started = started->runner();

    std::vector<std::string> store_warnings;
    const bool warned = warn_of_settings && reads_store(c);
    DataStore store(DataStore::default_folder(), warned ? &store_warnings : nullptr);
    if (warn_of_settings)
        warn_of_store(c, store, store_warnings);
    core.set_store(&store);

    const RasterView before = keep_pixels(core, li, c.input);
    std::optional<CountBeside> beside;
    if (runner == nullptr && c.kind == RunKind::NonInteractive &&
        !marks_every_unsafe_pixel(before, c.settings.new_layer)) {
        try {
            beside.emplace(proc, before, c.settings, c.timeout_seconds, c.input);
        } catch (const std::system_error &) {
            // No thread to spare: counted after the run.
        }
    }
    const PassSettings used =
        run_filter(core, proc, c, li, store, on_started ? &on_started : runner);
    const Layer *mask = new_layer_of(core, li);
    // Settings chosen in a dialog or stored earlier may change the image in place: the work
    // is kept all the same.
    if (!c.mask.empty() && mask == nullptr)
        warn("the run changed the image in place, so there is no mask to write to " + c.mask);

    // Counted while the output is written, which reads the same pixels and takes longer.
    const RunFacts facts{proc,
                         before,
                         core,
                         li,
                         mask,
                         used,
                         {c.timeout_seconds, true, runner},
                         c.input,
                         CHECK_BAND_PIXELS,
                         nullptr,
                         beside ? beside->counted() : std::shared_future<UnsafeCount>()};
    std::future<Counts> counted = std::async(std::launch::async, count_run, facts);
    save_output(core, li, c.output, c.threads, c.quiet);
    if (mask != nullptr && !c.mask.empty())
        save_mask(*mask, c.mask, c.threads, c.quiet, &li.extras.chunks);
    RunOutcome outcome{used, counted.get(), std::nullopt};
    if (mask != nullptr)
        outcome.layer = mask->name;
    return outcome;
}

int run_command(const RunConfig &c) {
    if (c.raw.given() || is_video_input(c.input))
        return run_video_command(c);
    return guarded(c.input, c.json, [&] {
        refuse_folder_input(c.input, "run");
        refuse_video_options(c.frames, c.codec, c.start, c.duration);
        check_run_outputs(c);
        if (c.kind == RunKind::Interactive)
            check_display();
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        // A dialog is shown once, by a process of its own.
        std::optional<PassProcesses> started;
        if (c.kind != RunKind::Interactive)
            started.emplace(query, PassProcesses::For::Run);
        const RunOutcome done = run_input(
            c, [&] { return query.get(); }, nullptr, true, started ? &*started : nullptr);
        if (c.output == "-")
            summary_on_stderr(); // stdout carries the image alone
        const Outcome outcome = run_outcome(c.input, done.counts, c.tolerance);
        report_run({c, done.used, done.layer}, outcome);
        return outcome.status;
    });
}

int check_command(const CheckConfig &c) {
    if (c.raw.given() || is_video_input(c.input))
        return check_video_command(c);
    return guarded(c.input, c.json, [&] {
        refuse_folder_input(c.input, "check");
        refuse_video_options(c.frames, "", c.start, c.duration);
        if (!c.mask.empty())
            check_output(c.mask, c.input, "mask", {".png"});
        std::optional<HtmlReport> page;
        if (!c.report.empty()) {
            check_report_output(c.report, {c.input});
            page.emplace(report_setup(c, ReportKind::Image));
        }
        const auto start = std::chrono::steady_clock::now();
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        PassProcesses started(query, PassProcesses::For::Bands);
        Outcome found = check_input(
            c, [&] { return query.get(); }, nullptr, page ? &*page : nullptr, &started);
        if (c.levels) {
            found.levels_note = levels_note(IMAGE_LEVELS);
            report_levels_note(c.input, found.levels_note, c.json);
        }
        report_check(c, found);
        const int status = found.status;
        if (page) {
            Summary one;
            one.add(found, c.tolerance);
            one.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            page->add(std::move(found));
            page->write(one);
        }
        return status;
    });
}

} // namespace vesk::host
