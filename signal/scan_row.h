/* The pixel loop of the image pass, apart from the host: one row at a time, from a source of
 * 3 or 4 bytes per pixel into a destination of the same layout (in place) or of 4 bytes per
 * pixel (new layer). Tables must have been built for the standard first.
 *
 * scan_row is the plain loop, the reference; scan_row_fast gives the same bytes and leaves the
 * state as scan_row would, faster (see fast_signal.h and docs/fast-path.md). */
#ifndef VESK_SIGNAL_SCAN_ROW_H
#define VESK_SIGNAL_SCAN_ROW_H

#include <stddef.h>

#include "signal/fast_kernels.h"

typedef struct {
    int standard;  /* index into video_standards */
    int action;    /* CORRECTION_* */
    int src_bpp;   /* 3 or 4 */
    int new_layer; /* destination has 4 bytes per pixel and stays zero at safe pixels */
    /* One-entry cache of the last computed correction; starts all zero, and black is never
     * unsafe, so the first entry is never hit. */
    unsigned char cached_src[3];
    unsigned char cached_dst[3];
    const FastKernels *kernels; /* of scan_row_fast: the processor's best unless a test says */
} ScanState;

void scan_state_init(ScanState *state, int standard, int action, int src_bpp, int new_layer);

/* The replacement of one unsafe pixel by the state's action, through the one-entry cache as
 * scan_row keeps it. */
void scan_correct(ScanState *state, int r, int g, int b, unsigned char out[3]);

/* Tests and corrects width pixels; returns how far dst advanced (bytes). Into a new layer,
 * scan_row leaves safe pixels as they were (zero in a zeroed block), and scan_row_fast writes
 * them zero. */
size_t scan_row(ScanState *state, unsigned char *dst, const unsigned char *src, size_t width);
size_t scan_row_fast(ScanState *state, unsigned char *dst, const unsigned char *src, size_t width);

#endif
