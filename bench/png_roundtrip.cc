// Decodes a PNG and encodes it again with the host's own image-file code, printing the time of
// each: the floor under any end-to-end run of the vesk command on that file.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/image/image_files.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT.png OUTPUT.png\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    vesk::host::Raster image;
    std::vector<std::string> warnings;
    std::string error;
    auto t0 = Clock::now();
    if (!vesk::host::load_png(argv[1], {}, image, warnings, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    auto t1 = Clock::now();
    if (!vesk::host::save_png(argv[2], image, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    auto t2 = Clock::now();
    auto s = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf("%ux%u, %u channels: decode %.3f s, encode %.3f s, both %.3f s\n", image.width,
                image.height, image.channels, s(t1 - t0), s(t2 - t1), s(t2 - t0));
    return 0;
}
