/* The portable fast kernels, and the choice between them and the AVX2 ones. The AVX2 file
 * follows this one step by step; read this one first. */
#include "signal/fast_kernels.h"

#include <math.h>

#include "signal/corrections.h"
#include "signal/fast_signal.h"
#include "signal/video_signal.h"

/* Cells known to be safe cost one look-up; only cells that straddle a limit take the test. */
static size_t find_unsafe_portable(const unsigned char *src, size_t n, int bpp,
                                   uint16_t *position) {
    size_t count = 0;
    const unsigned char *s = src;
    for (size_t i = 0; i < n; i++, s += bpp) {
        uint8_t c = cell_class[cell_index(s[0], s[1], s[2])];
        if (c == CELL_SAFE)
            continue;
        if (c == CELL_UNSAFE || pixel_is_unsafe(s[0], s[1], s[2]))
            position[count++] = (uint16_t)i;
    }
    return count;
}

/* The chroma amplitude of the corrections: sqrt of the exact integer C1^2 + C2^2 is correctly
 * rounded, so it lies within an ulp of the plain hypot of the scaled sums. */
static double chroma_amplitude(uint64_t sums) {
    double c1 = packed_field(sums, FIELD_C1), c2 = packed_field(sums, FIELD_C2);
    return sqrt(c1 * c1 + c2 * c2) * SIGNAL_UNIT;
}

static double luma_level(uint64_t sums) {
    return packed_field(sums, FIELD_Y) * SIGNAL_UNIT;
}

static int channel_of(uint32_t rgb, int ch) {
    return (int)(rgb >> (8 * ch)) & 255;
}

/* Every channel scaled by k, known to within CERTIFY_MARGIN: certified when the bytes at both
 * ends of the margin agree. */
static int32_t certify_scaled(uint32_t rgb, double k, uint32_t *out) {
    if (k < 0)
        return 0;
    double low = k * (1 - CERTIFY_MARGIN), high = k * (1 + CERTIFY_MARGIN);
    int32_t agree = 1;
    *out = 0;
    for (int ch = 0; ch < 3; ch++) {
        double level = channel_of(rgb, ch) * CHANNEL_UNIT;
        int32_t byte = channel_byte(level * low);
        agree &= byte == channel_byte(level * high);
        *out |= (uint32_t)byte << (8 * ch);
    }
    return agree;
}

static int luminance_portable(CorrectionBatch *b) {
    int uncertified = 0;
    for (int i = 0; i < b->count; i++) {
        double c = chroma_amplitude(b->sums[i]), fy = luma_level(b->sums[i]);
        double by_chroma = chroma_limit / c, by_composite = composite_limit / (c + fy);
        double q = by_composite < by_chroma ? by_composite : by_chroma;
        b->certified[i] = certify_scaled(b->rgb[i], pow_gamma_approx(q), &b->out[i]);
        uncertified += !b->certified[i];
    }
    return uncertified;
}

/* One channel of reduce saturation from base = luma + (d - luma) q, with q close to the plain
 * one: 1 and the plain byte, or 0 when the uncertainty of the base leaves the byte open.
 * Bases below POW_LOW give 0 as the plain correction does (pow of them is below 0.5 / 255
 * for a gamma of at least 1, and negative ones are 0 outright). */
static_assert(POW_LOW * 255 < 0.5, "a power below POW_LOW is a byte of 0");
static int32_t certify_desaturated(double d, double luma, double q, int32_t *byte) {
    double dl = d - luma, base = luma + dl * q;
    double spread = (fabs(dl) * q + fabs(base)) * BASE_MARGIN;
    *byte = 0;
    if (base + spread < POW_LOW)
        return 1;
    if (base - spread < POW_LOW)
        return 0;
    double k = pow_gamma_approx(base);
    if (k < 0)
        return 0;
    /* pow(base, gamma) moves by gamma (at most GAMMA_BOUND) times the relative change of the
     * base, which is at most spread / POW_LOW here: a bound without a division. */
    double margin = spread * (GAMMA_BOUND / POW_LOW) + CERTIFY_MARGIN;
    *byte = channel_byte(k * (1 - margin));
    return *byte == channel_byte(k * (1 + margin));
}

static int saturation_portable(CorrectionBatch *b, int standard) {
    const double *m = video_standards[standard].matrix[0];
    int uncertified = 0;
    for (int i = 0; i < b->count; i++) {
        double c = chroma_amplitude(b->sums[i]), fy = luma_level(b->sums[i]);
        /* min(a / c, b / c) is min(a, b) / c: division by a positive number keeps order. */
        double by_composite = composite_limit - fy;
        double q = (by_composite < chroma_limit ? by_composite : chroma_limit) / c;
        double d[3];
        for (int ch = 0; ch < 3; ch++)
            d[ch] = signal_level[channel_of(b->rgb[i], ch)];
        double luma = m[0] * d[0] + (m[1] * d[1] + m[2] * d[2]);
        int32_t agree = 1;
        b->out[i] = 0;
        for (int ch = 0; ch < 3; ch++) {
            int32_t byte;
            agree &= certify_desaturated(d[ch], luma, q, &byte);
            b->out[i] |= (uint32_t)byte << (8 * ch);
        }
        b->certified[i] = agree;
        uncertified += !agree;
    }
    return uncertified;
}

const FastKernels portable_kernels = {find_unsafe_portable, luminance_portable,
                                      saturation_portable};

const FastKernels *best_fast_kernels(void) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return &avx2_kernels;
#endif
    return &portable_kernels;
}
