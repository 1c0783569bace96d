/* The fast pixel loop: the bytes of scan_row, a run of FAST_RUN pixels at a time. In place,
 * the run is copied whole first (safe pixels stay as they are); into a new layer, it is
 * cleared first, so that every byte of the row is written either way. Then its unsafe pixels are
 * found, the ones the cache does not answer are corrected as one batch, and all of them are
 * written. The one-entry cache is kept exactly as scan_row keeps it. */
#include <string.h>

#include "signal/corrections.h"
#include "signal/fast_kernels.h"
#include "signal/fast_signal.h"
#include "signal/scan_row.h"
#include "signal/video_signal.h"

typedef struct {
    uint16_t position[FAST_POSITIONS]; /* of the run's unsafe pixels */
    /* Where each unsafe pixel's replacement comes from: replacement[source + 1], where
     * replacement[0] is the cache entry the run started with (or black) and replacement[e + 1]
     * the batch's entry e: source is the last entry queued before or at the pixel. */
    int16_t source[FAST_RUN];
    uint32_t replacement[FAST_RUN + 1]; /* r | g << 8 | b << 16 */
    CorrectionBatch batch;
} RunWork;

static uint32_t pack_rgb(const unsigned char *p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
}

/* Queues the unsafe pixels that the cache does not answer, in the order scan_row would compute
 * them, and leaves the cache's colour at the last one. */
static void plan_run(ScanState *st, RunWork *w, const unsigned char *src, size_t unsafe) {
    const size_t bpp = (size_t)st->src_bpp;
    CorrectionBatch *b = &w->batch;
    uint32_t cached = pack_rgb(st->cached_src);
    int count = 0;
    for (size_t j = 0; j < unsafe; j++) {
        const unsigned char *p = src + w->position[j] * bpp;
        uint32_t colour = pack_rgb(p);
        if (colour != cached) {
            b->rgb[count] = colour;
            b->sums[count] = packed_sum(p[0], p[1], p[2]);
            cached = colour;
            count++;
        }
        w->source[j] = (int16_t)(count - 1);
    }
    b->count = count;
    for (int ch = 0; ch < 3; ch++)
        st->cached_src[ch] = (unsigned char)(cached >> (8 * ch));
}

/* Certified replacements where the kernel proved them, plain corrections elsewhere. */
static void correct_batch(const ScanState *st, CorrectionBatch *b) {
    int uncertified = st->action == CORRECTION_REDUCE_LUMINANCE
                          ? st->kernels->luminance(b)
                          : st->kernels->saturation(b, st->standard);
    for (int e = 0; uncertified > 0 && e < b->count; e++) {
        if (b->certified[e])
            continue;
        unsigned char out[3];
        int r = b->rgb[e] & 255, g = (b->rgb[e] >> 8) & 255, bl = (b->rgb[e] >> 16) & 255;
        if (st->action == CORRECTION_REDUCE_LUMINANCE)
            reduce_luminance(st->standard, r, g, bl, out);
        else
            reduce_saturation(st->standard, r, g, bl, out);
        b->out[e] = pack_rgb(out);
        uncertified--;
    }
}

/* r', g', b' and alpha as one store where the byte order allows it. */
static void store_rgba(unsigned char *t, uint32_t rgb, unsigned char alpha) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v = (rgb & 0xffffff) | (uint32_t)alpha << 24;
    memcpy(t, &v, 4);
#else
    t[0] = (unsigned char)rgb;
    t[1] = (unsigned char)(rgb >> 8);
    t[2] = (unsigned char)(rgb >> 16);
    t[3] = alpha;
#endif
}

/* Writes r', g', b' and, with 4 bytes a pixel, the source alpha or 255 (opaque). */
static void write_run(const ScanState *st, const RunWork *w, unsigned char *dst,
                      const unsigned char *src, size_t unsafe) {
    const size_t bpp = (size_t)st->src_bpp;
    const uint32_t *replacement = w->replacement + 1;
    if (bpp == 3 && !st->new_layer) {
        for (size_t j = 0; j < unsafe; j++) {
            uint32_t rgb = replacement[w->source[j]];
            unsigned char *t = dst + w->position[j] * 3;
            t[0] = (unsigned char)rgb;
            t[1] = (unsigned char)(rgb >> 8);
            t[2] = (unsigned char)(rgb >> 16);
        }
        return;
    }
    if (bpp == 3) {
        for (size_t j = 0; j < unsafe; j++)
            store_rgba(dst + w->position[j] * 4, replacement[w->source[j]], 255);
        return;
    }
    for (size_t j = 0; j < unsafe; j++)
        store_rgba(dst + w->position[j] * 4, replacement[w->source[j]],
                   src[w->position[j] * 4 + 3]);
}

