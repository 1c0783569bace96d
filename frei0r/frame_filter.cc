// One frame through the signal library's fast row loops (the plain ones where the fast
// argument does not hold), the whole frame as one row: the loops give the same bytes however
// a picture is cut into rows.
#include "frei0r/frame_filter.h"

#include <cstring>

#include "frei0r/shared_tables.h"
#include "signal/fast_kernels.h"
#include "signal/fast_signal.h"
#include "signal/scan_row.h"
#include "signal/strict_steps.h"

namespace vesk::frei0r {

namespace {

// The report's picture's colour for unsafe pixels: over grey, the only colour there is.
constexpr uint8_t SHOW_MARKER[3] = {255, 0, 255};

// The grey of the report's picture.
uint8_t show_grey(int r, int g, int b) {
    return uint8_t((299u * unsigned(r) + 587u * unsigned(g) + 114u * unsigned(b) + 500u) / 1000u);
}

using RowLoop = size_t (*)(ScanState *, unsigned char *, const unsigned char *, size_t);

// The same choice as the image pass makes.
RowLoop row_loop(bool strict) {
    if (!strict)
        return scan_row_fast;
    return fast_loop_holds_for_limits() ? scan_row_strict_fast : scan_row_strict;
}

// Grey, then the marker over the run's unsafe pixels, found by the fast loop's own test.
void show_unsafe(const uint8_t *src, uint8_t *dst, size_t pixels) {
    const FastKernels *kernels = best_fast_kernels();
    uint16_t position[FAST_POSITIONS];
    for (size_t i = 0; i < pixels;) {
        const size_t n = pixels - i < size_t(FAST_RUN) ? pixels - i : size_t(FAST_RUN);
        const uint8_t *s = src + i * 4;
        uint8_t *t = dst + i * 4;
        for (size_t j = 0; j < n; j++) {
            const uint8_t *p = s + j * 4;
            uint8_t *o = t + j * 4;
            o[0] = o[1] = o[2] = show_grey(p[0], p[1], p[2]);
            o[3] = p[3];
        }
        const size_t unsafe = kernels->find_unsafe(s, n, 4, position);
        for (size_t j = 0; j < unsafe; j++)
            std::memcpy(t + size_t(position[j]) * 4, SHOW_MARKER, 3);
        i += n;
    }
}

} // namespace

void filter_frame(const FrameSettings &settings, const uint8_t *src, uint8_t *dst, size_t pixels) {
    const TablesHeld held(settings.standard);
    if (settings.show) {
        show_unsafe(src, dst, pixels);
        return;
    }
    ScanState state;
    scan_state_init(&state, settings.standard, settings.action, 4, 0);
    row_loop(settings.strict)(&state, dst, src, pixels);
}

} // namespace vesk::frei0r
