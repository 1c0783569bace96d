/*
 * Measures how far a picture goes over the limits by running a plug-in procedure and checking the
 * figures it returns. A run covers either a whole layer or one band; the figures of bands are
 * merged into one result. Both peaks_of_checked and peaks_of_checked_layer go through
 * peaks_if_unsafe, which decides whether to measure at all, finds the procedure, picks the
 * processes, and turns failures other than lack of memory into a warning and no peaks.
 */
#include "host/steps/peaks_procedure.h"

#include <algorithm>
#include <filesystem>

#include "host/base/failure.h"
#include "host/steps/command_output.h"
#include "host/steps/procedure_lookup.h"
#include "hostlib/host.h"

namespace vesk::host {

// Peaks combine by maximum and counts by sum, so the order of merging does not matter, but the two
// must cover different pixels. {110, 40, 3} merged with {105, 52, 2} gives {110, 52, 5}.
void SignalPeaksIre::merge(const SignalPeaksIre &other) {
    composite = std::max(composite, other.composite);
    chroma = std::max(chroma, other.chroma);
    over += other.over;
}

std::optional<Procedure> measure_procedure_for(const Procedure &check, double timeout_seconds) {
    // A copy of check under the other name keeps its plug-in path, so the measure can run on the
    // check's own processes and needs no lookup.
    if (check.def.name == STRICT_PLUG_IN_NAME) {
        Procedure measure = check;
        measure.def.name = MEASURE_PLUG_IN_NAME;
        return measure;
    }
    // Shared by all threads and filled once: the first caller's timeout is the one used, and
    // finding none is remembered too. If the lookup throws, call_once leaves the flag unset and a
    // later call looks again.
    static std::once_flag looked;
    static std::optional<Procedure> found;
    std::call_once(looked, [timeout_seconds] {
        std::vector<std::string> warnings; // the check's own lookup has told them
        const std::vector<Procedure> procs = installed_procedures(warnings, timeout_seconds);
        // p points into procs, which ends with this lambda, so the procedure is copied out.
        if (const Procedure *p = find_procedure(procs, MEASURE_PLUG_IN_NAME))
            found = *p;
    });
    return found;
}

std::vector<protocol::Value> measure_params(const LoadedImage &li, const UnsafeTest &test) {
    std::vector<protocol::Value> params(N_MEASURE_PARAMS);
    // In the order of the MEASURE_PARAM_ indices used below: the type at a position must match the
    // field, i or f, that is set there.
    const int32_t types[N_MEASURE_PARAMS] = {PARAM_INT32, PARAM_IMAGE, PARAM_DRAWABLE,
                                             PARAM_INT32, PARAM_FLOAT, PARAM_FLOAT};
    for (int i = 0; i < N_MEASURE_PARAMS; i++)
        params[i].type = types[i];
    params[MEASURE_PARAM_RUN_MODE].i = RUN_NONINTERACTIVE;
    params[MEASURE_PARAM_IMAGE].i = li.image;
    params[MEASURE_PARAM_DRAWABLE].i = li.layer;
    params[MEASURE_PARAM_MODE].i = standard_code(test.standard);
    params[MEASURE_PARAM_COMPOSITE_LIMIT].f = test.limits.composite;
    params[MEASURE_PARAM_CHROMA_LIMIT].f = test.limits.chroma;
    return params;
}

SignalPeaksIre measure_layer(HostCore &core, const Procedure &measure, const LoadedImage &li,
                             const UnsafeTest &test, const RunLimits &limits,
                             const std::string &file) {
    const std::vector<protocol::Value> r =
        run_procedure(core, measure, measure_params(li, test), limits, file);
    // The count comes first, as the checks below index r up to N_MEASURE_RETURNS.
    if (r.size() != N_MEASURE_RETURNS)
        throw Failure{1, measure.def.name + " returned " + std::to_string(r.size()) +
                             " values, not " + std::to_string(N_MEASURE_RETURNS)};
    // Types are checked before any .f is read. Values ahead of MEASURE_RETURN_COMPOSITE_PEAK are
    // not looked at here.
    for (int i = MEASURE_RETURN_COMPOSITE_PEAK; i < N_MEASURE_RETURNS; i++)
        if (r[i].type != PARAM_FLOAT)
            throw Failure{1, measure.def.name + ": return value " + std::to_string(i) +
                                 " is not a float"};
    const double over = r[MEASURE_RETURN_OVER].f;
    // The limit is 2^53, up to which a double holds every whole number. Written as a negation so
    // that NaN, which fails both comparisons, is refused as well; what passes fits uint64_t, and a
    // fraction would be cut off.
    if (!(over >= 0 && over <= 9007199254740992.0))
        throw Failure{1, measure.def.name + " returned a count that is not one"};
    return {r[MEASURE_RETURN_COMPOSITE_PEAK].f, r[MEASURE_RETURN_CHROMA_PEAK].f, uint64_t(over)};
}

SignalPeaksIre measure_peaks(const Procedure &measure, const RasterView &colours,
                             const UnsafeTest &test, const RunLimits &limits,
                             const std::string &file, uint64_t band_pixels, AlphaView alpha) {
    const uint32_t width = colours.width;
    // Pixels that carry their own alpha take precedence over the alpha argument.
    if (colours.channels == 4)
        alpha = AlphaView::of(colours);
    // Empty until a band has reported, so that the first result is taken as it is and not compared
    // with default zeros.
    std::optional<SignalPeaksIre> peaks;
    fold_bands<SignalPeaksIre>(
        measure, colours, limits, band_pixels,
        "Measuring " + std::filesystem::path(file).filename().string(),
        [&](uint32_t y, const RasterView &band, const RunLimits &on) {
            // A core for each band: its image and layer are separate from those of other bands and
            // go when the band is done.
            HostCore core;
            // The alpha is moved on to the band's first pixel: a band from row 64 of a picture
            // 1920 wide starts at pixel 122880.
            const AlphaView a = alpha.from(size_t(y) * width);
            const LoadedImage li = colours_image(core, band, a.at, a.step, file);
            return measure_layer(core, measure, li, test, on, file);
        },
        [&](uint32_t, const SignalPeaksIre &got) {
            if (!peaks)
                peaks = got;
            else
                peaks->merge(got);
        });
    // With no band reported, all the figures are zero.
    return peaks.value_or(SignalPeaksIre{});
}

namespace {

// The peaks of a check's picture with `unsafe` pixels by measure(procedure, limits), with the
// limits set for its runs: on kept when given, on the check's processes when the measure is of
// their plug-in, else on processes of its own. None, with a warning, when no plug-in registers
// it or the measuring fails for another reason than lack of memory, which it throws.
template <typename Measure>
std::optional<SignalPeaksIre> peaks_if_unsafe(const Procedure &check, RunLimits limits,
                                              PluginProcess *kept, const std::string &file,
                                              uint64_t unsafe, const Measure &measure) {
    // Returns before the lookup, so a picture that passes costs neither a search for the plug-in
    // nor a process.
    if (unsafe == 0)
        return std::nullopt;
    const std::optional<Procedure> proc = measure_procedure_for(check, limits.timeout_seconds);
    if (!proc) {
        warn(file + ": no plug-in registers " MEASURE_PLUG_IN_NAME ", so the peaks are not given");
        return std::nullopt;
    }
    // Declared out here because limits.runner points to it until measure returns.
    PluginRunner on_kept;
    // A kept process serves when it runs the measure's plug-in; the pool is then cleared so that
    // the runner alone is set. When there is no such process but the measure is of the check's
    // plug-in, limits stay as the caller gave them.
    if (kept != nullptr && kept->path() == proc->plugin_path) {
        on_kept = kept_runner(*kept);
        limits.pool = nullptr;
        limits.runner = &on_kept;
    } else if (proc->plugin_path != check.plugin_path) {
        // Processes of another plug-in would serve each band in a process of its own.
        limits.pool = nullptr;
        limits.runner = nullptr;
    }
    limits.quiet = true; // part of the check, whose bar has finished
    try {
        // Only a Failure is caught; any other exception goes on to the caller.
        return measure(*proc, limits);
    } catch (const Failure &why) {
        // Lack of memory may pass with less beside it (a batch tries the input again alone):
        // a verdict without the peaks it would have had is not the whole answer.
        if (for_lack_of_memory(why))
            throw;
        warn(why.message + " (the peaks are not given)");
        return std::nullopt;
    }
}

} // namespace

// limits is a copy, so the pool and runner changed for the measuring stay as they were for the
// caller.
std::optional<SignalPeaksIre> peaks_of_checked(const Procedure &check, const RasterView &colours,
                                               AlphaView alpha, const UnsafeTest &test,
                                               RunLimits limits, const std::string &file,
                                               uint64_t unsafe, PluginProcess *kept) {
    return peaks_if_unsafe(
        check, limits, kept, file, unsafe, [&](const Procedure &measure, const RunLimits &on) {
            // Runs with the limits peaks_if_unsafe has adjusted, not the caller's, over bands of
            // the size a check uses.
            return measure_peaks(measure, colours, test, on, file, CHECK_BAND_PIXELS, alpha);
        });
}

std::optional<SignalPeaksIre> peaks_of_checked_layer(const Procedure &check, HostCore &core,
                                                     const LoadedImage &li, const UnsafeTest &test,
                                                     RunLimits limits, const std::string &file,
                                                     uint64_t unsafe, PluginProcess *kept) {
    return peaks_if_unsafe(check, limits, kept, file, unsafe,
                           [&](const Procedure &measure, const RunLimits &on) {
                               // Works on the caller's core and layer, so the layer must still
                               // hold the pixels that were checked.
                               return measure_layer(core, measure, li, test, on, file);
                           });
}

} // namespace vesk::host
