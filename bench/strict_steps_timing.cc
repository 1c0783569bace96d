// The strict steps over a 512 x 512 RGB buffer, in process, for each standard and action at
// the default limits and at 8/8 IRE (where nearly every colour fails and many walk far along
// their paths): the failing pixels' strict corrections with the plain steps beside the strided
// ones, and the pass's row loop as scan_image picks it for the limits; milliseconds, the best of
// a few. Contents: the photo-like image, all-distinct unsafe colours, and every 64th colour of
// the cube in order.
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

// Runs f once, and again up to repetitions times while a run takes under a second: the best.
template <typename F> double best_ms(int repetitions, F f) {
    double best = 1e300;
    for (int rep = 0; rep < repetitions && (rep == 0 || best < 1000); rep++) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// The pass's row loop, in place, as scan_image runs it for the limits last built.
double pass_ms(int standard, int action, const std::vector<uint8_t> &src, int repetitions) {
    const auto loop = fast_loop_holds_for_limits() ? scan_row_strict_fast : scan_row_strict;
    std::vector<uint8_t> dst(kPixels * 3);
    return best_ms(repetitions, [&] {
        ScanState st;
        scan_state_init(&st, standard, action, 3, 0);
        for (size_t y = 0; y < kSide; y++)
            loop(&st, &dst[y * kSide * 3], &src[y * kSide * 3], kSide);
    });
}

// The strict correction of every failing pixel alone, with the given steps: the plain loops or
// the strided ones.
double corrections_ms(int standard, int action, const std::vector<uint8_t> &src, int repetitions,
                      void (*correct)(int, int, int, int, int, unsigned char *)) {
    std::vector<uint8_t> dst(kPixels * 3);
    return best_ms(repetitions, [&] {
        for (size_t i = 0; i < kPixels; i++) {
            const uint8_t *p = &src[i * 3];
            if (pixel_exceeds_limits(p[0], p[1], p[2]))
                correct(standard, action, p[0], p[1], p[2], &dst[i * 3]);
        }
    });
}

} // namespace

int main(int argc, char **argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const char *standards[] = {"ntsc", "pal"};
    const char *actions[] = {"luminance", "saturation", "blacken"};
    const char *contents[] = {"photo", "all distinct", "cube / 64"};
    const double limits[][2] = {{110, 50}, {8, 8}};
    std::printf("strict pass over %zux%zu pixels, in process, ms (best of up to %d): the failing\n"
                "pixels' strict corrections with the plain steps and with the strided ones, and\n"
                "the pass's row loop (strided steps)\n",
                kSide, kSide, repetitions);
    std::printf("%-5s %-11s %-7s %-13s %10s %10s %10s\n", "std", "action", "limits", "content",
                "plain", "strided", "pass");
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
                for (int c = 0; c < 3; c++) {
                    double plain = corrections_ms(standard, action, src[c], repetitions,
                                                  strict_correction_plain);
                    double strided =
                        corrections_ms(standard, action, src[c], repetitions, strict_correction);
                    std::printf("%-5s %-11s %-7s %-13s %10.1f %10.1f %10.1f\n", standards[standard],
                                actions[action], shown, contents[c], plain, strided,
                                pass_ms(standard, action, src[c], repetitions));
                    std::fflush(stdout);
                }
            }
    }
    return 0;
}
