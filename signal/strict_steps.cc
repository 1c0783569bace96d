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

/* Inlined where it is used, with the walk below, so that a walker's state stays in registers:
 * most walks are a step or two, and must cost no more than the plain loop's. */
#define STEP_INLINE inline __attribute__((always_inline))

/* One step of reduce luminance's path from the source c; 0 at black, which has none. */
static STEP_INLINE int luminance_step(const int c[3], int n[3]) {
    int first = -1;
    for (int i = 0; i < 3; i++)
        if (n[i] > 0 && (first == -1 || rounds_down_before(n, c, i, first)))
            first = i;
    if (first == -1)
        return 0;
    int lowered[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++)
        lowered[i] = n[i] > 0 && !rounds_down_before(n, c, first, i);
    for (int i = 0; i < 3; i++)
        n[i] -= lowered[i];
    return 1;
}

void strict_luminance_steps_plain(int r, int g, int b, unsigned char out[3]) {
    const int c[3] = {r, g, b};
    int n[3] = {out[0], out[1], out[2]};
    /* Every step lowers at least one channel, and black passes: at most 765 steps. */
    while (pixel_exceeds_limits(n[0], n[1], n[2]))
        if (!luminance_step(c, n))
            break; /* black, which fails only limits that signal_limits_valid refuses */
    for (int i = 0; i < 3; i++)
        out[i] = (unsigned char)n[i];
}

/* How far along the path toward the grey (q from its start toward 0) a channel moves one byte
 * nearer grey, given the level between its byte and the next: the q at which
 * luma + (d - luma) q reaches that level, by its distance from 0. A channel whose level is the
 * luma has no path; it is moved first. */
static double step_reach(double between_level, double d, double luma) {
    if (d == luma)
        return HUGE_VAL;
    return fabs((between_level - luma) / (d - luma));
}

/* The level between byte n and the next byte toward grey, as the plain loop computes it. */
static double between_level(int n, int grey, double e) {
    double between = n > grey ? n - 0.5 : n + 0.5;
    return pow(between * CHANNEL_UNIT, e);
}

/* What both saturation loops share: the plain correction's levels, luma and grey. */
typedef struct {
    double e, luma;
    double d[3];
    int grey;
} SaturationPath;

/* From the levels of the source's channels, d[i] = pow(byte * CHANNEL_UNIT, 1 / gamma). */
static SaturationPath saturation_path_of(int standard, const double d[3]) {
    const VideoStandard *s = &video_standards[standard];
    const double *m = s->matrix[0];
    SaturationPath p;
    /* The luma of the plain correction, in its grouping. */
    p.e = 1 / s->gamma;
    for (int i = 0; i < 3; i++)
        p.d[i] = d[i];
    p.luma = m[0] * p.d[0] + (m[1] * p.d[1] + m[2] * p.d[2]);
    p.grey = channel_byte(pow(p.luma, s->gamma));
    return p;
}

static SaturationPath saturation_path(int standard, int r, int g, int b) {
    const double e = 1 / video_standards[standard].gamma;
    const double d[3] = {pow(r * CHANNEL_UNIT, e), pow(g * CHANNEL_UNIT, e),
                         pow(b * CHANNEL_UNIT, e)};
    return saturation_path_of(standard, d);
}

/* One step of reduce saturation's path given each channel's reach (-1 at the grey): the
 * channels of the furthest reach move one byte toward the grey. Returns which moved, as bits. */
static int saturation_step(int grey, const double reach[3], int n[3]) {
    double furthest = -1;
    for (int i = 0; i < 3; i++)
        furthest = reach[i] > furthest ? reach[i] : furthest;
    int moved = 0;
    for (int i = 0; i < 3; i++)
        if (n[i] != grey && reach[i] == furthest) {
            n[i] += n[i] > grey ? -1 : 1;
            moved |= 1 << i;
        }
    return moved;
}

