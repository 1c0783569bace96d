/* The three corrections. The grouping of every sum and product below is part of the result:
 * the values are fixed to the last bit, so none of it may be reordered. */
#include "signal/corrections.h"

#include <math.h>

#include "signal/video_signal.h"

typedef struct {
    double fy; /* luma */
    double c;  /* chroma amplitude; never 0 for an unsafe pixel */
    double pr, pg, pb;
} SignalLevels;

static SignalLevels signal_levels(int r, int g, int b) {
    int32_t y, c1, c2;
    signal_sums(r, g, b, &y, &c1, &c2);
    SignalLevels l;
    l.fy = y * SIGNAL_UNIT;
    l.c = hypot(c1 * SIGNAL_UNIT, c2 * SIGNAL_UNIT);
    l.pr = r * CHANNEL_UNIT;
    l.pg = g * CHANNEL_UNIT;
    l.pb = b * CHANNEL_UNIT;
    return l;
}

/* The smaller of two scale factors; the first on equality, where both are the same value. */
static double min_first(double a, double b) {
    return b < a ? b : a;
}

void reduce_luminance(int standard, int r, int g, int b, unsigned char out[3]) {
    SignalLevels l = signal_levels(r, g, b);
    double q = min_first(chroma_limit / l.c, composite_limit / (l.c + l.fy));
    double k = pow(q, video_standards[standard].gamma);
    out[0] = (unsigned char)channel_byte(l.pr * k);
    out[1] = (unsigned char)channel_byte(l.pg * k);
    out[2] = (unsigned char)channel_byte(l.pb * k);
}

/* pow of a negative base is not a number; it only arises when a channel is 0 and q exceeds 1 by
 * rounding, and that channel's result is 0. */
static unsigned char desaturated_byte(double d, double luma, double q, double gamma) {
    double base = luma + (d - luma) * q;
    if (base < 0)
        return 0;
    return (unsigned char)channel_byte(pow(base, gamma));
}

void reduce_saturation(int standard, int r, int g, int b, unsigned char out[3]) {
    const VideoStandard *s = &video_standards[standard];
    const double *m = s->matrix[0];
    SignalLevels l = signal_levels(r, g, b);
    double q = min_first(chroma_limit / l.c, (composite_limit - l.fy) / l.c);
    double e = 1 / s->gamma;
    double dr = pow(l.pr, e), dg = pow(l.pg, e), db = pow(l.pb, e);
    double luma = m[0] * dr + (m[1] * dg + m[2] * db);
    out[0] = desaturated_byte(dr, luma, q, s->gamma);
    out[1] = desaturated_byte(dg, luma, q, s->gamma);
    out[2] = desaturated_byte(db, luma, q, s->gamma);
}

void blacken(unsigned char out[3]) {
    out[0] = out[1] = out[2] = 0;
}
