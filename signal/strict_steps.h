/* The strict corrections: the plain correction under the limits last built, then, while
 * the result still fails the test for those limits (pixel_exceeds_limits), further steps the
 * same way, each to the next result the correction's own path reaches, until it passes.
 * - Reduce luminance scales all three channels down: each step lowers by one the channel (or
 *   the tied channels) that a common scale factor would round down first. Integer only.
 * - Reduce saturation moves the channels toward the pixel's grey along the plain correction's path
 *   (luma + (level - luma) q with q falling toward 0): each step moves by one the channel
 *   whose next byte that path reaches first. A pixel whose grey itself fails (only under a
 *   composite limit near or under peak white, or a chroma limit of a few hundredths of an
 *   IRE) is then darkened as reduce luminance would darken the grey.
 * - Blacken needs no step: black passes every valid limit.
 * Each result is a function of the source colour and the limits only, and always passes.
 *
 * The *_plain loops are the reference: they test every state along the path, one step at a
 * time. The others give the same bytes, faster where the paths are long (under low limits a
 * pixel can walk hundreds of steps): they pass over a run of states at once only where bounds
 * on the whole run's box show that every state in it fails, so the first state that passes is
 * found wherever it lies, with no need for the test to fail or pass monotonically along the
 * path. */
#ifndef VESK_SIGNAL_STRICT_STEPS_H
#define VESK_SIGNAL_STRICT_STEPS_H

#include <stddef.h>

#include "signal/scan_row.h"

/* out holds a correction of (r, g, b) on entry and its strict result on return. */
void strict_luminance_steps(int r, int g, int b, unsigned char out[3]);
void strict_saturation_steps(int standard, int r, int g, int b, unsigned char out[3]);
void strict_luminance_steps_plain(int r, int g, int b, unsigned char out[3]);
void strict_saturation_steps_plain(int standard, int r, int g, int b, unsigned char out[3]);

/* The plain correction of action (CORRECTION_*), then its strict steps, into out. */
void strict_correction(int standard, int action, int r, int g, int b, unsigned char out[3]);
void strict_correction_plain(int standard, int action, int r, int g, int b, unsigned char out[3]);

/* The row loops of the strict pass, with the layouts and cache of scan_row (the cache keeps
 * the plain correction; the steps follow it). scan_row_strict is the plain loop, with
 * pixel_exceeds_limits for any valid limits. scan_row_strict_fast runs scan_row_fast and then
 * steps what still fails: it gives the same bytes, but only where fast_loop_holds_for_limits()
 * says so. Both return how far dst advanced (bytes). */
size_t scan_row_strict(ScanState *state, unsigned char *dst, const unsigned char *src,
                       size_t width);
size_t scan_row_strict_fast(ScanState *state, unsigned char *dst, const unsigned char *src,
                            size_t width);

#endif
