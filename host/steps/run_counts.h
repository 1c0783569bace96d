// Counting what a run of the filter did, from the run's facts: how many pixels it found unsafe,
// how many of the written image's pixels differ from the input's, and how many of those written
// are still unsafe.
#ifndef VESK_HOST_RUN_COUNTS_H
#define VESK_HOST_RUN_COUNTS_H

#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "host/core/host_core.h"
#include "host/image/image_files.h"
#include "host/plugins/plugin_db.h"
#include "host/steps/config.h"
#include "host/steps/input_image.h"
#include "host/steps/procedure_run.h"

namespace vesk::host {

// The most pixels a check pass of count_unsafe (scan_procedure.h) takes at a time.
constexpr uint64_t CHECK_BAND_PIXELS = uint64_t(1) << 21;

// What a marking pass found: the unsafe pixels among those that show, and apart, the unsafe
// colours under fully transparent pixels, which no one sees and so no verdict counts.
struct UnsafeCount {
    uint64_t unsafe = 0, transparent = 0;
    bool operator==(const UnsafeCount &) const = default;
};

struct RunFacts {
    const Procedure &procedure; // run again as check passes, of the output and of the input
    RasterView before;          // the input's pixels as they were before the run
    HostCore &core;             // holding the image as it is now
    const LoadedImage &image;   // the run's image in core
    const Layer *pass_layer;    // the layer the run added, or null
    PassSettings used;          // the settings the run worked with (a plain run's: default limits)
    RunLimits check_limits;     // for a check pass
    std::string file;           // the input, for messages
    uint64_t check_band_pixels = CHECK_BAND_PIXELS; // see count_unsafe
    // When given, where count_run leaves the image as written, flattened, in the memory it
    // already has when that is enough: what the counting flattened anyway. Else a lone layer
    // shown as it is is counted where it lies, and any other image flattened for the count.
    Raster *flattened = nullptr;
    // When valid, the check pass's count, begun beside the run rather than after it.
    std::shared_future<UnsafeCount> unsafe_beside = {};
    // The threads that the counting's own work on the image's rows may take (its check passes
    // are the plug-in's).
    unsigned threads = 1;
};

struct Counts {
    uint64_t pixels = 0, changed = 0;
    std::optional<uint64_t> unsafe; // none when they could not be counted
    uint64_t transparent = 0;       // see UnsafeCount
    // The unsafe pixels that show in the image as written, by the test the run worked with;
    // none when they could not be counted.
    std::optional<uint64_t> still_unsafe;
};

// The pass layer marks each unsafe pixel unless one could have stayed all zero in it (fully
// transparent, blackened); then, as in place, a check pass over the input's colours counts
// them, those under fully transparent pixels apart. A check pass over the image as written
// counts what is still unsafe, as vesk check of the output would. The work is done by then: a
// count that fails is a warning, and its figure stays empty.
Counts count_run(const RunFacts &facts);

// Whether a pass layer (when the run adds one) marks every unsafe pixel of before: else a
// check pass counts them.
bool marks_every_unsafe_pixel(const RasterView &before, bool pass_layer);

// Pixels that differ between two rows of width pixels of c bytes each.
uint64_t changed_in_row(const uint8_t *a, const uint8_t *b, uint32_t width, uint32_t c);

// Pixels of a marking layer that the pass wrote: every other pixel stays all zero.
uint64_t marked_pixels(const Layer &marks);

// The alpha of each of an image's pixels: a byte every step bytes; none when all are opaque.
struct AlphaView {
    const uint8_t *at = nullptr;
    size_t step = 1;
    // That of colours of 4 bytes a pixel; none of 3.
    static AlphaView of(const RasterView &colours);
    AlphaView from(size_t pixel) const {
        return {at != nullptr ? at + pixel * step : nullptr, step};
    }
};

// Of count pixels of a marking layer (4 bytes each) over pixels of that alpha: those marked under
// alpha 0, and the clearing of every mark there.
uint64_t marked_under_transparent(const uint8_t *marks, size_t count, AlphaView alpha);
void clear_marks_under_transparent(uint8_t *marks, size_t count, AlphaView alpha);

} // namespace vesk::host

#endif