static void scan_run(ScanState *st, RunWork *w, unsigned char *dst, const unsigned char *src,
                     size_t n) {
    /* Copied a run at a time, the pixels are still in the cache when they are tested; a new
     * layer's run is cleared while it is, so that its block need not be zeroed beforehand. */
    if (!st->new_layer)
        memcpy(dst, src, n * (size_t)st->src_bpp);
    else
        memset(dst, 0, n * 4);
    size_t unsafe = st->kernels->find_unsafe(src, n, st->src_bpp, w->position);
    if (unsafe == 0)
        return;
    if (st->action == CORRECTION_BLACKEN) {
        /* Black for all, and the cache is neither read nor written. */
        w->replacement[0] = 0;
        memset(w->source, 0xff, unsafe * sizeof w->source[0]);
        write_run(st, w, dst, src, unsafe);
        return;
    }
    w->replacement[0] = pack_rgb(st->cached_dst);
    plan_run(st, w, src, unsafe);
    CorrectionBatch *b = &w->batch;
    if (b->count > 0) {
        correct_batch(st, b);
        memcpy(w->replacement + 1, b->out, (size_t)b->count * sizeof b->out[0]);
        /* The cache now holds the run's last computed pixel, as in scan_row. */
        for (int ch = 0; ch < 3; ch++)
            st->cached_dst[ch] = (unsigned char)(b->out[b->count - 1] >> (8 * ch));
    }
    write_run(st, w, dst, src, unsafe);
}

/* How many of the n pixels at src, from the first, have its colour (alpha aside): the byte
 * sequence of pixels of one colour repeats with the pixel's length, so the first byte that
 * differs from the one a pixel earlier ends them. */
static size_t same_colour_run(const unsigned char *src, size_t n, size_t bpp) {
    size_t bytes = (n - 1) * bpp, i = 0;
    if (bpp == 3) {
        while (i + 8 <= bytes) {
            uint64_t a, b;
            memcpy(&a, src + i, 8);
            memcpy(&b, src + 3 + i, 8);
            if (a != b)
                break;
            i += 8;
        }
        while (i < bytes && src[i] == src[i + 3])
            i++;
        return i / 3 + 1;
    }
    for (size_t k = 1; k < n; k++, src += 4)
        if (src[4] != src[0] || src[5] != src[1] || src[6] != src[2])
            return k;
    return n;
}

enum { LONG_RUN = 32 }; /* of one colour, worth treating as one pixel */

/* A stretch of pixels of one colour: tested once and, when unsafe, corrected once, as scan_row
 * would for each of them (only the first can miss the cache), and filled. */
static void scan_one_colour(ScanState *st, unsigned char *dst, const unsigned char *src, size_t n) {
    const size_t bpp = (size_t)st->src_bpp, out_bpp = st->new_layer ? 4 : bpp;
    if (!st->new_layer)
        memcpy(dst, src, n * bpp);
    if (!pixel_is_unsafe(src[0], src[1], src[2])) {
        if (st->new_layer)
            memset(dst, 0, n * 4);
        return;
    }
    unsigned char rgb[3] = {0, 0, 0};
    if (st->action != CORRECTION_BLACKEN) {
        if (pack_rgb(src) != pack_rgb(st->cached_src)) {
            if (st->action == CORRECTION_REDUCE_LUMINANCE)
                reduce_luminance(st->standard, src[0], src[1], src[2], st->cached_dst);
            else
                reduce_saturation(st->standard, src[0], src[1], src[2], st->cached_dst);
            memcpy(st->cached_src, src, 3);
        }
        memcpy(rgb, st->cached_dst, 3);
    }
    for (size_t i = 0; i < n; i++, dst += out_bpp, src += bpp) {
        memcpy(dst, rgb, 3);
        if (bpp == 4)
            dst[3] = src[3];
        else if (st->new_layer)
            dst[3] = 255;
    }
}

size_t scan_row_fast(ScanState *st, unsigned char *dst, const unsigned char *src, size_t width) {
    const size_t bpp = (size_t)st->src_bpp, out_bpp = st->new_layer ? 4 : bpp;
    RunWork w;
    for (size_t i = 0; i < width;) {
        size_t n = width - i < (size_t)FAST_RUN ? width - i : (size_t)FAST_RUN;
        /* Flat areas, a few colours in long runs: the cache's best case, best taken whole. */
        size_t same = same_colour_run(src + i * bpp, n, bpp);
        if (same >= LONG_RUN)
            scan_one_colour(st, dst + i * out_bpp, src + i * bpp, n = same);
        else
            scan_run(st, &w, dst + i * out_bpp, src + i * bpp, n);
        i += n;
    }
    return width * out_bpp;
}
