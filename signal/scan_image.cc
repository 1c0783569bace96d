/* The image pass: set-up, scan, end. One rectangle read and one rectangle write move the
 * whole drawable; the row loops (scan_row.h) know nothing of the host. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "signal/scan_image.h"

#include "hostlib/pages.h"
#include "plugin/vesk.h"
#include "signal/corrections.h"
#include "signal/fast_signal.h"
#include "signal/scan_row.h"
#include "signal/strict_steps.h"
#include "signal/video_signal.h"

/* The run's settings index the signal library's tables as they are. */
static_assert((int)STANDARD_NTSC == VIDEO_NTSC && (int)STANDARD_PAL == VIDEO_PAL &&
                  (int)N_STANDARDS == STANDARD_COUNT,
              "standard codes");
static_assert((int)ACTION_REDUCE_LUMINANCE == CORRECTION_REDUCE_LUMINANCE &&
                  (int)ACTION_REDUCE_SATURATION == CORRECTION_REDUCE_SATURATION &&
                  (int)ACTION_BLACKEN == CORRECTION_BLACKEN,
              "action codes");

/* w * h * bpp, or 0 when it does not fit in a size_t. */
static size_t buffer_size(size_t w, size_t h, size_t bpp) {
    if (w == 0 || h == 0)
        return 0;
    if (w > SIZE_MAX / h || w * h > SIZE_MAX / bpp)
        return 0;
    return w * h * bpp;
}

/* A fresh destination's pages fault in one at a time as the loop writes (and as the rectangle
 * write reads), which costs more than the loop itself; one call populates them for a fraction
 * of that. Pages already there (a block the allocator hands back from an earlier pass of a
 * kept process) are left as they are. Without the call (older kernels) they fault in as before. */
static void populate_buffer(void *p, size_t size) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t start = ((uintptr_t)p + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)p + size) & ~(page - 1);
    if (end > start && !vesk_pages_present(start, end, page))
        madvise((void *)start, end - start, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)size;
#endif
}

/* The new layer on top of the image, its record in *ld; -1 when the host would not make it,
 * or made it of another shape than dst holds. */
static int32_t add_mask_layer(const ScanArgs *args, const char *name, unsigned w, unsigned h,
                              GDrawable **ld) {
    int32_t layer = gimp_layer_new(args->image, name, w, h, RGBA_IMAGE, 100.0, NORMAL_MODE);
    if (layer == -1)
        return -1;
    *ld = gimp_drawable_get(layer);
    if ((*ld)->width != w || (*ld)->height != h || (*ld)->bpp != 4)
        return -1;
    gimp_drawable_fill(layer, TRANS_IMAGE_FILL);
    gimp_image_add_layer(args->image, layer, 0);
    return layer;
}

/* Where the pass writes: the drawable itself (through its shadow) or a new layer. */
typedef struct {
    GDrawable *drawable;
    int32_t layer; /* -1 in place */
} PassTarget;

/* The row loop of the pass: the fast one wherever its argument holds for the limits. */
typedef size_t (*RowLoop)(ScanState *, unsigned char *, const unsigned char *, size_t);

static RowLoop row_loop(const PassOptions *options) {
    if (!options->strict)
        return scan_row_fast;
    return fast_loop_holds_for_limits() ? scan_row_strict_fast : scan_row_strict;
}

/* Set-up, scan and the write, over buffers already allocated; 0, or -1 as soon as the host
 * refuses a call, before anything more is written. */
