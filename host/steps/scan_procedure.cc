/*
 * Turns typed pass settings into procedure parameters, and runs the filter plug-in either once on
 * a whole image or once for each band of rows. A single pass goes through scan_params and
 * run_procedure; the settings it reports are those given or those read back from the core's stored
 * data. Counting goes through fold_bands and each_band, which run each band as a blackening pass
 * in a HostCore of its own and bring the results to the calling thread to be added up. Band jobs
 * refer to locals of each_band, so its pool must be drained or abandoned before that frame ends.
 */
#include "host/steps/scan_procedure.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "host/base/cores.h"
#include "host/base/failure.h"
#include "host/core/progress.h"
#include "host/plugins/plugin_pool.h"
#include "host/plugins/plugin_process.h"
#include "host/steps/command_output.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace {

namespace fs = std::filesystem;

// NonInteractive shares the final return, so a value outside the enumerators also ends up as a run
// without a dialog.
int32_t run_mode_of(RunKind kind) {
    switch (kind) {
    case RunKind::Interactive: return RUN_INTERACTIVE;
    case RunKind::LastValues: return RUN_WITH_LAST_VALS;
    case RunKind::NonInteractive: break;
    }
    return RUN_NONINTERACTIVE;
}

// The registered name alone decides the size of the stored record and whether the two limits are
// sent.
bool is_strict(const Procedure &proc) {
    return proc.def.name == STRICT_PLUG_IN_NAME;
}

size_t record_size(bool strict) {
    return strict ? STRICT_ARGS_SIZE : SCAN_ARGS_SIZE;
}

// Checks the plug-in's own registered definition, so a procedure with a missing or differently
// typed parameter at position fails before it is run. The position only serves this check; where
// the value lands is up to the caller.
protocol::Value limit_param(const Procedure &proc, size_t position, double ire) {
    if (position >= proc.def.params.size() || proc.def.params[position].type != PARAM_FLOAT)
        throw Failure{2, proc.def.name + ": parameter " + std::to_string(position) +
                             " is not a float limit"};
    protocol::Value v;
    v.type = PARAM_FLOAT;
    v.f = ire;
    return v;
}

// The settings of a valid record.
PassSettings settings_of(const StrictArgs &r) {
    // The codes are cast unchecked, so the record must have been through the defaults step first,
    // as stored_settings does.
    return {Standard(r.scan.mode),
            Action(r.scan.action),
            r.scan.new_layerp != 0,
            {r.composite_ire, r.chroma_ire}};
}

// The settings that a run of proc that read the store worked with: the record stored under its
// name by the plug-in's own rule, its defaults when the record is unusable.
PassSettings stored_settings(const HostCore &core, const Procedure &proc) {
    const bool strict = is_strict(proc);
    StrictArgs used;
    // Fills the whole record first, because a plain record replaces only used.scan: the two limits
    // returned for a plain run come from here. It is also what the defaults step starts from when
    // no record is usable.
    strict_args_unstored(&used);
    const std::vector<uint8_t> *stored = core.get_data(proc.def.name);
    // The size must match exactly, since the copies below take a fixed number of bytes; a shorter
    // record would be read past its end.
    const bool usable = stored != nullptr && stored->size() == record_size(strict);
    if (strict) {
        if (usable)
            std::memcpy(&used, stored->data(), STRICT_ARGS_SIZE);
        strict_args_or_defaults(&used);
    } else {
        if (usable)
            std::memcpy(&used.scan, stored->data(), SCAN_ARGS_SIZE);
        scan_args_or_defaults(&used.scan);
    }
    return settings_of(used);
}

} // namespace

const char *procedure_name(bool strict) {
    return strict ? STRICT_PLUG_IN_NAME : PLUG_IN_NAME;
}

// The lookup's result is dereferenced directly, so a standard added to the enum needs an entry
// among the names too.
const ScanCodeNames &names_of(Standard standard) {
    return *standard_names(standard_code(standard));
}

