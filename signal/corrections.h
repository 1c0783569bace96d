/* Replacements for one unsafe pixel, computed in double precision from the tables and limits
 * that build_signal_tables(mode) last built for the same mode. Each writes r', g', b' to out. */
#ifndef VESK_SIGNAL_CORRECTIONS_H
#define VESK_SIGNAL_CORRECTIONS_H

#include <stdint.h>

#include "signal/video_signal.h"

/* Scales the whole signal down until both amplitudes are within their limits. */
void reduce_luminance(int mode, int r, int g, int b, unsigned char out[3]);
/* Shrinks only the chroma, keeping the luma. */
void reduce_saturation(int mode, int r, int g, int b, unsigned char out[3]);
/* Black, which is always safe. */
void blacken(unsigned char out[3]);

/* A channel byte from a level in 0..1; levels a hair above 1 still give 255. Never decreases
 * when the level grows, which the fast loop's certificates rely on. */
static inline int32_t channel_byte(double level) {
    int32_t v = signal_integer(level * 255);
    return v > 255 ? 255 : v;
}

#endif