static int scan_into(const ScanArgs *args, const PassOptions *options, GDrawable *d,
                     unsigned char *src, unsigned char *dst, size_t dst_size, PassTarget *target) {
    const unsigned w = d->width, h = d->height, bpp = d->bpp;
    const unsigned refusals = gimp_refused_calls();
    target->drawable = d;
    target->layer = -1;
    if (args->new_layerp) {
        target->layer = add_mask_layer(args, options->layer_name, w, h, &target->drawable);
        if (target->layer == -1 || gimp_refused_calls() != refusals)
            return -1;
    }

    GPixelRgn src_rgn, dst_rgn;
    gimp_pixel_rgn_init(&src_rgn, d, 0, 0, (int)w, (int)h, 0, 0);
    if (args->new_layerp)
        gimp_pixel_rgn_init(&dst_rgn, target->drawable, 0, 0, (int)w, (int)h, 0, 0);
    else
        gimp_pixel_rgn_init(&dst_rgn, d, 0, 0, (int)w, (int)h, 1, 1);
    gimp_pixel_rgn_get_rect(&src_rgn, src, 0, 0, (int)w, (int)h);
    if (gimp_refused_calls() != refusals)
        return -1;
    populate_buffer(dst, dst_size);
    build_signal_tables_with_limits(args->mode, options->composite_ire, options->chroma_ire);
    const RowLoop loop = row_loop(options);
    gimp_progress_init(options->progress);

    ScanState state;
    scan_state_init(&state, args->mode, args->action, (int)bpp, args->new_layerp != 0);
    /* Below ten rows the interval would be 0: report every row instead. */
    unsigned interval = h / 10 ? h / 10 : 1;
    const unsigned char *s = src;
    unsigned char *t = dst;
    for (unsigned y = 0; y < h; y++) {
        if (y % interval == 0)
            gimp_progress_update((double)y / h);
        t += loop(&state, t, s, w);
        s += (size_t)w * bpp;
    }

    gimp_pixel_rgn_set_rect(&dst_rgn, dst, 0, 0, (int)w, (int)h);
    return gimp_refused_calls() == refusals ? 0 : -1;
}

int scan_image(const ScanArgs *args) {
    if (!scan_args_valid(args))
        return -1;
    char name[MASK_LAYER_NAME_SIZE];
    mask_layer_name(args, name);
    const PassOptions plain = {name, "Vesk", COMPOSITE_LIMIT_IRE, CHROMA_LIMIT_IRE, 0};
    return scan_image_with(args, &plain);
}

int scan_image_with(const ScanArgs *args, const PassOptions *options) {
    if (!scan_args_valid(args) ||
        !signal_limits_valid(args->mode, options->composite_ire, options->chroma_ire))
        return -1;
    /* A drawable the host will not describe reads as 0 x 0, which is refused below. */
    GDrawable *d = gimp_drawable_get(args->drawable);
    const unsigned w = d->width, h = d->height, bpp = d->bpp;
    if (bpp != 3 && bpp != 4)
        return -1;

    /* Allocate before anything reaches the host, so a refusal leaves the image as it was. */
    size_t src_size = buffer_size(w, h, bpp);
    size_t dst_size = buffer_size(w, h, 4);
    if (src_size == 0 || dst_size == 0)
        return -1;
    /* Both start a page: the host library can then map the drawable into src instead of
     * copying it, and dst keeps src's offset within a page, without which the loop's stores
     * alias its next loads (their addresses agree in the low 12 bits) and stall them. */
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    unsigned char *src = NULL;
    if (posix_memalign((void **)&src, page, src_size) != 0)
        src = NULL;
    /* In place every loop writes every byte of the result, and so does the fast loop into a
     * new layer; only the strict loops leave a new layer's safe pixels for the block's zeros.
     * Zeroing a block that the allocator hands back from an earlier pass costs as much as a
     * third of the loop. */
    const size_t out_size = args->new_layerp ? dst_size : src_size;
    unsigned char *dst_block = args->new_layerp && options->strict
                                   ? (unsigned char *)calloc(out_size + page, 1)
                                   : (unsigned char *)malloc(out_size + page);
    const unsigned refusals = gimp_refused_calls();
    PassTarget target = {d, -1};
    int written = -1;
    if (src != NULL && dst_block != NULL) {
        unsigned char *dst = dst_block + (page - (uintptr_t)dst_block % page) % page;
        written = scan_into(args, options, d, src, dst, out_size, &target);
    }
    free(src);
    free(dst_block);
    if (written != 0)
        return -1;

    gimp_drawable_flush(target.drawable);
    if (target.layer == -1)
        gimp_drawable_merge_shadow(d->id, 1);
    gimp_drawable_update(target.layer == -1 ? d->id : target.layer, 0, 0, w, h);
    gimp_displays_flush();
    return gimp_refused_calls() == refusals ? 0 : -1;
}