void strict_saturation_steps_plain(int standard, int r, int g, int b, unsigned char out[3]) {
    if (!pixel_exceeds_limits(out[0], out[1], out[2]))
        return;
    const SaturationPath p = saturation_path(standard, r, g, b);
    int n[3] = {out[0], out[1], out[2]};
    while (pixel_exceeds_limits(n[0], n[1], n[2]) &&
           !(n[0] == p.grey && n[1] == p.grey && n[2] == p.grey)) {
        double reach[3];
        for (int i = 0; i < 3; i++)
            reach[i] =
                n[i] == p.grey ? -1 : step_reach(between_level(n[i], p.grey, p.e), p.d[i], p.luma);
        saturation_step(p.grey, reach, n);
    }
    for (int i = 0; i < 3; i++)
        out[i] = (unsigned char)n[i];
    /* Past the grey, desaturation can do no more. */
    strict_luminance_steps_plain(p.grey, p.grey, p.grey, out);
}

/* The plain correction of action, then the given steps. */
static void correct_then_step(int standard, int action, int r, int g, int b, unsigned char out[3],
                              void (*luminance_steps)(int, int, int, unsigned char *),
                              void (*saturation_steps)(int, int, int, int, unsigned char *)) {
    if (action == CORRECTION_BLACKEN) {
        blacken(out);
    } else if (action == CORRECTION_REDUCE_LUMINANCE) {
        reduce_luminance(standard, r, g, b, out);
        luminance_steps(r, g, b, out);
    } else {
        reduce_saturation(standard, r, g, b, out);
        saturation_steps(standard, r, g, b, out);
    }
}

void strict_correction_plain(int standard, int action, int r, int g, int b, unsigned char out[3]) {
    correct_then_step(standard, action, r, g, b, out, strict_luminance_steps_plain,
                      strict_saturation_steps_plain);
}

/* 1 when every pixel whose channels lie within lo[i] .. hi[i] exceeds the limits. Each table
 * is monotone in its channel (a level grows with the byte, and each entry is a fixed
 * coefficient times it, rounded), so each sum is bounded by the corners: the luma from below,
 * each chroma component within the bounds of its terms and so its square from below. A pixel
 * in the box whose H = limit - Y is negative fails; any other has 0 <= H <= limit - Y(lo), and
 * fails when the least chroma square exceeds either limit's square. For lo = hi it is
 * pixel_exceeds_limits exactly. */
static int box_exceeds_limits(const int lo[3], const int hi[3]) {
    int32_t y = signal_tab[0][0][lo[0]] + signal_tab[0][1][lo[1]] + signal_tab[0][2][lo[2]];
    int64_t h = (int64_t)composite_limit_fixed - y;
    if (h < 0)
        return 1;
    int64_t s = 0;
    for (int k = 1; k < 3; k++) {
        int32_t least = 0, most = 0;
        for (int i = 0; i < 3; i++) {
            int32_t a = signal_tab[k][i][lo[i]], z = signal_tab[k][i][hi[i]];
            least += a < z ? a : z;
            most += a < z ? z : a;
        }
        int32_t nearest = least > 0 ? least : most < 0 ? most : 0;
        s += (int64_t)nearest * nearest;
    }
    return s > chroma_limit_sq_fixed || s > h * h;
}

/* The box of two states of one path: along every path here each channel moves one way only,
 * so every state between them lies in it. */
static int states_exceed_limits(const unsigned char a[3], const unsigned char z[3]) {
    int lo[3], hi[3];
    for (int i = 0; i < 3; i++) {
        lo[i] = a[i] < z[i] ? a[i] : z[i];
        hi[i] = a[i] < z[i] ? z[i] : a[i];
    }
    return box_exceeds_limits(lo, hi);
}

/* The first of states[first .. last] that passes, or -1: halves are passed over whole where
 * their box fails, and each state left is tested alone. */
