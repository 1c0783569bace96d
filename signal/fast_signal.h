/* Tables and arithmetic of the fast pixel loop (scan_row_fast), derived from the tables that
 * build_signal_tables() builds and rebuilt by it, so that both loops always see one standard.
 * docs/fast-path.md sketches the whole argument.
 *
 * The fast loop must give the same bytes as the plain one. It gets there by two means:
 * - Exact shortcuts: a colour cube of 32 x 32 x 32 cells, each marked safe or unsafe only when
 *   every colour in it is so (bounds from the table entries); other pixels take the plain test.
 * - Certified approximations: a correction is computed with a cheap power function whose error
 *   is far below CERTIFY_MARGIN; each channel byte is then evaluated at both ends of that margin
 *   and accepted only when both agree. The bytes are monotone in the quantity bounded, so
 *   agreement proves the plain result. Otherwise the plain correction runs.
 * The bounds that the argument rests on are named here and checked where the standards are
 * defined (video_signal.cc), at compile time.
 */
#ifndef VESK_SIGNAL_FAST_SIGNAL_H
#define VESK_SIGNAL_FAST_SIGNAL_H

#include <stdint.h>
#include <string.h>

/* A cell spans 2^CELL_SHIFT values of each channel; the cube has 2^CELL_BITS cells a side. */
enum { CELL_SHIFT = 3, CELL_BITS = 8 - CELL_SHIFT, CELL_SIDE = 1 << CELL_BITS };
enum { CELL_SAFE = 0, CELL_UNSAFE = 1, CELL_MIXED = 2 };

/* Class of each cell, indexed by cell_index(). */
extern uint8_t cell_class[CELL_SIDE * CELL_SIDE * CELL_SIDE];

/* The AVX2 kernel computes the same index with shifts by CELL_BITS and 2 CELL_BITS. */
static inline unsigned cell_index(int r, int g, int b) {
    return ((unsigned)(r >> CELL_SHIFT) * CELL_SIDE + (unsigned)(g >> CELL_SHIFT)) * CELL_SIDE +
           (unsigned)(b >> CELL_SHIFT);
}

/* The three table sums of a pixel in one addition: for each channel, its entries of the first
 * chroma, second chroma and luma tables as 16-bit fields of a 64-bit word, each raised by
 * PACKED_BIAS. Each field of a sum of three words is the plain sum plus 3 PACKED_BIAS, without
 * a carry into the next field, while the plain sum lies within +-PACKED_REACH. The AVX2 test
 * also takes C1, C2 and composite_limit_fixed - Y as signed 16-bit numbers, and their squares
 * (below 2^31) as 32-bit ones. Both hold for every standard: video_signal.cc checks it. */
enum { PACKED_BIAS = 16384, PACKED_REACH = 0xffff - 3 * PACKED_BIAS };
enum { FIELD_C1 = 0, FIELD_C2 = 1, FIELD_Y = 2 };
extern uint64_t packed_sums[3][256];

static inline uint64_t packed_sum(int r, int g, int b) {
    return packed_sums[0][r] + packed_sums[1][g] + packed_sums[2][b];
}

/* One plain sum back from a packed one. */
static inline int32_t packed_field(uint64_t sum, int field) {
    return (int32_t)((sum >> (16 * field)) & 0xffff) - 3 * PACKED_BIAS;
}

/* pow(v / 255, 1 / gamma) for every channel value: the gamma-corrected signal levels, the same
 * values the table build and the saturation correction compute. */
extern double signal_level[256];

/* pow(x, gamma) of the current standard for x in [POW_LOW, 2): a table at the start of each
 * 1/256 of a binade, and the binomial series of (1 + t)^gamma for the rest (t < 2^-8, series
 * to t^5: relative error below 2^-50 for gamma in [1, GAMMA_BOUND]). */
enum { POW_STEPS_LOG2 = 8, POW_BINADES = 10, POW_ENTRIES = POW_BINADES << POW_STEPS_LOG2 };
enum { POW_INDEX_SHIFT = 52 - POW_STEPS_LOG2 };
#define POW_LOW 0.001953125 /* 2^-9 */
typedef struct {
    double value;   /* pow(x0, gamma) at the step's start x0 */
    double inverse; /* 1 / x0 */
} PowStep;
extern PowStep pow_steps[POW_ENTRIES];
extern double pow_series[6];    /* binomial coefficients of gamma, C(gamma, n) */
extern uint64_t pow_first_step; /* the bits of POW_LOW above POW_INDEX_SHIFT */

/* Relative width of the interval in which the plain result is known to lie around an
 * approximation. The approximations are within 2^-45 of it (power series, square root for
 * hypot, one division for two); 2^-36 leaves a factor of 500 over that, and costs a plain
 * correction in about one pixel in 10^8. */
#define CERTIFY_MARGIN 1.4551915228366852e-11 /* 2^-36 */

/* Relative uncertainty of a desaturated base, luma + (d - luma) q, from the error of q (a few
 * ulps), with room to spare. */
#define BASE_MARGIN 5.684341886080802e-14 /* 2^-44 */

/* Every standard's gamma lies in [1, GAMMA_BOUND]. The desaturation certificate bounds how far
 * pow(base, gamma) moves by GAMMA_BOUND times the relative change of the base, and the power
 * series above keeps its accuracy up to it; from 1 up, a base below POW_LOW gives a byte of 0
 * (its power is below POW_LOW, which is below 0.5 / 255). */
#define GAMMA_BOUND 3.0

void build_fast_signal_tables(int standard);

/* 1 when the fast loop's argument holds for the limits last built, else 0. It needs H =
 * composite_limit_fixed - Y of at least 1 for every colour: then the plain test is the test
 * for any limits (pixel_exceeds_limits), the saturation correction's scale factor is positive
 * (its certificate assumes it) and H fits the AVX2 test's 16 bits. A composite limit at or
 * under peak white's luma breaks it (about 100 IRE and below). The chroma limit may be any
 * valid one: the kernels compare with its square and divide by the chroma. */
int fast_loop_holds_for_limits(void);

static inline uint64_t double_bits(double x) {
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static inline double bits_double(uint64_t b) {
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

/* pow(x, gamma) to within 2^-50, or -1 when x is outside [POW_LOW, 2). */
static inline double pow_gamma_approx(double x) {
    /* Below POW_LOW, zero, negative or not a number, the step wraps around past the end. */
    uint64_t step = (double_bits(x) >> POW_INDEX_SHIFT) - pow_first_step;
    if (step >= POW_ENTRIES)
        return -1;
    double x0 = bits_double((step + pow_first_step) << POW_INDEX_SHIFT);
    double t = (x - x0) * pow_steps[step].inverse;
    double s = pow_series[5];
    for (int n = 4; n >= 0; n--)
        s = s * t + pow_series[n];
    return pow_steps[step].value * s;
}

#endif
