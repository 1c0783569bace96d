// The fast pixel loop against the plain one: the same bytes and the same cache, over every
// colour in both standards for every action, and over images that work the cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "signal/fast_kernels.h"
#include "signal/fast_signal.h"
#include "signal/scan_row.h"
#include "signal/video_signal.h"

namespace {

struct Kernels {
    const char *name;
    const FastKernels *kernels;
};

// Kernels that certify nothing, so that every correction takes the plain fallback.
int certify_nothing(CorrectionBatch *b) {
    for (int i = 0; i < b->count; i++)
        b->certified[i] = 0;
    return b->count;
}
int certify_nothing_saturation(CorrectionBatch *b, int) {
    return certify_nothing(b);
}

const FastKernels fallback_kernels = {portable_kernels.find_unsafe, certify_nothing,
                                      certify_nothing_saturation};

std::vector<Kernels> kernel_sets() {
    std::vector<Kernels> sets = {{"portable", &portable_kernels}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        sets.push_back({"avx2", &avx2_kernels});
#endif
    return sets;
}

struct Layout {
    int bpp;
    bool new_layer;
};

// Runs the plain and the fast loop over the same rows, each with its own state; returns a
// description of the first difference, or "" when there is none.
std::string compare_rows(const std::vector<uint8_t> &src, size_t width, Layout layout, int standard,
                         int action, const FastKernels *kernels) {
    const size_t rows = src.size() / (width * size_t(layout.bpp));
    const size_t out_bpp = layout.new_layer ? 4 : size_t(layout.bpp);
    ScanState plain, fast;
    scan_state_init(&plain, standard, action, layout.bpp, layout.new_layer);
    scan_state_init(&fast, standard, action, layout.bpp, layout.new_layer);
    fast.kernels = kernels;
    std::vector<uint8_t> want(width * out_bpp), got(width * out_bpp);
    for (size_t y = 0; y < rows; y++) {
        const uint8_t *row = src.data() + y * width * size_t(layout.bpp);
        std::fill(want.begin(), want.end(), 0);
        std::fill(got.begin(), got.end(), 0);
        size_t a = scan_row(&plain, want.data(), row, width);
        size_t b = scan_row_fast(&fast, got.data(), row, width);
        if (a != b)
            return "row " + std::to_string(y) + ": advanced " + std::to_string(b) + " bytes, not " +
                   std::to_string(a);
        for (size_t i = 0; i < want.size(); i++)
            if (want[i] != got[i]) {
                const uint8_t *p = row + i / out_bpp * size_t(layout.bpp);
                return "row " + std::to_string(y) + " pixel " + std::to_string(i / out_bpp) + " (" +
                       std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                       std::to_string(p[2]) + ") byte " + std::to_string(i % out_bpp) + ": " +
                       std::to_string(got[i]) + ", not " + std::to_string(want[i]);
            }
        if (std::memcmp(plain.cached_src, fast.cached_src, 3) != 0 ||
            std::memcmp(plain.cached_dst, fast.cached_dst, 3) != 0)
            return "row " + std::to_string(y) + ": the cache differs";
    }
    return "";
}

// Every colour once, as RGB rows of an odd width, so that runs and rows end anywhere.
std::vector<uint8_t> all_colours(uint32_t first, uint32_t count) {
    std::vector<uint8_t> px(size_t(count) * 3);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t c = first + i;
        px[i * 3] = uint8_t(c >> 16);
        px[i * 3 + 1] = uint8_t(c >> 8);
        px[i * 3 + 2] = uint8_t(c);
    }
    return px;
}

TEST(FastScan, EveryColourInBothStandardsForEveryAction) {
    constexpr size_t kWidth = 4093;
    constexpr uint32_t kColours = 1u << 24, kSlices = 8;
    constexpr uint32_t kSlice = kColours / kSlices;
    std::vector<Kernels> sets = kernel_sets();
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard); // shared by all threads below, which only read it
        std::vector<std::string> failures(kSlices);
        std::vector<std::thread> threads;
        for (uint32_t slice = 0; slice < kSlices; slice++)
            threads.emplace_back([&, slice] {
                // The slice, cut to whole rows; the last one takes the remainder.
                uint32_t first = slice * kSlice;
                uint32_t count = slice + 1 == kSlices ? kColours - first : kSlice;
                std::vector<uint8_t> src = all_colours(first, count);
                size_t whole = src.size() / (kWidth * 3) * (kWidth * 3);
                std::vector<uint8_t> body(src.begin(), src.begin() + long(whole));
                std::vector<uint8_t> tail(src.begin() + long(whole), src.end());
                for (int action : {0, 1, 2})
                    for (const Kernels &k : sets) {
                        std::string f =
                            compare_rows(body, kWidth, {3, true}, standard, action, k.kernels);
                        if (f.empty() && !tail.empty())
                            f = compare_rows(tail, tail.size() / 3, {3, true}, standard, action,
                                             k.kernels);
                        if (!f.empty() && failures[slice].empty())
                            failures[slice] = std::string(k.name) + " action " +
                                              std::to_string(action) + ": " + f;
                    }
            });
        for (std::thread &t : threads)
            t.join();
        for (const std::string &f : failures)
            EXPECT_EQ(f, "") << "standard " << standard;
    }
}

