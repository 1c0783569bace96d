// How far one image's pixels moved from another's, for bench/strict_cost.sh: the pixels whose
// bytes differ, and over their channels the mean and the largest absolute change.
//
// Usage: pixel_change FROM TO   (two images of one size and channel count)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/image/image_files.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FROM TO\n", argv[0]);
        return 2;
    }
    vesk::host::Raster a, b;
    std::vector<std::string> warnings;
    std::string error;
    if (!vesk::host::load_image(argv[1], {}, a, warnings, error) ||
        !vesk::host::load_image(argv[2], {}, b, warnings, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) {
        std::fprintf(stderr, "%s and %s differ in size or channels\n", argv[1], argv[2]);
        return 2;
    }
    const size_t c = a.channels, pixels = size_t(a.width) * a.height;
    uint64_t changed = 0, sum = 0;
    int largest = 0;
    for (size_t i = 0; i < pixels; i++) {
        const uint8_t *p = &a.pixels[i * c], *q = &b.pixels[i * c];
        int d[4] = {}, any = 0;
        for (size_t k = 0; k < c; k++)
            any |= d[k] = std::abs(int(p[k]) - int(q[k]));
        if (any == 0)
            continue;
        changed++;
        for (size_t k = 0; k < c; k++) {
            sum += uint64_t(d[k]);
            largest = d[k] > largest ? d[k] : largest;
        }
    }
    std::printf("%llu %.3f %d\n", (unsigned long long)changed,
                changed != 0 ? double(sum) / double(changed * c) : 0.0, largest);
    return 0;
}
