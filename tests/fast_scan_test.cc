// The fast pixel loop against the plain one: the same bytes and the same cache, over every
// colour in every layout, both standards and every action, and over images that work the cache.
// Then each fast kernel against its plain reference, on random input at every length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "signal/corrections.h"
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

const Layout kLayouts[] = {{3, false}, {3, true}, {4, false}, {4, true}};

std::string layout_name(Layout layout) {
    return "bpp " + std::to_string(layout.bpp) + (layout.new_layer ? " new layer" : " in place");
}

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
        // The fast loop writes every byte, a new layer's safe pixels too (zero): it gets a
        // destination that holds something else.
        std::fill(want.begin(), want.end(), 0);
        std::fill(got.begin(), got.end(), 0xa5);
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

// Every colour once, as rows of an odd width, so that runs and rows end anywhere; with 4 bytes
// a pixel, an alpha that varies from pixel to pixel.
std::vector<uint8_t> all_colours(uint32_t first, uint32_t count, int bpp) {
    std::vector<uint8_t> px(size_t(count) * size_t(bpp));
    uint8_t *p = px.data();
    for (uint32_t i = 0; i < count; i++, p += bpp) {
        uint32_t c = first + i;
        p[0] = uint8_t(c >> 16);
        p[1] = uint8_t(c >> 8);
        p[2] = uint8_t(c);
        if (bpp == 4)
            p[3] = uint8_t(i * 7);
    }
    return px;
}

TEST(FastScan, EveryColourInEveryLayoutBothStandardsAndEveryAction) {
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
                for (Layout layout : kLayouts) {
                    const size_t bpp = size_t(layout.bpp);
                    std::vector<uint8_t> src = all_colours(first, count, layout.bpp);
                    size_t whole = src.size() / (kWidth * bpp) * (kWidth * bpp);
                    std::vector<uint8_t> body(src.begin(), src.begin() + long(whole));
                    std::vector<uint8_t> tail(src.begin() + long(whole), src.end());
                    for (int action : {CORRECTION_REDUCE_LUMINANCE, CORRECTION_REDUCE_SATURATION,
                                       CORRECTION_BLACKEN})
                        for (const Kernels &k : sets) {
                            std::string f =
                                compare_rows(body, kWidth, layout, standard, action, k.kernels);
                            if (f.empty() && !tail.empty())
                                f = compare_rows(tail, tail.size() / bpp, layout, standard, action,
                                                 k.kernels);
                            if (!f.empty() && failures[slice].empty())
                                failures[slice] = std::string(k.name) + " " + layout_name(layout) +
                                                  " action " + std::to_string(action) + ": " + f;
                        }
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
        for (Layout layout : kLayouts)
            for (size_t width : {size_t(1), size_t(9), size_t(700), size_t(2500)}) {
                std::vector<uint8_t> src = cache_pattern(width, 12, layout.bpp);
                for (int action : {0, 1, 2})
                    for (const Kernels &k : sets)
                        EXPECT_EQ(compare_rows(src, width, layout, standard, action, k.kernels), "")
                            << k.name << " standard " << standard << " action " << action << " "
                            << layout_name(layout) << " width " << width;
            }
    }
}