// Rows built from a few colours, safe and unsafe, in runs and alternations that cross the
// kernel's runs and the rows, so that the cache is hit, missed and carried over.
std::vector<uint8_t> cache_pattern(size_t width, size_t rows, int bpp) {
    static const uint8_t colours[][3] = {{255, 0, 0},  {0, 255, 255}, {255, 255, 0},
                                         {10, 20, 30}, {191, 0, 0},   {128, 128, 128}};
    std::vector<uint8_t> px;
    uint32_t seed = 5;
    for (size_t i = 0; i < width * rows; i++) {
        size_t x = i % width, y = i / width;
        int c;
        if (y % 4 == 0)
            c = int(x / 37 % 3); // runs of 37 of three unsafe colours
        else if (y % 4 == 1)
            c = x % 2 == 0 ? 0 : int(x / 2 % 6); // alternation through safe colours
        else if (y % 4 == 2)
            c = int((x + y) / 300 % 6); // long runs, safe and unsafe, shorter than the rows
        else {
            seed = seed * 1103515245u + 12345u;
            c = int(seed >> 16) % 6; // scattered
        }
        px.insert(px.end(), colours[c], colours[c] + 3);
        if (bpp == 4)
            px.push_back(uint8_t(x * 7));
    }
    return px;
}

TEST(FastScan, RepeatedAndAlternatingColoursInEveryLayout) {
    std::vector<Kernels> sets = kernel_sets();
    sets.push_back({"fallback", &fallback_kernels});
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard);
        for (Layout layout : {Layout{3, false}, Layout{3, true}, Layout{4, false}, Layout{4, true}})
            for (size_t width : {size_t(1), size_t(9), size_t(700), size_t(2500)}) {
                std::vector<uint8_t> src = cache_pattern(width, 12, layout.bpp);
                for (int action : {0, 1, 2})
                    for (const Kernels &k : sets)
                        EXPECT_EQ(compare_rows(src, width, layout, standard, action, k.kernels), "")
                            << k.name << " standard " << standard << " action " << action << " bpp "
                            << layout.bpp << (layout.new_layer ? " new layer" : " in place")
                            << " width " << width;
            }
    }
}

// The certificates assume the approximate power within 2^-45 of pow: far inside their margin.
TEST(FastScan, PowerApproximationIsFarInsideTheMargin) {
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard);
        double gamma = video_standards[standard].gamma, worst = 0;
        for (int i = 0; i < 200000; i++) {
            double x = POW_LOW * std::pow(2.0 / POW_LOW, i / 200000.0);
            worst = std::max(worst, std::fabs(pow_gamma_approx(x) / std::pow(x, gamma) - 1));
        }
        EXPECT_LT(worst, std::ldexp(1.0, -45)) << "standard " << standard;
        EXPECT_EQ(pow_gamma_approx(POW_LOW / 2), -1);
        EXPECT_EQ(pow_gamma_approx(2.0), -1);
        EXPECT_EQ(pow_gamma_approx(-0.5), -1);
    }
}

} // namespace
