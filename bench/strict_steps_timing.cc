// The strict pass's row loop over a 512 x 512 RGB buffer, in process, for each standard and
// action at the default limits and at 8/8 IRE (where nearly every colour fails and many walk
// far along their paths): milliseconds a pass, the best of a few. The loop is the one that
// scan_image picks for the limits. Contents: the photo-like image, all-distinct unsafe colours,
// and every 64th colour of the cube in order.
//
// Usage: strict_steps_timing [REPETITIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_content.h"
#include "signal/corrections.h"
#include "signal/fast_signal.h"
#include "signal/scan_row.h"
#include "signal/strict_steps.h"
#include "signal/video_signal.h"

namespace {

constexpr size_t kSide = 512, kPixels = kSide * kSide;

std::vector<uint8_t> content(int which, int standard) {
    std::vector<uint8_t> b(kPixels * 3);
    if (which == 2) {
        for (size_t i = 0; i < kPixels; i++) {
            const uint32_t c = uint32_t(i) * 64;
            b[i * 3] = uint8_t(c >> 16);
            b[i * 3 + 1] = uint8_t(c >> 8);
            b[i * 3 + 2] = uint8_t(c);
        }
        return b;
    }
    using vesk::bench::Content;
    vesk::bench::make_content(which == 0 ? Content::Photo : Content::DistinctColours, standard,
                              b.data(), kSide, kSide, 3);
    return b;
}

double pass_ms(int standard, int action, const std::vector<uint8_t> &src, int repetitions) {
    const auto loop = fast_loop_holds_for_limits() ? scan_row_strict_fast : scan_row_strict;
    std::vector<uint8_t> dst(kPixels * 3);
    double best = 1e300;
    for (int rep = 0; rep < repetitions; rep++) {
        std::copy(src.begin(), src.end(), dst.begin());
        ScanState st;
        scan_state_init(&st, standard, action, 3, 0);
        const auto start = std::chrono::steady_clock::now();
        for (size_t y = 0; y < kSide; y++)
            loop(&st, &dst[y * kSide * 3], &src[y * kSide * 3], kSide);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const char *standards[] = {"ntsc", "pal"};
    const char *actions[] = {"luminance", "saturation", "blacken"};
    const char *contents[] = {"photo", "all distinct", "cube / 64"};
    const double limits[][2] = {{110, 50}, {8, 8}};
    std::printf("strict pass over %zux%zu pixels, in process, ms (best of %d)\n", kSide, kSide,
                repetitions);
    std::printf("%-5s %-11s %-8s", "std", "action", "limits");
    for (const char *c : contents)
        std::printf(" %13s", c);
    std::printf("\n");
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        std::vector<uint8_t> src[3];
        for (int c = 0; c < 3; c++)
            src[c] = content(c, standard);
        for (int action :
             {CORRECTION_REDUCE_LUMINANCE, CORRECTION_REDUCE_SATURATION, CORRECTION_BLACKEN})
            for (const auto &l : limits) {
                build_signal_tables_with_limits(standard, l[0], l[1]);
                char shown[32];
                std::snprintf(shown, sizeof shown, "%g/%g", l[0], l[1]);
                std::printf("%-5s %-11s %-8s", standards[standard], actions[action], shown);
                for (int c = 0; c < 3; c++)
                    std::printf(" %13.1f", pass_ms(standard, action, src[c], repetitions));
                std::printf("\n");
            }
    }
    return 0;
}