// A kept process builds the tables run after run, with the same standard and limits or others:
// whatever was built before, the fast loop then gives the plain bytes of the tables just built.
// The first two builds differ only in their limits, which change the cells but no table entry.
TEST(FastScan, TablesBuiltAfterOthersGiveThePlainBytes) {
    const struct {
        int standard;
        double composite, chroma;
    } builds[] = {{VIDEO_NTSC, 110, 50}, {VIDEO_NTSC, 120, 40}, {VIDEO_NTSC, 120, 40},
                  {VIDEO_PAL, 110, 50},  {VIDEO_PAL, 110, 50},  {VIDEO_NTSC, 110, 50},
                  {VIDEO_PAL, 130, 30},  {VIDEO_NTSC, 110, 50}};
    // Colours spread over the whole cube, so that every kind of cell has some.
    std::vector<uint8_t> src;
    for (uint32_t c = 0; c < 1u << 24; c += 419)
        src.insert(src.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    for (const auto &b : builds) {
        build_signal_tables_with_limits(b.standard, b.composite, b.chroma);
        ASSERT_TRUE(fast_loop_holds_for_limits());
        for (const Kernels &k : kernel_sets())
            for (int action : {0, 1})
                EXPECT_EQ(compare_rows(src, 401, {3, true}, b.standard, action, k.kernels), "")
                    << k.name << " standard " << b.standard << " limits " << b.composite << ", "
                    << b.chroma << " action " << action;
    }
    build_signal_tables(VIDEO_NTSC);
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

// ---- each kernel against its plain reference, checkasm-style -----------------------------------

// Pixels of bpp bytes, half of them any colour and half dim ones (mostly safe), so that runs of
// safe, unsafe and doubtful cells mix.
std::vector<uint8_t> random_pixels(std::mt19937 &rng, size_t n, int bpp) {
    std::vector<uint8_t> px(n * size_t(bpp));
    for (size_t i = 0; i < n; i++) {
        uint32_t bits = rng();
        uint8_t mask = bits & 1 ? 0xff : 0x7f;
        for (int ch = 0; ch < bpp; ch++)
            px[i * size_t(bpp) + size_t(ch)] = uint8_t(bits >> (8 * ch + 1)) & mask;
    }
    return px;
}

// Pixels in stretches of 1 to 40 from one kind of cell each: safe, unsafe, or in doubt, where
// the cells decide nothing. A kernel that changes its way after pixels in doubt is then taken
// through every change, into safe and unsafe stretches alike.
std::vector<uint8_t> stretched_pixels(std::mt19937 &rng, size_t n, int bpp) {
    std::vector<uint8_t> px(n * size_t(bpp));
    size_t left = 0;
    int kind = CELL_SAFE;
    for (size_t i = 0; i < n; i++) {
        if (left == 0) {
            left = 1 + rng() % 40;
            kind = int(rng() % 3);
        }
        left--;
        uint8_t *p = &px[i * size_t(bpp)];
        do {
            for (int ch = 0; ch < bpp; ch++)
                p[ch] = uint8_t(rng());
        } while (cell_class[cell_index(p[0], p[1], p[2])] != kind);
    }
    return px;
}

TEST(FastKernels, FindUnsafeGivesThePlainTestsPositionsAtEveryLength) {
    constexpr uint16_t kGuard = 0xbeef;
    std::mt19937 rng(11);
    for (const Kernels &k : kernel_sets())
        for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
            build_signal_tables(standard);
            for (int bpp : {3, 4})
                for (bool stretched : {false, true})
                    for (size_t n = 0; n <= FAST_RUN; n++) {
                        SCOPED_TRACE(std::string(k.name) + " standard " + std::to_string(standard) +
                                     " bpp " + std::to_string(bpp) + " length " +
                                     std::to_string(n) + (stretched ? " in stretches" : ""));
                        // Exactly n pixels, so that the sanitizers see any read past them.
                        std::vector<uint8_t> src =
                            stretched ? stretched_pixels(rng, n, bpp) : random_pixels(rng, n, bpp);
                        std::vector<uint16_t> want;
                        for (size_t i = 0; i < n; i++) {
                            const uint8_t *p = src.data() + i * size_t(bpp);
                            if (pixel_is_unsafe(p[0], p[1], p[2]))
                                want.push_back(uint16_t(i));
                        }
                        std::vector<uint16_t> position(FAST_POSITIONS + 8, kGuard);
                        size_t count = k.kernels->find_unsafe(src.data(), n, bpp, position.data());
                        ASSERT_EQ(count, want.size());
                        ASSERT_TRUE(std::equal(want.begin(), want.end(), position.begin()));
                        for (size_t i = FAST_POSITIONS; i < position.size(); i++)
                            ASSERT_EQ(position[i], kGuard) << "written past FAST_POSITIONS";
                    }
        }
}

uint32_t packed_colour(const unsigned char rgb[3]) {
    return rgb[0] | uint32_t(rgb[1]) << 8 | uint32_t(rgb[2]) << 16;
}

// Unsafe colours, each with its plain replacement by reduce luminance and reduce saturation.
struct UnsafeColour {
    unsigned char rgb[3];
    uint32_t luminance, saturation;
};

std::vector<UnsafeColour> unsafe_colours(std::mt19937 &rng, int standard, size_t count) {
    std::vector<UnsafeColour> colours;
    while (colours.size() < count) {
        UnsafeColour c;
        uint32_t bits = rng();
        for (int ch = 0; ch < 3; ch++)
            c.rgb[ch] = uint8_t(bits >> (8 * ch));
        if (!pixel_is_unsafe(c.rgb[0], c.rgb[1], c.rgb[2]))
            continue;
        unsigned char out[3];
        reduce_luminance(standard, c.rgb[0], c.rgb[1], c.rgb[2], out);
        c.luminance = packed_colour(out);
        reduce_saturation(standard, c.rgb[0], c.rgb[1], c.rgb[2], out);
        c.saturation = packed_colour(out);
        colours.push_back(c);
    }
    return colours;
}

// A kernel may leave a pixel to the plain correction, but what it certifies must be the plain
// result, and it must say how many it left. It must also certify nearly all: a kernel that
// certifies nothing would be exact and useless.
TEST(FastKernels, CertifiedCorrectionsAreThePlainOnesAtEveryLength) {
    std::mt19937 rng(12);
    static CorrectionBatch batch;
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard);
        const std::vector<UnsafeColour> pool = unsafe_colours(rng, standard, 8192);
        for (const Kernels &k : kernel_sets())
            for (int action : {CORRECTION_REDUCE_LUMINANCE, CORRECTION_REDUCE_SATURATION}) {
                long total = 0, left = 0;
                for (int count = 0; count <= FAST_RUN; count++) {
                    SCOPED_TRACE(std::string(k.name) + " standard " + std::to_string(standard) +
                                 " action " + std::to_string(action) + " count " +
                                 std::to_string(count));
                    std::vector<const UnsafeColour *> picked;
                    batch.count = count;
                    for (int i = 0; i < count; i++) {
                        const UnsafeColour *c = &pool[rng() % pool.size()];
                        picked.push_back(c);
                        batch.rgb[i] = packed_colour(c->rgb);
                        batch.sums[i] = packed_sum(c->rgb[0], c->rgb[1], c->rgb[2]);
                    }
                    int uncertified = action == CORRECTION_REDUCE_LUMINANCE
                                          ? k.kernels->luminance(&batch)
                                          : k.kernels->saturation(&batch, standard);
                    int missing = 0;
                    for (int i = 0; i < count; i++) {
                        if (!batch.certified[i]) {
                            missing++;
                            continue;
                        }
                        uint32_t want = action == CORRECTION_REDUCE_LUMINANCE
                                            ? picked[size_t(i)]->luminance
                                            : picked[size_t(i)]->saturation;
                        ASSERT_EQ(batch.out[i], want) << "entry " << i;
                    }
                    ASSERT_EQ(uncertified, missing);
                    total += count;
                    left += missing;
                }
                EXPECT_LT(left * 1000, total)
                    << k.name << " standard " << standard << " action " << action << ": " << left
                    << " of " << total << " left to the plain correction";
            }
    }
}

} // namespace
