// Deterministic test images for the benchmarks, written straight into a caller's pixel buffer
// (rows top to bottom, no gaps, 3 or 4 bytes per pixel; alpha, when present, is opaque).
#ifndef VESK_BENCH_BENCH_CONTENT_H
#define VESK_BENCH_BENCH_CONTENT_H

#include <cstddef>
#include <cstdint>

namespace vesk::bench {

enum class Content {
    Photo,          // smooth areas and fine noise; a few per cent of the pixels unsafe
    FewColours,     // every pixel unsafe, in long runs of a handful of colours
    DistinctColours // every pixel unsafe and different from the one before it
};

const char *content_name(Content c);

// Fills width x height pixels of bpp bytes. The unsafe contents are unsafe for `mode`.
void make_content(Content c, int mode, uint8_t *pixels, size_t width, size_t height, int bpp);

} // namespace vesk::bench

#endif