static int first_passing_state(const unsigned char (*states)[3], int first, int last) {
    if (first == last)
        return pixel_exceeds_limits(states[first][0], states[first][1], states[first][2]) ? -1
                                                                                          : first;
    if (states_exceed_limits(states[first], states[last]))
        return -1;
    int middle = first + (last - first) / 2;
    int found = first_passing_state(states, first, middle);
    return found != -1 ? found : first_passing_state(states, middle + 1, last);
}

/* The longest run of states taken at once, and how many steps go singly before runs do. */
enum { LONGEST_STRIDE = 256, SINGLE_STEPS = 8 };

/* Moves the walker to the first state of its path, from its current one on, that passes the
 * limits, or to the path's end when none does: the state that stepping one at a time and
 * testing each gives. It passes over states only where their box fails: the rest of the path
 * at once where the walker knows its end and that box fails, else runs of states, the run
 * doubling in length each time; a run whose box does not fail is searched by halves.
 * A walker W has n[3] (its state), step() (0 at the path's end, where it stays), set(state),
 * set_end() and end_box(lo, hi), which gives the box from the state to the path's end, or 0
 * where that box cannot fail. */
template <typename W> static STEP_INLINE void walk_to_first_passing(W &w) {
    unsigned char states[LONGEST_STRIDE][3];
    int stride = 2, taken = 0;
    for (;;) {
        if (!pixel_exceeds_limits(w.n[0], w.n[1], w.n[2]))
            return;
        int lo[3], hi[3];
        if (w.end_box(lo, hi) && box_exceeds_limits(lo, hi)) {
            w.set_end();
            return;
        }
        /* Most walks are a few steps long: those go one at a time, as the plain loop does. */
        if (taken < SINGLE_STEPS) {
            if (!w.step())
                return;
            taken++;
            continue;
        }
        int count = 0;
        while (count < stride && w.step()) {
            for (int i = 0; i < 3; i++)
                states[count][i] = (unsigned char)w.n[i];
            count++;
        }
        if (count == 0)
            return;
        int found = first_passing_state(states, 0, count - 1);
        if (found != -1) {
            w.set(states[found]);
            return;
        }
        stride = stride < LONGEST_STRIDE ? 2 * stride : stride;
    }
}

/* Reduce luminance's path runs down to black, which passes every valid limit: the rest of the
 * path's box holds black and cannot fail. */
struct LuminanceWalker {
    int c[3], n[3];
    int step() { return luminance_step(c, n); }
    void set(const unsigned char state[3]) {
        for (int i = 0; i < 3; i++)
            n[i] = state[i];
    }
    void set_end() {}
    static int end_box(int *, int *) { return 0; }
};

void strict_luminance_steps(int r, int g, int b, unsigned char out[3]) {
    LuminanceWalker w = {{r, g, b}, {out[0], out[1], out[2]}};
    walk_to_first_passing(w);
    for (int i = 0; i < 3; i++)
        out[i] = (unsigned char)w.n[i];
}

/* Reduce luminance of a grey from itself: its three channels tie at every step, so the k-th
 * state is grey - k in each and needs no walk. The first k whose grey passes, or black: ranges
 * of k are passed over where their box fails, searched by halves where it does not. */
static int first_passing_darker_grey(int lightest, int darkest) {
    if (lightest == darkest)
        return pixel_exceeds_limits(lightest, lightest, lightest) ? -1 : lightest;
    const int lo[3] = {darkest, darkest, darkest}, hi[3] = {lightest, lightest, lightest};
    if (box_exceeds_limits(lo, hi))
        return -1;
    int middle = darkest + (lightest - darkest + 1) / 2;
    int found = first_passing_darker_grey(lightest, middle);
    return found != -1 ? found : first_passing_darker_grey(middle - 1, darkest);
}

/* The luma of a grey never falls as it lightens (each table is monotone), so the greys whose
 * luma alone is over the composite limit, which fail, are the lightest ones: passed over by
 * halving. */
static int grey_luma_over(int v) {
    return signal_tab[0][0][v] + signal_tab[0][1][v] + signal_tab[0][2][v] > composite_limit_fixed;
}

