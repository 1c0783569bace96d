// The vesk command's side of the procedures' contracts (plugin/vesk_procedure.h and
// plugin-strict/vesk_strict_procedure.h): the names of standards and actions, the parameters of
// a run, the settings a run worked with, and the marking run that counts unsafe pixels. The rest
// of the command knows the procedures only through these: settings travel as PassSettings
// (config.h), which only this unit turns into codes, parameters and stored records. A plain
// run's settings carry the default limits, which are those of its fixed test.
#ifndef VESK_HOST_SCAN_PROCEDURE_H
#define VESK_HOST_SCAN_PROCEDURE_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/data_store.h"
#include "host/steps/config.h"
#include "host/steps/input_image.h"
#include "host/steps/procedure_run.h"
#include "host/steps/run_counts.h"
#include "plugin-strict/vesk_strict_procedure.h"
#include "plugin/vesk_procedure.h"

namespace vesk::host {

// The procedure a run or a check asks for.
const char *procedure_name(bool strict);

// The names the contract gives a standard and an action, and a standard's code (STANDARD_*).
const ScanCodeNames &names_of(Standard standard);
const ScanCodeNames &names_of(Action action);
int32_t standard_code(Standard standard);

// Whether the strict procedure takes both limits for the standard: each above its pedestal and
// at most 200 IRE.
bool limits_valid(Standard standard, const IreLimits &limits);

// The parameters of a run of the given kind on li, with the settings a non-interactive run
// takes (the other kinds read the store); the limits go only to the strict procedure.
std::vector<protocol::Value> scan_params(const Procedure &proc, RunKind kind, const LoadedImage &li,
                                         const PassSettings &settings);

// Warns of a stored record that the plug-in will not read, for it is not of its size.
void warn_of_unread_settings(const DataStore &store, bool strict);

// Runs the filter of the given kind on li in core: a non-interactive run with settings, a dialog
// with no time limit. Returns the settings the run worked with: settings, or, for the runs that
// read the store, the record the run left in core's data by the plug-in's own rule, its defaults
// when that record is unusable. Throws a Failure as run_procedure does.
PassSettings run_pass(HostCore &core, const Procedure &proc, RunKind kind, const LoadedImage &li,
                      const PassSettings &settings, const RunLimits &limits,
                      const std::string &file);

// The test a marking run applies: a standard, and the limits when proc is the strict procedure.
struct UnsafeTest {
    Standard standard = Standard::Ntsc;
    IreLimits limits;
    UnsafeTest() = default;
    UnsafeTest(Standard s, const IreLimits &l) : standard(s), limits(l) {}
    // That of a pass with these settings.
    explicit UnsafeTest(const PassSettings &s) : UnsafeTest(s.standard, s.limits) {}
};

// Blackens into a new layer over the opaque colours of li: that layer then marks every pixel
// that fails the test with alpha 255 and leaves every other one all zero.
const Layer &mark_unsafe(HostCore &core, const Procedure &proc, const LoadedImage &li,
                         const UnsafeTest &test, const RunLimits &limits, const std::string &file);

// How many processes each_band shares bands over under limits: its pool's, one on its runner,
// else a pool of its own of every core available.
unsigned band_processes(const RunLimits &limits);

// How many bands count_unsafe cuts an image of width x height into over that many processes.
unsigned check_bands(uint32_t width, uint32_t height, unsigned processes,
                     uint64_t band_pixels = CHECK_BAND_PIXELS);

// A pass over bands of whole rows of colours, of at most band_pixels pixels, as count_unsafe
// makes it (below): band(y, rows, on) runs for the band from row y, with the limits to run its
// procedure on, several at once over the processes of limits' pool (or of one of its own of
// proc's plug-in, sized by the cores available), or one after the other on limits' runner when
// it has one and no pool; done(y) follows each on the calling thread, in any order. bar names
// the pass on the terminal unless limits are quiet. Throws what the earliest band threw.
using BandRun = std::function<void(uint32_t y, const RasterView &rows, const RunLimits &on)>;
void each_band(const Procedure &proc, const RasterView &colours, const RunLimits &limits,
               uint64_t band_pixels, const std::string &bar, const BandRun &band,
               const std::function<void(uint32_t y)> &done);

// each_band where each band gives a result: band(y, rows, on) returns it on the band's thread,
// and take(y, result) gets it on the calling thread, as done would.
template <typename Result, typename Band, typename Take>
void fold_bands(const Procedure &proc, const RasterView &colours, const RunLimits &limits,
                uint64_t band_pixels, const std::string &bar, const Band &band, const Take &take) {
    std::map<uint32_t, Result> given;
    std::mutex lock;
    each_band(
        proc, colours, limits, band_pixels, bar,
        [&](uint32_t y, const RasterView &rows, const RunLimits &on) {
            Result got = band(y, rows, on);
            const std::lock_guard<std::mutex> hold(lock);
            given[y] = std::move(got);
        },
        [&](uint32_t y) {
            Result got;
            {
                const std::lock_guard<std::mutex> hold(lock);
                const auto at = given.find(y);
                got = std::move(at->second);
                given.erase(at);
            }
            take(y, std::move(got));
        });
}

// The pixels among colours (3 or 4 bytes a pixel, alpha ignored) that fail the test, counted by
// marking runs over bands of whole rows, of at most band_pixels pixels: several at once over the
// processes of limits' pool, or of one of its own sized by the cores available, or one after the
// other on limits' runner when it has one and no pool. Each pass stays single-threaded in its
// process. The test looks at each pixel alone, so the bands count what one run over the whole
// image would, and hold a band's colours and marks rather than the image's. With marks (width x
// height x 4 bytes), each band's marks are also copied into its rows, which then hold what one
// marking run over the whole image makes. The marks under fully transparent pixels are counted
// apart: by the alpha of colours of 4 bytes, or by alpha, that of colours of 3 that had one.
// Throws a Failure as mark_unsafe does: that of the earliest band, in the image's order, that
// failed; the other bands' runs are stopped then. first_unsafe, when given, is called once on
// the calling thread as soon as a band's count of pixels that show is above 0, while the others
// may still run: what waits on a picture being unsafe may start beside them.
UnsafeCount count_unsafe(const Procedure &proc, const RasterView &colours, const UnsafeTest &test,
                         const RunLimits &limits, const std::string &file,
                         uint64_t band_pixels = CHECK_BAND_PIXELS, uint8_t *marks = nullptr,
                         AlphaView alpha = {}, const std::function<void()> &first_unsafe = {});

} // namespace vesk::host

#endif
