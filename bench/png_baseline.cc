// Decodes a PNG and encodes it again with libpng at its default settings, as the peer that
// vesk's PNG files are measured against: prints the time of each and the size written.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/libpng_defaults.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT.png OUTPUT.png\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    vesk::bench::Image image;
    std::vector<uint8_t> png;
    auto t0 = Clock::now();
    if (!vesk::bench::libpng_read(argv[1], image)) {
        std::fprintf(stderr, "%s: cannot read (8-bit RGB or RGBA PNG)\n", argv[1]);
        return 2;
    }
    auto t1 = Clock::now();
    FILE *file = nullptr;
    if (!vesk::bench::libpng_encode(image, png) || (file = std::fopen(argv[2], "wb")) == nullptr ||
        std::fwrite(png.data(), 1, png.size(), file) != png.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 2;
    }
    auto t2 = Clock::now();
    auto s = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf("decode %.3f s, encode %.3f s, size %zu\n", s(t1 - t0), s(t2 - t1), png.size());
    return 0;
}