static void strict_grey_steps(int grey, unsigned char out[3]) {
    int lightest = grey;
    if (grey_luma_over(grey)) {
        /* The darkest grey over it lies in (under, over]. */
        int under = -1, over = grey;
        while (over - under > 1) {
            int middle = under + (over - under) / 2;
            if (grey_luma_over(middle))
                over = middle;
            else
                under = middle;
        }
        lightest = under;
    }
    int found = lightest < 0 ? -1 : first_passing_darker_grey(lightest, 0);
    out[0] = out[1] = out[2] = (unsigned char)(found == -1 ? 0 : found);
}

/* The levels that the saturation path takes, for each standard, computed as the plain loop
 * computes them, so the same bits: at[n] of byte n itself, below[n] between n and n - 1 (a
 * channel above its grey), above[n] between n and n + 1; below[0] and above[255] are unused. */
typedef struct {
    double at[256], below[256], above[256];
} ChannelLevels;

static const ChannelLevels *channel_levels(int standard) {
    static const struct Tables {
        ChannelLevels of[STANDARD_COUNT];
        Tables() {
            for (int s = 0; s < STANDARD_COUNT; s++) {
                const double e = 1 / video_standards[s].gamma;
                for (int n = 0; n < 256; n++) {
                    of[s].at[n] = pow(n * CHANNEL_UNIT, e);
                    of[s].below[n] = n > 0 ? between_level(n, n - 1, e) : 0;
                    of[s].above[n] = n < 255 ? between_level(n, n + 1, e) : 0;
                }
            }
        }
    } tables;
    return &tables.of[standard];
}

/* Reduce saturation's path runs to the grey, each channel only toward it. A channel's reach
 * depends on its byte alone, so it is kept, and found again only for the channels that move. */
struct SaturationWalker {
    SaturationPath p;
    const ChannelLevels *levels;
    int n[3];
    double reach[3];

    void find_reach(int i) {
        if (n[i] == p.grey)
            reach[i] = -1;
        else
            reach[i] = step_reach(n[i] > p.grey ? levels->below[n[i]] : levels->above[n[i]], p.d[i],
                                  p.luma);
    }
    int step() {
        int moved = saturation_step(p.grey, reach, n);
        for (int i = 0; i < 3; i++)
            if (moved & 1 << i)
                find_reach(i);
        return moved;
    }
    void set(const unsigned char state[3]) {
        for (int i = 0; i < 3; i++) {
            n[i] = state[i];
            find_reach(i);
        }
    }
    void set_end() {
        const unsigned char grey[3] = {(unsigned char)p.grey, (unsigned char)p.grey,
                                       (unsigned char)p.grey};
        set(grey);
    }
    int end_box(int lo[3], int hi[3]) const {
        for (int i = 0; i < 3; i++) {
            lo[i] = n[i] < p.grey ? n[i] : p.grey;
            hi[i] = n[i] < p.grey ? p.grey : n[i];
        }
        return 1;
    }
};

void strict_saturation_steps(int standard, int r, int g, int b, unsigned char out[3]) {
    if (!pixel_exceeds_limits(out[0], out[1], out[2]))
        return;
    SaturationWalker w;
    w.levels = channel_levels(standard);
    const double d[3] = {w.levels->at[r], w.levels->at[g], w.levels->at[b]};
    w.p = saturation_path_of(standard, d);
    w.set(out);
    walk_to_first_passing(w);
    for (int i = 0; i < 3; i++)
        out[i] = (unsigned char)w.n[i];
    /* Past the grey, desaturation can do no more. */
    if (pixel_exceeds_limits(out[0], out[1], out[2]))
        strict_grey_steps(w.p.grey, out);
}

void strict_correction(int standard, int action, int r, int g, int b, unsigned char out[3]) {
    correct_then_step(standard, action, r, g, b, out, strict_luminance_steps,
                      strict_saturation_steps);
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
