/* How far over the limits a picture goes: its largest chroma and composite amplitudes under the
 * tables last built (video_signal.h), and how many of its pixels the test for any valid limits
 * (pixel_exceeds_limits) fails.
 *
 * The amplitudes are kept in the test's fixed-point units and given in IRE on the test's own
 * scale: the fixed-point limit is the limit in IRE, so that a pixel the test passes never reads
 * over a limit and one it fails reads over at least one. */
#ifndef VESK_SIGNAL_SIGNAL_PEAKS_H
#define VESK_SIGNAL_SIGNAL_PEAKS_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
    int32_t chroma_sq; /* the largest c1^2 + c2^2 seen */
    double composite;  /* the largest y + sqrt(c1^2 + c2^2) seen; -1 before any */
    uint64_t over;     /* pixels that fail the test */
    uint64_t seen;     /* pixels looked at (alpha 0 ones are not) */
} SignalPeaks;

/* Nothing seen yet. */
void signal_peaks_init(SignalPeaks *peaks);

/* Adds rows of width pixels of bpp bytes (3: RGB, 4: RGBA, whose alpha 0 pixels are skipped),
 * stride bytes apart, under the tables last built. */
void signal_peaks_add_rows(SignalPeaks *peaks, const uint8_t *rows, size_t width, size_t height,
                           size_t stride, int bpp);

/* Both into one, as if one had seen the pixels of both. */
void signal_peaks_merge(SignalPeaks *into, const SignalPeaks *other);

/* The largest amplitudes in IRE, for the standard and limits (IRE) the tables were built with.
 * Of no pixel seen, the chroma is 0 and the composite the pedestal (black). */
double signal_peaks_chroma_ire(const SignalPeaks *peaks, double chroma_limit_ire);
double signal_peaks_composite_ire(const SignalPeaks *peaks, int standard,
                                  double composite_limit_ire);

#endif