const ScanCodeNames &names_of(Action action) {
    return *action_names(int32_t(action));
}

// The enumerators' values are the contract's codes, and settings_of casts them back the other way,
// so the two numberings must stay equal.
int32_t standard_code(Standard standard) {
    return int32_t(standard);
}

bool limits_valid(Standard standard, const IreLimits &limits) {
    return strict_limits_valid(standard_code(standard), limits.composite, limits.chroma) != 0;
}

std::vector<protocol::Value> scan_params(const Procedure &proc, RunKind kind, const LoadedImage &li,
                                         const PassSettings &settings) {
    // Filled by the contract's indices rather than in order, then turned into parameter values by
    // run_params.
    std::vector<int32_t> ints(N_SCAN_PARAMS);
    ints[SCAN_PARAM_RUN_MODE] = run_mode_of(kind);
    ints[SCAN_PARAM_IMAGE] = li.image;
    ints[SCAN_PARAM_DRAWABLE] = li.layer;
    ints[SCAN_PARAM_MODE] = standard_code(settings.standard);
    ints[SCAN_PARAM_ACTION] = int32_t(settings.action);
    ints[SCAN_PARAM_NEW_LAYERP] = settings.new_layer ? 1 : 0;
    std::vector<protocol::Value> params = run_params(proc, ints);
    // The limits are appended after the integers, composite before chroma. This order must agree
    // with the positions given to limit_param, which checks a position but does not place the
    // value there.
    if (is_strict(proc)) {
        params.push_back(
            limit_param(proc, STRICT_PARAM_COMPOSITE_LIMIT, settings.limits.composite));
        params.push_back(limit_param(proc, STRICT_PARAM_CHROMA_LIMIT, settings.limits.chroma));
    }
    return params;
}

void warn_of_unread_settings(const DataStore &store, bool strict) {
    const std::string name = procedure_name(strict);
    const size_t size = record_size(strict);
    const std::vector<uint8_t> *stored = store.get(name);
    // A store without a record gives no warning. The size test is the one stored_settings makes,
    // so a record warned of here is also ignored there.
    if (stored != nullptr && stored->size() != size)
        warn(store.path() + ": the stored settings of " + name + " are " +
             std::to_string(stored->size()) + " bytes, not " + std::to_string(size) +
             "; stored settings ignored");
}

PassSettings run_pass(HostCore &core, const Procedure &proc, RunKind kind, const LoadedImage &li,
                      const PassSettings &settings, const RunLimits &limits,
                      const std::string &file) {
    const bool dialog = kind == RunKind::Interactive;
    RunLimits on = limits;
    if (dialog)
        on.timeout_seconds = 0; // a person takes the time they need
    run_procedure(core, proc, scan_params(proc, kind, li, settings), on, file,
                  dialog ? " (the dialog was cancelled or closed)" : "");
    // The store is read only after the run has returned, because the run may have replaced the
    // record.
    return kind == RunKind::NonInteractive ? settings : stored_settings(core, proc);
}

// The layer returned belongs to core, so core must outlive the use of the reference.
const Layer &mark_unsafe(HostCore &core, const Procedure &proc, const LoadedImage &li,
                         const UnsafeTest &test, const RunLimits &limits, const std::string &file) {
    // A new layer keeps the marks apart from the colours they were found in. The limits are set
    // for either procedure, but scan_params passes them on only to the strict one.
    const PassSettings marking{test.standard, Action::Blacken, true, test.limits};
    run_procedure(core, proc, scan_params(proc, RunKind::NonInteractive, li, marking), limits,
                  file);
    const Layer *marks = new_layer_of(core, li);
    if (marks == nullptr)
        throw Failure{2, proc.def.name + " made no mask layer"};
    return *marks;
}

