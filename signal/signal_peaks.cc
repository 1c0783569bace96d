/* The peak amplitudes of pixels under the test's tables. */
#include "signal/signal_peaks.h"

#include <math.h>

#include "signal/video_signal.h"

void signal_peaks_init(SignalPeaks *peaks) {
    peaks->chroma_sq = 0;
    peaks->composite = -1;
    peaks->over = 0;
    peaks->seen = 0;
}

void signal_peaks_add_rows(SignalPeaks *peaks, const uint8_t *rows, size_t width, size_t height,
                           size_t stride, int bpp) {
    int32_t best_sq = peaks->chroma_sq;
    double best = peaks->composite;
    uint64_t over = 0, seen = 0;
    const int32_t limit_sq = chroma_limit_sq_fixed, limit = composite_limit_fixed;
    for (size_t row = 0; row < height; row++) {
        const uint8_t *p = rows + row * stride;
        for (size_t x = 0; x < width; x++, p += bpp) {
            if (bpp == 4 && p[3] == 0)
                continue;
            seen++;
            int32_t y, c1, c2;
            signal_sums(p[0], p[1], p[2], &y, &c1, &c2);
            int32_t s = c1 * c1 + c2 * c2;
            int32_t h = limit - y;
            over += s > limit_sq || h < 0 || s > h * h;
            if (s > best_sq)
                best_sq = s;
            /* The root only for a pixel that may beat the best: with k the whole part of
             * best - y, s <= k^2 gives y + sqrt(s) <= y + k <= best, rounded as well. */
            double d = best - y;
            if (d >= 0) {
                int64_t k = (int64_t)d;
                if ((int64_t)s <= k * k)
                    continue;
            }
            double v = y + sqrt((double)s);
            if (v > best)
                best = v;
        }
    }
    peaks->chroma_sq = best_sq;
    peaks->composite = best;
    peaks->over += over;
    peaks->seen += seen;
}

void signal_peaks_merge(SignalPeaks *into, const SignalPeaks *other) {
    if (other->chroma_sq > into->chroma_sq)
        into->chroma_sq = other->chroma_sq;
    if (other->composite > into->composite)
        into->composite = other->composite;
    into->over += other->over;
    into->seen += other->seen;
}

double signal_peaks_chroma_ire(const SignalPeaks *peaks, double chroma_limit_ire) {
    /* sqrt is monotonic and exact on squares: a square at most the limit's reads at most 1. */
    double cf = sqrt((double)chroma_limit_sq_fixed);
    return chroma_limit_ire * (sqrt((double)peaks->chroma_sq) / cf);
}

double signal_peaks_composite_ire(const SignalPeaks *peaks, int standard,
                                  double composite_limit_ire) {
    double pedestal = video_standards[standard].pedestal;
    if (peaks->seen == 0)
        return pedestal;
    /* Measured down from the limit, so that a ratio of at most 1 never reads over it, as
     * pedestal + (limit - pedestal) * ratio could by a rounding. */
    double ratio = peaks->composite / composite_limit_fixed;
    return composite_limit_ire - (composite_limit_ire - pedestal) * (1 - ratio);
}
