// The vesk command's side of the procedures' contracts (plugin/vesk_procedure.h and
// plugin-strict/vesk_strict_procedure.h): the parameters of a run, the settings a run worked
// with, and the marking run that counts unsafe pixels. The rest of the command knows the
// procedures only through these. Settings are held as the strict record: a plain run's carry
// the default limits, which are those of its fixed test.
#ifndef VESK_HOST_SCAN_PROCEDURE_H
#define VESK_HOST_SCAN_PROCEDURE_H

#include <string>
#include <vector>

#include "host/commands.h"
#include "host/data_store.h"
#include "host/input_image.h"
#include "host/procedure_run.h"
#include "host/run_counts.h"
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

// The pixels among colours (3 or 4 bytes a pixel, alpha ignored) that fail the test, counted by
// marking runs over bands of whole rows, of at most band_pixels pixels, one after the other on
// one plug-in process (limits' runner when it has one). The test looks at each pixel alone, so
// the bands count what one run over the whole image would, and hold a band's colours and
// marks rather than the image's. Throws a Failure as mark_unsafe does.
uint64_t count_unsafe(const Procedure &proc, const RasterView &colours, const UnsafeTest &test,
                      const RunLimits &limits, const std::string &file,
                      uint64_t band_pixels = CHECK_BAND_PIXELS);

} // namespace vesk::host

#endif
