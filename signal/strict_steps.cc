/* The strict steps after the plain corrections, and the row loops that apply them. */
#include "signal/strict_steps.h"

#include <math.h>
#include <string.h>

#include "signal/corrections.h"
#include "signal/video_signal.h"

/* Channel i rounds down before channel j as a common scale s of the source falls when its
 * threshold (2 n_i - 1) / (2 c_i), where c_i s = n_i - 1/2, is the higher one: compared as
 * cross products, exactly. A byte above 0 from a source channel of 0 goes first. */
static int rounds_down_before(const int n[3], const int c[3], int i, int j) {
    if (c[i] == 0 || c[j] == 0)
        return c[i] == 0 && c[j] != 0;
    return (long)(2 * n[i] - 1) * c[j] > (long)(2 * n[j] - 1) * c[i];
}

void strict_luminance_steps(int r, int g, int b, unsigned char out[3]) {
    const int c[3] = {r, g, b};
    int n[3] = {out[0], out[1], out[2]};
    /* Every step lowers at least one channel, and black passes: at most 765 steps. */
    while (pixel_exceeds_limits(n[0], n[1], n[2])) {
        int first = -1;
        for (int i = 0; i < 3; i++)
            if (n[i] > 0 && (first == -1 || rounds_down_before(n, c, i, first)))
                first = i;
        if (first == -1)
            break; /* black, which fails only limits that signal_limits_valid refuses */
        int lowered[3] = {0, 0, 0};
        for (int i = 0; i < 3; i++)
            lowered[i] = n[i] > 0 && !rounds_down_before(n, c, first, i);
        for (int i = 0; i < 3; i++)
            n[i] -= lowered[i];
    }
    for (int i = 0; i < 3; i++)
        out[i] = (unsigned char)n[i];
}

/* How far along the path toward the grey (q from its start toward 0) a channel at byte n
 * moves one byte nearer grey: the q at which luma + (d - luma) q reaches the level between
 * the two bytes, by its distance from 0. A channel whose level is the luma has no path; it
 * is moved first. */
static double step_reach(int n, int grey, double d, double luma, double e) {
    if (d == luma)
        return HUGE_VAL;
    double between = n > grey ? n - 0.5 : n + 0.5;
    double level = pow(between * CHANNEL_UNIT, e);
    return fabs((level - luma) / (d - luma));
}

void strict_saturation_steps(int standard, int r, int g, int b, unsigned char out[3]) {
    if (!pixel_exceeds_limits(out[0], out[1], out[2]))
        return;
    const VideoStandard *s = &video_standards[standard];
    const double *m = s->matrix[0];
    /* The levels and luma of the plain correction, in its grouping. */
    double e = 1 / s->gamma;
    const double d[3] = {pow(r * CHANNEL_UNIT, e), pow(g * CHANNEL_UNIT, e),
                         pow(b * CHANNEL_UNIT, e)};
    double luma = m[0] * d[0] + (m[1] * d[1] + m[2] * d[2]);
    int grey = channel_byte(pow(luma, s->gamma));
    int n[3] = {out[0], out[1], out[2]};
    while (pixel_exceeds_limits(n[0], n[1], n[2]) &&
           !(n[0] == grey && n[1] == grey && n[2] == grey)) {
        double reach[3];
        double furthest = -1;
        for (int i = 0; i < 3; i++) {
            reach[i] = n[i] == grey ? -1 : step_reach(n[i], grey, d[i], luma, e);
            furthest = reach[i] > furthest ? reach[i] : furthest;
        }
        for (int i = 0; i < 3; i++)
            if (n[i] != grey && reach[i] == furthest)
                n[i] += n[i] > grey ? -1 : 1;
    }
    for (int i = 0; i < 3; i++)
        out[i] = (unsigned char)n[i];
    /* Past the grey, desaturation can do no more. */
    strict_luminance_steps(grey, grey, grey, out);
}

void strict_correction(int standard, int action, int r, int g, int b, unsigned char out[3]) {
    if (action == CORRECTION_BLACKEN) {
        blacken(out);
    } else if (action == CORRECTION_REDUCE_LUMINANCE) {
        reduce_luminance(standard, r, g, b, out);
        strict_luminance_steps(r, g, b, out);
    } else {
        reduce_saturation(standard, r, g, b, out);
        strict_saturation_steps(standard, r, g, b, out);
    }
}

static void strict_steps(const ScanState *st, const unsigned char *src, unsigned char *t) {
    if (st->action == CORRECTION_REDUCE_LUMINANCE)
        strict_luminance_steps(src[0], src[1], src[2], t);
    else if (st->action == CORRECTION_REDUCE_SATURATION)
        strict_saturation_steps(st->standard, src[0], src[1], src[2], t);
}

size_t scan_row_strict(ScanState *st, unsigned char *dst, const unsigned char *src, size_t width) {
    const size_t bpp = (size_t)st->src_bpp;
    unsigned char *t = dst;
    const unsigned char *s = src;
    for (size_t i = 0; i < width; i++) {
        int r = s[0], g = s[1], b = s[2];
        if (!pixel_exceeds_limits(r, g, b)) {
            if (st->new_layer) {
                t += 4;
            } else {
                memcpy(t, s, bpp);
                t += bpp;
            }
            s += bpp;
            continue;
        }
        scan_correct(st, r, g, b, t);
        strict_steps(st, s, t);
        t += 3;
        s += 3;
        if (bpp == 4) {
            *t++ = *s++;
        } else if (st->new_layer) {
            *t++ = 255;
        }
    }
    return (size_t)(t - dst);
}

/* After the fast loop, a pixel of dst fails only where the plain correction left it
 * failing: safe source pixels were copied (in place) or left black (new layer). */
size_t scan_row_strict_fast(ScanState *st, unsigned char *dst, const unsigned char *src,
                            size_t width) {
    size_t advanced = scan_row_fast(st, dst, src, width);
    if (st->action == CORRECTION_BLACKEN)
        return advanced;
    const size_t bpp = (size_t)st->src_bpp, out_bpp = st->new_layer ? 4 : bpp;
    unsigned char *t = dst;
    const unsigned char *s = src;
    for (size_t i = 0; i < width; i++, t += out_bpp, s += bpp)
        if (pixel_is_unsafe(t[0], t[1], t[2]))
            strict_steps(st, s, t);
    return advanced;
}
