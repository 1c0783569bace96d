/*
 * Turns a command's settings into a scan procedure's parameters, works out which settings a run
 * had, and counts unsafe pixels by letting the procedure itself mark them. count_unsafe cuts the
 * picture into bands and hands each to mark_unsafe, which gets its parameters from scan_params.
 * StrictArgs carries the settings throughout, and scan_params drops its limits for the plain
 * procedure.
 */
#include "host/scan_procedure.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "host/command_failure.h"
#include "host/command_output.h"
#include "host/plugin_process.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace {

int32_t run_mode_of(RunKind kind) {
    switch (kind) {
    case RunKind::Interactive: return RUN_INTERACTIVE;
    case RunKind::LastValues: return RUN_WITH_LAST_VALS;
    // Leaves the switch for the return below, so a value outside the enumeration also gives the
    // non-interactive mode.
    case RunKind::NonInteractive: break;
    }
    return RUN_NONINTERACTIVE;
}

bool is_strict(const Procedure &proc) {
    return proc.def.name == STRICT_PLUG_IN_NAME;
}

size_t record_size(bool strict) {
    return strict ? STRICT_ARGS_SIZE : SCAN_ARGS_SIZE;
}

// The position is only checked against the parameters the procedure declares; the caller's order
// of pushes is what places the value. The size test comes first to keep the index in range.
protocol::Value limit_param(const Procedure &proc, size_t position, double ire) {
    if (position >= proc.def.params.size() || proc.def.params[position].type != PARAM_FLOAT)
        throw Failure{2, proc.def.name + ": parameter " + std::to_string(position) +
                             " is not a float limit"};
    protocol::Value v;
    v.type = PARAM_FLOAT;
    v.f = ire;
    return v;
}

} // namespace

const char *procedure_name(bool strict) {
    return strict ? STRICT_PLUG_IN_NAME : PLUG_IN_NAME;
}

StrictArgs requested_settings(const RunConfig &c) {
    StrictArgs s;
    strict_args_unstored(&s);
    s.scan.mode = c.standard;
    s.scan.action = c.action;
    s.scan.new_layerp = c.new_layer ? 1 : 0;
    s.composite_ire = c.limits.composite;
    s.chroma_ire = c.limits.chroma;
    return s;
}

std::vector<protocol::Value> scan_params(const Procedure &proc, RunKind kind, const LoadedImage &li,
                                         const StrictArgs &settings) {
    std::vector<int32_t> ints(N_SCAN_PARAMS);
    ints[SCAN_PARAM_RUN_MODE] = run_mode_of(kind);
    ints[SCAN_PARAM_IMAGE] = li.image;
    ints[SCAN_PARAM_DRAWABLE] = li.layer;
    ints[SCAN_PARAM_MODE] = settings.scan.mode;
    ints[SCAN_PARAM_ACTION] = settings.scan.action;
    ints[SCAN_PARAM_NEW_LAYERP] = settings.scan.new_layerp;
    std::vector<protocol::Value> params = run_params(proc, ints);
    if (is_strict(proc)) {
        // Composite goes before chroma: both are appended to what run_params returns, so this
        // order is the one the procedure receives.
        params.push_back(limit_param(proc, STRICT_PARAM_COMPOSITE_LIMIT, settings.composite_ire));
        params.push_back(limit_param(proc, STRICT_PARAM_CHROMA_LIMIT, settings.chroma_ire));
    }
    return params;
}

void warn_of_unread_settings(const DataStore &store, bool strict) {
    const std::string name = procedure_name(strict);
    const size_t size = record_size(strict);
    // A missing record gives no warning. The size compared is the one settings_used requires
    // before it copies, so the two must change together.
    const std::vector<uint8_t> *stored = store.get(name);
    if (stored != nullptr && stored->size() != size)
        warn(store.path() + ": the stored settings of " + name + " are " +
             std::to_string(stored->size()) + " bytes, not " + std::to_string(size) +
             "; stored settings ignored");
}

StrictArgs settings_used(const RunConfig &c, const DataStore &store) {
    if (c.kind == RunKind::NonInteractive)
        return requested_settings(c);
    StrictArgs used;
    strict_args_unstored(&used);
    const std::vector<uint8_t> *stored = store.get(procedure_name(c.strict));
    if (c.strict) {
        // The size test keeps memcpy within both records; on a mismatch, used stays as
        // strict_args_unstored left it for the next call to settle.
        if (stored != nullptr && stored->size() == STRICT_ARGS_SIZE)
            std::memcpy(&used, stored->data(), STRICT_ARGS_SIZE);
        strict_args_or_defaults(&used);
        return used;
    }
    // A plain record covers only the scan part, so the limits keep what strict_args_unstored gave
    // them.
    if (stored != nullptr && stored->size() == SCAN_ARGS_SIZE)
        std::memcpy(&used.scan, stored->data(), SCAN_ARGS_SIZE);
    scan_args_or_defaults(&used.scan);
    return used;
}

const Layer &mark_unsafe(HostCore &core, const Procedure &proc, const LoadedImage &li,
                         const UnsafeTest &test, const RunLimits &limits, const std::string &file) {
    StrictArgs marking;
    strict_args_unstored(&marking);
    marking.scan.mode = test.standard;
    marking.scan.action = ACTION_BLACKEN;
    // The marks are read from a new layer, which new_layer_of has to find after the run.
    marking.scan.new_layerp = 1;
    marking.composite_ire = test.limits.composite;
    marking.chroma_ire = test.limits.chroma;
    run_procedure(core, proc, scan_params(proc, RunKind::NonInteractive, li, marking), limits,
                  file);
    const Layer *marks = new_layer_of(core, li);
    if (marks == nullptr)
        throw Failure{2, proc.def.name + " made no mask layer"};
    return *marks;
}

uint64_t count_unsafe(const Procedure &proc, const RasterView &colours, const UnsafeTest &test,
                      const RunLimits &limits, const std::string &file, uint64_t band_pixels) {
    // Declared before runner, so that the process is destroyed after the runner made from it.
    std::optional<PluginProcess> own;
    PluginRunner runner;
    RunLimits on_one = limits;
    if (on_one.runner == nullptr) {
        own.emplace(proc.plugin_path);
        runner = kept_runner(*own);
        on_one.runner = &runner;
    }
    const uint32_t width = colours.width;
    // Has to come before the division by width.
    if (width == 0)
        return 0;
    // With band_pixels 1000 and width 300 a band has 3 rows, and height 10 gives bands of 3, 3, 3
    // and 1. With width 2000 the quotient is 0; the clamp raises it to 1, so the loop still
    // advances, by one whole row.
    const uint32_t band_rows = uint32_t(std::clamp<uint64_t>(band_pixels / width, 1, UINT32_MAX));
    const size_t row = size_t(width) * colours.channels;
    uint64_t n = 0;
    for (uint32_t y = 0; y < colours.height; y += band_rows) {
        const uint32_t rows = std::min(band_rows, colours.height - y);
        const RasterView band(width, rows, colours.channels, colours.pixels + y * row, rows * row);
        HostCore check;
        const LoadedImage li = colours_image(check, band, file);
        // Counted while check still exists, since the marks are a layer of that core.
        n += marked_pixels(mark_unsafe(check, proc, li, test, on_one, file));
    }
    return n;
}

} // namespace vesk::host
