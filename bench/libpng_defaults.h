// libpng as an application that changes none of its settings would use it: the baseline that
// the host's PNG files are measured against. 8-bit RGB and RGBA only; no error recovery beyond
// returning false.
#ifndef VESK_BENCH_LIBPNG_DEFAULTS_H
#define VESK_BENCH_LIBPNG_DEFAULTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::bench {

struct Image {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels; // rows top to bottom, no gaps
};

bool libpng_read(const std::string &path, Image &out);

// Appends the PNG of `image`, at libpng's default compression and filters, to `out`.
bool libpng_encode(const Image &image, std::vector<uint8_t> &out);

} // namespace vesk::bench

#endif
