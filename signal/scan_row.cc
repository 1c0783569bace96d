/* The plain pixel loop, the reference that the fast one must match byte for byte. */
#include "signal/scan_row.h"

#include <string.h>

#include "signal/corrections.h"
#include "signal/video_signal.h"

void scan_state_init(ScanState *state, int standard, int action, int src_bpp, int new_layer) {
    memset(state, 0, sizeof *state);
    state->standard = standard;
    state->action = action;
    state->src_bpp = src_bpp;
    state->new_layer = new_layer;
    state->kernels = best_fast_kernels();
}

// The cache is keyed by source colour alone, so one state serves one standard and one action;
// changing either without scan_state_init could return bytes of the earlier correction.
void scan_correct(ScanState *st, int r, int g, int b, unsigned char out[3]) {
    // Returning here leaves the cache untouched, as the fast loop does for this action.
    if (st->action == CORRECTION_BLACKEN) {
        blacken(out);
        return;
    }
    if (r == st->cached_src[0] && g == st->cached_src[1] && b == st->cached_src[2]) {
        memcpy(out, st->cached_dst, 3);
        return;
    }
    if (st->action == CORRECTION_REDUCE_LUMINANCE)
        reduce_luminance(st->standard, r, g, b, out);
    else
        reduce_saturation(st->standard, r, g, b, out);
    st->cached_src[0] = (unsigned char)r;
    st->cached_src[1] = (unsigned char)g;
    st->cached_src[2] = (unsigned char)b;
    memcpy(st->cached_dst, out, 3);
}

size_t scan_row(ScanState *st, unsigned char *dst, const unsigned char *src, size_t width) {
    const size_t bpp = (size_t)st->src_bpp;
    unsigned char *t = dst;
    const unsigned char *s = src;
    for (size_t i = 0; i < width; i++) {
        int r = s[0], g = s[1], b = s[2];
        if (!pixel_is_unsafe(r, g, b)) {
            if (st->new_layer) {
                t += 4;
            } else {
                memcpy(t, s, bpp);
                t += bpp;
            }
            s += bpp;
            continue;
        }
        scan_correct(st, r, g, b, t);
        t += 3;
        s += 3;
        // Both pointers now stand at the fourth byte: source alpha is kept, an RGB source gets 255
        // in a new layer, and RGB in place has nothing more to write.
        if (bpp == 4) {
            *t++ = *s++;
        } else if (st->new_layer) {
            *t++ = 255;
        }
    }
    // Safe or unsafe, a pixel advances t equally, so two RGB pixels return 6 in place and 8 into a
    // new layer.
    return (size_t)(t - dst);
}
