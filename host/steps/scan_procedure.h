// The vesk command's side of the procedures' contracts (plugin/vesk_procedure.h and
// plugin-strict/vesk_strict_procedure.h): the parameters of a run, the settings a run worked
// with, and the marking run that counts unsafe pixels. The rest of the command knows the
// procedures only through these. Settings are held as the strict record: a plain run's carry
// the default limits, which are those of its fixed test.
#ifndef VESK_HOST_SCAN_PROCEDURE_H
#define VESK_HOST_SCAN_PROCEDURE_H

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

// The settings that the command passes on: those of its options; a run that reads the store
// ignores them.
StrictArgs requested_settings(const RunConfig &c);

// The parameters of a run of the given kind on li, with the settings a non-interactive run
// takes; the limits go only to the strict procedure.
std::vector<protocol::Value> scan_params(const Procedure &proc, RunKind kind, const LoadedImage &li,
                                         const StrictArgs &settings);

// Warns of a stored record that the plug-in will not read, for it is not of its size.
void warn_of_unread_settings(const DataStore &store, bool strict);

// The settings the run worked with: those it was given, or, for the runs that read the store,
// the stored record by the plug-in's own rule, its defaults when the record is unusable.
StrictArgs settings_used(const RunConfig &c, const DataStore &store);

// The test a marking run applies: a standard, and the limits when proc is the strict procedure.
struct UnsafeTest {
    int32_t standard = STANDARD_NTSC;
    IreLimits limits;
};

// Blackens into a new layer over the opaque colours of li: that layer then marks every pixel
// that fails the test with alpha 255 and leaves every other one all zero.
const Layer &mark_unsafe(HostCore &core, const Procedure &proc, const LoadedImage &li,
                         const UnsafeTest &test, const RunLimits &limits, const std::string &file);

// How many bands count_unsafe cuts an image of width x height into over that many processes.
unsigned check_bands(uint32_t width, uint32_t height, unsigned processes,
                     uint64_t band_pixels = CHECK_BAND_PIXELS);

// The pixels among colours (3 or 4 bytes a pixel, alpha ignored) that fail the test, counted by
// marking runs over bands of whole rows, of at most band_pixels pixels: several at once over the
// processes of limits' pool, or of one of its own sized by the cores available, or one after the
// other on limits' runner when it has one and no pool. Each pass stays single-threaded in its
// process. The test looks at each pixel alone, so the bands count what one run over the whole
// image would, and hold a band's colours and marks rather than the image's. With marks (width x
// height x 4 bytes), each band's marks are also copied into its rows, which then hold what one
// marking run over the whole image makes. Throws a Failure as mark_unsafe does: that of the
// earliest band, in the image's order, that failed; the other bands' runs are stopped then.
uint64_t count_unsafe(const Procedure &proc, const RasterView &colours, const UnsafeTest &test,
                      const RunLimits &limits, const std::string &file,
                      uint64_t band_pixels = CHECK_BAND_PIXELS, uint8_t *marks = nullptr);

} // namespace vesk::host

#endif
