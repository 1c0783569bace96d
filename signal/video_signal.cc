/* The two video standards and the tables built from them. */
#include "signal/video_signal.h"

#include <math.h>

#include "signal/fast_signal.h"

const VideoStandard video_standards[STANDARD_COUNT] = {
    /* NTSC: Y, I, Q */
    {7.5, 2.2, {{0.2989, 0.5866, 0.1144}, {0.5959, -0.2741, -0.3218}, {0.2113, -0.5227, 0.3113}}},
    /* PAL: Y, U, V */
    {0.0, 2.8, {{0.2989, 0.5866, 0.1144}, {-0.1473, -0.2891, 0.4364}, {0.6149, -0.5145, -0.1004}}},
};

int32_t signal_tab[3][3][256];
double chroma_limit;
double composite_limit;
int32_t chroma_limit_sq_fixed;
int32_t composite_limit_fixed;

void build_signal_tables(int standard) {
    const VideoStandard *s = &video_standards[standard];
    double e = 1.0 / s->gamma;

    for (int v = 0; v < 256; v++) {
        double x = pow(v * CHANNEL_UNIT, e);
        double f = x * SIGNAL_SCALE;
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 3; k++)
                signal_tab[c][k][v] = signal_integer(f * s->matrix[c][k]);
    }

    chroma_limit = 50 / (100 - s->pedestal);
    composite_limit = (110 - s->pedestal) / (100 - s->pedestal);
    int32_t cf = signal_integer(SIGNAL_SCALE * chroma_limit);
    chroma_limit_sq_fixed = cf * cf;
    composite_limit_fixed = signal_integer(SIGNAL_SCALE * composite_limit);

    /* The fast pixel loop's tables derive from these and must always match them. */
    build_fast_signal_tables(standard);
}