namespace {

// Bands smaller than this cost more in their runs' round trips than they save.
constexpr uint64_t LEAST_SHARED_BAND_PIXELS = uint64_t(1) << 18;

// Rows of each band: at most band_pixels pixels, and over several processes enough bands to
// keep them busy while they finish at different times.
uint32_t band_rows_of(uint32_t width, uint32_t height, uint64_t band_pixels, unsigned processes) {
    // The lower bound of 1 gives an image wider than band_pixels bands of one row instead of none.
    // Width must not be 0, which both callers rule out beforehand.
    const uint64_t most = std::clamp<uint64_t>(band_pixels / width, 1, UINT32_MAX);
    if (processes <= 1)
        return uint32_t(most);
    // Aims at two bands per process, rounded up. For 1000 x 4000 pixels, a band_pixels of 1000000
    // and 4 processes, most is 1000, even 500 and least 262, so bands have 500 rows and there are
    // 8. With 16 processes even drops to 125, and least holds the bands at 262 rows.
    const uint64_t even = (uint64_t(height) + 2 * processes - 1) / (2 * processes);
    const uint64_t least = std::max<uint64_t>(1, LEAST_SHARED_BAND_PIXELS / width);
    return uint32_t(std::min(most, std::max(even, least)));
}

// One band's marking run, on limits' runner; the band's marks go to marks when it is given.
UnsafeCount count_band(const Procedure &proc, const RasterView &band, AlphaView alpha,
                       const UnsafeTest &test, RunLimits limits, const std::string &file,
                       uint8_t *marks) {
    limits.quiet = true; // the bar is the whole pass's
    // Each band has its own core, so bands running at the same time share no image state.
    HostCore check;
    SharedBuffer spare;
    // Three bytes a pixel, for the colours go in without alpha; the memory may be what an earlier
    // band on this process gave back below.
    if (limits.buffers != nullptr)
        spare = limits.buffers->take_spare(size_t(band.width) * band.height * 3);
    const LoadedImage li = colours_image(check, band, file, &spare);
    const Layer &m = mark_unsafe(check, proc, li, test, limits, file);
    const size_t pixels = size_t(band.width) * band.height;
    if (marks != nullptr)
        std::memcpy(marks, m.pixels.data(), pixels * 4);
    // marked_pixels counts every mark, so those under transparent pixels are taken off to keep the
    // two counts apart: 120 marks with 20 under transparent pixels give 100 and 20.
    const uint64_t transparent = marked_under_transparent(m.pixels.data(), pixels, alpha);
    const UnsafeCount n{marked_pixels(m) - transparent, transparent};
    // Must come after the copy and the counts above, which still read the layer's pixels; a later
    // band may overwrite the buffers given back here.
    if (limits.buffers != nullptr) {
        give_back_written(check, li.image, *limits.buffers);
        if (const Layer *colours = check.layer(li.layer); colours != nullptr)
            limits.buffers->give_spare(check.take_reusable(colours->pixels.data()));
    }
    return n;
}

} // namespace

// The pool wins over the runner, the same order in which each_band chooses.
unsigned band_processes(const RunLimits &limits) {
    return limits.pool != nullptr     ? limits.pool->processes()
           : limits.runner != nullptr ? 1
                                      : available_cores();
}

unsigned check_bands(uint32_t width, uint32_t height, unsigned processes, uint64_t band_pixels) {
    if (width == 0 || height == 0)
        return 0;
    const uint32_t rows = band_rows_of(width, height, band_pixels, processes);
    // Rounds up, since the last band may be short: 1000 rows in bands of 300 make 4 bands, the
    // last of 100 rows.
    return unsigned((uint64_t(height) + rows - 1) / rows);
}

