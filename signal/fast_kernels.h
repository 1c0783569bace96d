/* The two inner steps of the fast pixel loop, each in a portable version and, behind a check of
 * the processor, an AVX2 version with the same results:
 * - find the unsafe pixels of a short run of pixels;
 * - correct a batch of unsafe pixels by certified approximation (see fast_signal.h).
 * Both need the tables of build_signal_tables() for the current standard.
 */
#ifndef VESK_SIGNAL_FAST_KERNELS_H
#define VESK_SIGNAL_FAST_KERNELS_H

#include <stddef.h>
#include <stdint.h>

enum { FAST_RUN = 1024 }; /* pixels per call of find_unsafe, and per correction batch */
enum { FAST_POSITIONS = FAST_RUN + 8 }; /* the AVX2 kernel stores positions 8 at a time */

/* Unsafe pixels waiting for their replacement, one array per quantity so that they can be
 * processed several at a time. Colours are packed as r | g << 8 | b << 16. */
typedef struct {
    int count;
    uint32_t rgb[FAST_RUN];
    uint64_t sums[FAST_RUN];     /* packed_sum() of each pixel */
    uint32_t out[FAST_RUN];      /* r', g', b' of the certified pixels */
    int32_t certified[FAST_RUN]; /* non-zero where out holds exactly the plain result */
} CorrectionBatch;

typedef struct {
    /* Writes the positions (0 .. n-1, n <= FAST_RUN) of the unsafe pixels among n pixels of
     * bpp bytes to position, in order, and returns how many there are. position must have
     * room for FAST_POSITIONS entries: a kernel may write a few past the last one. */
    size_t (*find_unsafe)(const unsigned char *src, size_t n, int bpp, uint16_t *position);
    /* Fill out and certified for every pixel of the batch, for reduce luminance or reduce
     * saturation, and return how many they left uncertified, for the plain corrections. */
    int (*luminance)(CorrectionBatch *batch);
    int (*saturation)(CorrectionBatch *batch, int standard);
} FastKernels;

extern const FastKernels portable_kernels;
#if defined(__x86_64__)
extern const FastKernels avx2_kernels; /* only where the processor has AVX2 */
#endif

/* The fastest kernels this processor can run. */
const FastKernels *best_fast_kernels(void);

#endif
