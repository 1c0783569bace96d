// Writes one of the benchmark's kinds of content as a PNG, with the host's own writer, for the
// file benchmark (bench/files.sh) to feed to vesk and its peers; or, to an OUTPUT ending in
// .rgb, as one bare rgb24 frame for the raw-frame benchmark (bench/raw.sh).
//
// Usage: make_content_png KIND OUTPUT.png|OUTPUT.rgb [WIDTH HEIGHT]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_content.h"
#include "host/image/image_files.h"
#include "plugin/vesk.h"

int main(int argc, char **argv) {
    using vesk::bench::Content;
    const Content kinds[] = {Content::Photo,    Content::Gradient, Content::Tiled,
                             Content::Graphics, Content::Noise,    Content::DistinctColours,
                             Content::Mask};
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s KIND OUTPUT.png [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const uint32_t width = argc == 5 ? uint32_t(std::atoi(argv[3])) : 6000;
    const uint32_t height = argc == 5 ? uint32_t(std::atoi(argv[4])) : 4000;
    for (Content c : kinds) {
        if (std::string(argv[1]) != vesk::bench::content_name(c))
            continue;
        vesk::host::Raster r;
        r.width = width;
        r.height = height;
        r.channels = c == Content::Mask ? 4 : 3;
        r.pixels.resize(size_t(width) * height * r.channels);
        vesk::bench::make_content(c, STANDARD_NTSC, r.pixels.data(), width, height,
                                  int(r.channels));
        const std::string out = argv[2];
        if (out.size() > 4 && out.compare(out.size() - 4, 4, ".rgb") == 0 && r.channels == 3) {
            std::ofstream file(out, std::ios::binary);
            file.write(reinterpret_cast<const char *>(r.pixels.data()),
                       std::streamsize(r.pixels.size()));
            if (file.flush())
                return 0;
            std::fprintf(stderr, "%s: cannot write it\n", argv[2]);
            return 1;
        }
        std::string error;
        if (vesk::host::save_png(argv[2], r, error))
            return 0;
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "%s: no such kind\n", argv[1]);
    return 2;
}
