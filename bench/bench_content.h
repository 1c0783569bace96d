// Deterministic test images for the benchmarks, written straight into a caller's pixel buffer
// (rows top to bottom, no gaps, 3 or 4 bytes per pixel; alpha, when present, is opaque but in
// the mask, which is meant to be made with 4).
#ifndef VESK_BENCH_BENCH_CONTENT_H
#define VESK_BENCH_BENCH_CONTENT_H

#include <cstddef>
#include <cstdint>

namespace vesk::bench {

enum class Content {
    Photo,           // smooth areas and fine noise; a few per cent of the pixels unsafe
    FewColours,      // every pixel unsafe, in long runs of a handful of colours
    DistinctColours, // every pixel unsafe and different from the one before it
    Gradient,        // smooth synthetic ramps in each channel, no noise
    Tiled,           // one 500 x 500 patch of noise repeated across and down
    Graphics,        // flat panels and lines of small glyphs, as in titles and captions
    Noise,           // every byte random
    Mask             // a pass's new layer over the photo: transparent but for its unsafe pixels
};

const char *content_name(Content c);

// Fills width x height pixels of bpp bytes. The unsafe contents are unsafe for `mode`.
void make_content(Content c, int mode, uint8_t *pixels, size_t width, size_t height, int bpp);

} // namespace vesk::bench

#endif