void each_band(const Procedure &proc, const RasterView &colours, const RunLimits &limits,
               uint64_t band_pixels, const std::string &bar_text, const BandRun &band,
               const std::function<void(uint32_t y)> &done) {
    const uint32_t width = colours.width, height = colours.height;
    if (width == 0 || height == 0)
        return;
    PluginPool *pool = limits.pool;
    const unsigned processes = band_processes(limits);
    const uint32_t band_rows = band_rows_of(width, height, band_pixels, processes);
    const size_t row = size_t(width) * colours.channels;
    auto band_at = [&](uint32_t y) {
        const uint32_t rows = std::min(band_rows, height - y);
        return RasterView(width, rows, colours.channels, colours.pixels + y * row, rows * row);
    };
    // Declared in this order so that on_alone, made from the process in alone, is destroyed before
    // it. Both optionals stay empty when the caller brought a pool or a runner.
    std::optional<PluginPool> own;
    std::optional<PluginProcess> alone;
    PluginRunner on_alone;
    RunLimits on = limits;
    on.quiet = true; // the bar is the whole pass's
    if (pool == nullptr && on.runner == nullptr) {
        const unsigned bands = check_bands(width, height, processes, band_pixels);
        // When emplace throws, pool is never assigned and stays null, which sends the pass into
        // the one-after-the-other loop below. The pool gets no more processes than there are
        // bands.
        try {
            pool = &own.emplace(proc.plugin_path, PoolOptions{std::min(processes, bands), 0});
        } catch (const std::system_error &) {
            on_alone = kept_runner(alone.emplace(proc.plugin_path)); // no thread to spare
            on.runner = &on_alone;
            on.buffers = alone->buffers().get();
        }
    }
    TerminalProgress bar(!limits.quiet);
    bar.init(bar_text);
    if (pool == nullptr) {
        for (uint32_t y = 0; y < height; y += band_rows) {
            band(y, band_at(y), on);
            done(y);
            bar.update(double(std::min(y + band_rows, height)) / height);
        }
        bar.finish();
        return;
    }
    try {
        for (uint32_t y = 0; y < height; y += band_rows) {
            const uint32_t end = std::min(y + band_rows, height);
            // y and end are captured by value because the loop moves on while jobs wait;
            // everything else is shared by reference.
            pool->submit({[&, y](PluginProcess &process) {
                              const PluginRunner runner = kept_runner(process);
                              // Each job has its own copy of the limits, so jobs running side by
                              // side do not overwrite each other's runner and buffers.
                              RunLimits on_it = on;
                              on_it.runner = &runner;
                              on_it.buffers = process.buffers().get();
                              band(y, band_at(y), on_it);
                          },
                          [&, y, end] {
                              done(y);
                              bar.update(double(end) / height);
                          }});
        }
        // Waits for the bands still running after the last submit, whose jobs use on, band_at and
        // the callbacks.
        pool->drain();
    } catch (...) {
        pool->abandon(); // its jobs refer to this frame
        throw;
    }
    bar.finish();
}

UnsafeCount count_unsafe(const Procedure &proc, const RasterView &colours, const UnsafeTest &test,
                         const RunLimits &limits, const std::string &file, uint64_t band_pixels,
                         uint8_t *marks, AlphaView alpha,
                         const std::function<void()> &first_unsafe) {
    const uint32_t width = colours.width;
    // The image's own alpha replaces whatever the caller passed.
    if (colours.channels == 4)
        alpha = AlphaView::of(colours);
    UnsafeCount n;
    fold_bands<UnsafeCount>(
        proc, colours, limits, band_pixels, "Checking " + fs::path(file).filename().string(),
        [&](uint32_t y, const RasterView &band, const RunLimits &on) {
            // Offsets differ by unit: for y 300 and width 1000, alpha starts at pixel 300000 and
            // marks at byte 1200000. Bands write separate rows of marks, so they need no lock.
            return count_band(proc, band, alpha.from(size_t(y) * width), test, on, file,
                              marks != nullptr ? marks + size_t(y) * width * 4 : nullptr);
        },
        [&](uint32_t, const UnsafeCount &got) {
            // Tested before adding, so it holds for one band at most: with counts 0, 5, 3 it is
            // the second. The totals need no lock, as this runs on the calling thread only.
            const bool first = n.unsafe == 0 && got.unsafe > 0;
            n.unsafe += got.unsafe;
            n.transparent += got.transparent;
            if (first && first_unsafe)
                first_unsafe();
        });
    return n;
}

} // namespace vesk::host
