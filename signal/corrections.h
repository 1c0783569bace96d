/* Replacements for one unsafe pixel, computed in double precision from the tables and limits
 * that build_signal_tables(standard) last built for the same standard. Each writes r', g', b'
 * to out. */
#ifndef VESK_SIGNAL_CORRECTIONS_H
#define VESK_SIGNAL_CORRECTIONS_H

#include <stdint.h>

#include "signal/video_signal.h"

/* The three corrections, in the order of the pass's actions. */
enum { CORRECTION_REDUCE_LUMINANCE = 0, CORRECTION_REDUCE_SATURATION = 1, CORRECTION_BLACKEN = 2 };

/* Scales the whole signal down until both amplitudes are within their limits. */
void reduce_luminance(int standard, int r, int g, int b, unsigned char out[3]);
/* Shrinks only the chroma, keeping the luma. */
void reduce_saturation(int standard, int r, int g, int b, unsigned char out[3]);
/* Black, which is always safe. */
void blacken(unsigned char out[3]);

/* A channel byte from a level in 0..1; levels a hair above 1 still give 255. Never decreases
 * when the level grows, which the fast loop's certificates rely on. */
static inline int32_t channel_byte(double level) {
    int32_t v = signal_integer(level * 255);
    return v > 255 ? 255 : v;
}

#endif
