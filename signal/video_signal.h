/* Video standards, fixed-point encoding tables and the unsafe-pixel test.
 *
 * build_signal_tables(standard) is the only writer of signal_tab and the four limits; every pass
 * calls it before its first test. pixel_is_unsafe() then needs table look-ups and integer
 * arithmetic only. Table entries are signal contributions in units of 1/SIGNAL_SCALE.
 * All state here is process-wide and has no valid content before the first build. Nothing
 * here knows of hosts or plug-ins: callers pass a standard's index and a correction's code.
 */
#ifndef VESK_SIGNAL_VIDEO_SIGNAL_H
#define VESK_SIGNAL_VIDEO_SIGNAL_H

#include <stdint.h>

typedef struct {
    double pedestal;     /* black level, in units where peak white is 100 */
    double gamma;        /* signal level = pixel level ^ (1 / gamma) */
    double matrix[3][3]; /* rows Y, chroma 1, chroma 2; columns R, G, B */
} VideoStandard;

/* Indices of video_standards. */
enum { VIDEO_NTSC = 0, VIDEO_PAL = 1, STANDARD_COUNT = 2 };
extern const VideoStandard video_standards[STANDARD_COUNT];

#define SIGNAL_SCALE 8192
#define SIGNAL_UNIT 0.0001220703125      /* 1 / SIGNAL_SCALE, exact */
#define CHANNEL_UNIT 0.00392156862745098 /* 1 / 255: 255 * CHANNEL_UNIT is exactly 1 */

/* [component Y, C1, C2][channel R, G, B][channel value] */
extern int32_t signal_tab[3][3][256];
extern double chroma_limit;
extern double composite_limit;
extern int32_t chroma_limit_sq_fixed;
extern int32_t composite_limit_fixed;

/* integer(x): add 0.5 once, truncate toward zero (so -2245.4 gives -2244). */
static inline int32_t signal_integer(double x) {
    return (int32_t)(x + 0.5);
}

/* The fixed limits of the test, in IRE (units where peak white is 100). */
#define COMPOSITE_LIMIT_IRE 110.0
#define CHROMA_LIMIT_IRE 50.0

/* Limits that a caller may choose lie above the standard's pedestal and at most this high.
 * Within it every fixed-point value below fits its integer type and black passes any test. */
#define SIGNAL_LIMIT_MAX_IRE 200.0

/* standard indexes video_standards: VIDEO_NTSC or VIDEO_PAL. Builds the fixed limits. */
void build_signal_tables(int standard);

/* The same tables, with the composite and chroma limits built from the given IRE values the
 * way the fixed limits are built from theirs: with the fixed values, the same bits. */
void build_signal_tables_with_limits(int standard, double composite_ire, double chroma_ire);

/* 1 when both limits lie in (pedestal, SIGNAL_LIMIT_MAX_IRE] for the standard, else 0. */
int signal_limits_valid(int standard, double composite_ire, double chroma_ire);

/* The three table sums for one pixel: luma, first and second chroma component. */
static inline void signal_sums(int r, int g, int b, int32_t *y, int32_t *c1, int32_t *c2) {
    *y = signal_tab[0][0][r] + signal_tab[0][1][g] + signal_tab[0][2][b];
    *c1 = signal_tab[1][0][r] + signal_tab[1][1][g] + signal_tab[1][2][b];
    *c2 = signal_tab[2][0][r] + signal_tab[2][1][g] + signal_tab[2][2][b];
}

/* 1 if the pixel (channels 0..255) is unsafe under the tables last built, else 0.
 * A value equal to a limit is safe. */
static inline int pixel_is_unsafe(int r, int g, int b) {
    int32_t y, c1, c2;
    signal_sums(r, g, b, &y, &c1, &c2);
    int32_t s = c1 * c1 + c2 * c2;
    if (s > chroma_limit_sq_fixed)
        return 1;
    /* Y + sqrt(S) > limit, without the root: Y never reaches the limit, so H > 0. */
    int32_t h = composite_limit_fixed - y;
    return s > h * h;
}

/* The test for any valid limits. A composite limit under the luma of some colours makes
 * H negative there, where the square alone would pass the pixel: such a pixel is over the
 * limit whatever its chroma. Under limits with H > 0 for every colour (the fixed ones
 * among them) it is pixel_is_unsafe. */
static inline int pixel_exceeds_limits(int r, int g, int b) {
    int32_t y, c1, c2;
    signal_sums(r, g, b, &y, &c1, &c2);
    int32_t s = c1 * c1 + c2 * c2;
    if (s > chroma_limit_sq_fixed)
        return 1;
    int32_t h = composite_limit_fixed - y;
    return h < 0 || s > h * h;
}

#endif
