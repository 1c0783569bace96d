// The vesk command's side of plug_in_vesk_measure (plugin-strict/vesk_measure_procedure.h): how
// far over the limits a picture goes, by the filter's own arithmetic in a plug-in process, over
// bands as a check pass counts them (scan_procedure.h). The host knows none of that arithmetic.
#ifndef VESK_HOST_PEAKS_PROCEDURE_H
#define VESK_HOST_PEAKS_PROCEDURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/steps/scan_procedure.h"
#include "plugin-strict/vesk_measure_procedure.h"

namespace vesk::host {

// A picture's largest composite and chroma amplitudes, in IRE on the test's scale: within the
// limits unless some pixel fails the test; and how many pixels fail it.
struct SignalPeaksIre {
    double composite = 0, chroma = 0;
    uint64_t over = 0;
    // Both, as if one had measured the pixels of both.
    void merge(const SignalPeaksIre &other);
};

// plug_in_vesk_measure: beside check when it is the strict procedure, else as the installed
// plug-ins register it, looked up once a process; none when no plug-in does.
std::optional<Procedure> measure_procedure_for(const Procedure &check, double timeout_seconds);

// The parameters of a measuring run on li's layer, under test.
std::vector<protocol::Value> measure_params(const LoadedImage &li, const UnsafeTest &test);

// One measuring run on li's layer; throws a Failure as run_procedure does, and when the run's
// figures are missing.
SignalPeaksIre measure_layer(HostCore &core, const Procedure &measure, const LoadedImage &li,
                             const UnsafeTest &test, const RunLimits &limits,
                             const std::string &file);

// The peaks of colours (3 or 4 bytes a pixel) whose alpha is that of colours of 4 bytes, or
// alpha for those of 3: pixels of alpha 0 are not measured. Measured over bands as count_unsafe
// counts (each_band), on the processes of limits' pool or runner when they are of measure's
// plug-in, else of a pool of its own. Throws the earliest band's Failure.
SignalPeaksIre measure_peaks(const Procedure &measure, const RasterView &colours,
                             const UnsafeTest &test, const RunLimits &limits,
                             const std::string &file, uint64_t band_pixels = CHECK_BAND_PIXELS,
                             AlphaView alpha = {});

// The peaks of a picture in which a check of check's procedure counted unsafe pixels:
// measure_peaks with plug_in_vesk_measure, on limits' processes when they are of its plug-in,
// else on processes of its own. None of a picture with no unsafe pixel, which lies within the
// limits: measuring costs about what the check's own pass does (bench/peaks_cost), and a
// picture within the limits needs no figure. None too, with a warning, when they cannot be
// measured. `kept`, a kept process of the measure's plug-in on the caller's thread, takes the
// bands one after another in place of processes started for them (a check of many pictures,
// whose processes are each busy with a picture of their own).
std::optional<SignalPeaksIre> peaks_of_checked(const Procedure &check, const RasterView &colours,
                                               AlphaView alpha, const UnsafeTest &test,
                                               RunLimits limits, const std::string &file,
                                               uint64_t unsafe, PluginProcess *kept = nullptr);
// The same of li's opaque layer in core, as it is, in one run: no copy of its pixels in bands
// (a frame of a clip, which its check's process and `kept` take one at a time, or an opaque
// still image, measured on a process of its own beside its check's bands).
std::optional<SignalPeaksIre> peaks_of_checked_layer(const Procedure &check, HostCore &core,
                                                     const LoadedImage &li, const UnsafeTest &test,
                                                     RunLimits limits, const std::string &file,
                                                     uint64_t unsafe,
                                                     PluginProcess *kept = nullptr);

} // namespace vesk::host

#endif
