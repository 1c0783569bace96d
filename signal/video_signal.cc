/* The two video standards and the tables built from them. */
#include "signal/video_signal.h"

#include <math.h>

#include "signal/fast_signal.h"

constexpr VideoStandard video_standards[STANDARD_COUNT] = {
    /* NTSC: Y, I, Q */
    {7.5, 2.2, {{0.2989, 0.5866, 0.1144}, {0.5959, -0.2741, -0.3218}, {0.2113, -0.5227, 0.3113}}},
    /* PAL: Y, U, V */
    {0.0, 2.8, {{0.2989, 0.5866, 0.1144}, {-0.1473, -0.2891, 0.4364}, {0.6149, -0.5145, -0.1004}}},
};

/* What the fast loop's proof assumes of every standard (fast_signal.h), checked here, where a
 * change of the table would break it. */
static constexpr double magnitude(double x) {
    return x < 0 ? -x : x;
}

/* A bound on |sum| of a component's three entries: each is within 0.5 of SIGNAL_SCALE times a
 * coefficient times a level of at most 1. */
static constexpr double sum_bound(const VideoStandard &s, int c) {
    double row = 0;
    for (int k = 0; k < 3; k++)
        row += magnitude(s.matrix[c][k]);
    return SIGNAL_SCALE * row + 1.5;
}

static constexpr bool fast_loop_bounds_hold() {
    for (const VideoStandard &s : video_standards) {
        if (!(s.gamma >= 1 && s.gamma <= GAMMA_BOUND))
            return false;
        double largest = 0;
        for (int c = 0; c < 3; c++)
            largest = sum_bound(s, c) > largest ? sum_bound(s, c) : largest;
        if (largest > (int)PACKED_REACH)
            return false;
        /* H = composite_limit_fixed - Y in 16 signed bits. */
        double composite = (110 - s.pedestal) / (100 - s.pedestal);
        if ((int32_t)(SIGNAL_SCALE * composite + 0.5) + largest > INT16_MAX)
            return false;
    }
    return true;
}
static_assert(fast_loop_bounds_hold(), "a standard is outside the bounds of the fast loop");
static_assert(2LL * (int)PACKED_REACH * (int)PACKED_REACH < 1LL << 31 &&
                  INT16_MAX * INT16_MAX < 1LL << 31,
              "squares of 16-bit fields in 32 bits");

int32_t signal_tab[3][3][256];
double chroma_limit;
double composite_limit;
int32_t chroma_limit_sq_fixed;
int32_t composite_limit_fixed;

void build_signal_tables(int standard) {
    build_signal_tables_with_limits(standard, COMPOSITE_LIMIT_IRE, CHROMA_LIMIT_IRE);
}

/* The test squares the fixed-point chroma limit and H, which is at most the composite one. */
static constexpr bool largest_limits_square_in_32_bits() {
    for (const VideoStandard &s : video_standards) {
        double range = 100 - s.pedestal;
        if (SIGNAL_SCALE * (SIGNAL_LIMIT_MAX_IRE / range) + 0.5 >= 46340 ||
            SIGNAL_SCALE * ((SIGNAL_LIMIT_MAX_IRE - s.pedestal) / range) + 0.5 >= 46340)
            return false;
    }
    return true;
}
static_assert(largest_limits_square_in_32_bits(), "a valid limit squared overflows the test");

int signal_limits_valid(int standard, double composite_ire, double chroma_ire) {
    if (standard < 0 || standard >= STANDARD_COUNT)
        return 0;
    double pedestal = video_standards[standard].pedestal;
    /* Written so that a value that is not a number fails too. */
    return composite_ire > pedestal && composite_ire <= SIGNAL_LIMIT_MAX_IRE &&
           chroma_ire > pedestal && chroma_ire <= SIGNAL_LIMIT_MAX_IRE;
}

void build_signal_tables_with_limits(int standard, double composite_ire, double chroma_ire) {
    const VideoStandard *s = &video_standards[standard];
    double e = 1.0 / s->gamma;

    for (int v = 0; v < 256; v++) {
        double x = pow(v * CHANNEL_UNIT, e);
        double f = x * SIGNAL_SCALE;
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 3; k++)
                signal_tab[c][k][v] = signal_integer(f * s->matrix[c][k]);
    }

    chroma_limit = chroma_ire / (100 - s->pedestal);
    composite_limit = (composite_ire - s->pedestal) / (100 - s->pedestal);
    int32_t cf = signal_integer(SIGNAL_SCALE * chroma_limit);
    chroma_limit_sq_fixed = cf * cf;
    composite_limit_fixed = signal_integer(SIGNAL_SCALE * composite_limit);

    /* The fast pixel loop's tables derive from these and must always match them. */
    build_fast_signal_tables(standard);
}
