// The peak amplitudes over every colour, under both standards and several limits: a colour that
// the test passes reads within both limits, one it fails reads over at least one. Over rows, the
// peaks are those of the pixels one by one, alpha 0 pixels unseen, whatever the order or split.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "signal/signal_peaks.h"
#include "signal/video_signal.h"

namespace {

// Checks the peak readings against two references: the pass or fail verdict for every 24-bit
// colour, and a plain loop over random pixels. Each test first builds the signal tables for a
// standard and a pair of limits. Those tables are shared state that the verdict relies on, as it
// is given only a colour, so they must be rebuilt whenever the limits change and before any pixel
// is read.
struct Limits {
    int standard;
    double composite, chroma;
};

// From 0.1, which fails almost any picture, to 200/200, which no colour fails. 7.6 lies just above
// NTSC's pedestal of 7.5.
constexpr Limits kLimits[] = {
    {VIDEO_NTSC, 110, 50},    {VIDEO_PAL, 110, 50},    {VIDEO_NTSC, 100, 40},
    {VIDEO_PAL, 103.7, 33.3}, {VIDEO_NTSC, 7.6, 7.6},  {VIDEO_PAL, 0.1, 0.1},
    {VIDEO_NTSC, 200, 200},   {VIDEO_PAL, 120, 61.25}, {VIDEO_NTSC, 57.3, 12.9},
};

// Expects rows packed without padding, as the stride is width * bpp. With 4 bytes per pixel the
// last is alpha; with 3 every pixel is seen.
SignalPeaks peaks_of(const uint8_t *pixels, size_t width, size_t height, int bpp) {
    SignalPeaks p;
    signal_peaks_init(&p);
    signal_peaks_add_rows(&p, pixels, width, height, width * bpp, bpp);
    return p;
}

TEST(SignalPeaks, EveryColourReadsOverALimitExactlyWhenTheTestFailsIt) {
    for (const Limits &l : kLimits) {
        // Built once before the threads start; they only read the tables, and all are joined
        // before the next limits are built.
        build_signal_tables_with_limits(l.standard, l.composite, l.chroma);
        constexpr unsigned kThreads = 8;
        // One slot per thread, so the counts need no lock; they are summed after the join.
        std::vector<uint64_t> wrong(kThreads), failing(kThreads);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                // Thread t takes colours t, t + 8, t + 16 and so on, so the eight share all
                // 16,777,216 without overlap, 2,097,152 each.
                for (uint32_t c = t; c < (1u << 24); c += kThreads) {
                    // Red is the high byte: 0xFF8000 gives 255, 128, 0.
                    const uint8_t px[3] = {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
                    const SignalPeaks p = peaks_of(px, 1, 1, 3);
                    const bool fails = pixel_exceeds_limits(px[0], px[1], px[2]);
                    // A reading equal to its limit passes; only a larger one counts as over.
                    const bool over =
                        signal_peaks_composite_ire(&p, l.standard, l.composite) > l.composite ||
                        signal_peaks_chroma_ire(&p, l.chroma) > l.chroma;
                    failing[t] += fails;
                    // Two ways to be wrong: the peaks disagree with the verdict, or the count of
                    // pixels over is not 1 for a failing colour and 0 for a passing one.
                    wrong[t] += over != fails || p.over != uint64_t(fails);
                }
            });
        for (std::thread &t : threads)
            t.join();
        uint64_t w = 0, f = 0;
        for (unsigned t = 0; t < kThreads; t++) {
            w += wrong[t];
            f += failing[t];
        }
        EXPECT_EQ(w, 0u) << "standard " << l.standard << " at " << l.composite << "/" << l.chroma;
        // Both sides are looked at: all but the highest limits fail some colours.
        EXPECT_EQ(f > 0, l.composite < 200) << l.standard << " at " << l.composite;
    }
}

TEST(SignalPeaks, RowsGiveTheLargestOfTheirPixelsSkippingAlphaZero) {
    // A fixed seed gives the same pixels on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const Limits &l : kLimits) {
        build_signal_tables_with_limits(l.standard, l.composite, l.chroma);
        // 1261 pixels, of which the loop below hides 421. Random alpha may hide a few more, so the
        // seen pixels are counted rather than worked out.
        const size_t width = 97, height = 13;
        std::vector<uint8_t> rgba(width * height * 4);
        for (uint8_t &b : rgba)
            b = uint8_t(random());
        for (size_t i = 0; i < width * height; i += 3)
            rgba[i * 4 + 3] = 0; // a third unseen, whatever their colour
        int32_t chroma_sq = 0;
        double composite = -1;
        uint64_t over = 0, seen = 0;
        for (size_t i = 0; i < width * height; i++) {
            const uint8_t *p = &rgba[i * 4];
            if (p[3] == 0)
                continue;
            int32_t y, c1, c2;
            signal_sums(p[0], p[1], p[2], &y, &c1, &c2);
            // The composite peak is luma plus the chroma amplitude: y = 10 with c1 = 3 and c2 = 4
            // gives s = 25 and a peak of 15. The two maxima are kept apart, since they may come
            // from different pixels.
            const int32_t s = c1 * c1 + c2 * c2;
            chroma_sq = std::max(chroma_sq, s);
            composite = std::max(composite, y + std::sqrt(double(s)));
            over += pixel_exceeds_limits(p[0], p[1], p[2]);
            seen++;
        }
        const SignalPeaks whole = peaks_of(rgba.data(), width, height, 4);
        EXPECT_EQ(whole.chroma_sq, chroma_sq);
        // Compared exactly, with no tolerance, so the rows must come to the very same double as
        // this loop.
        EXPECT_EQ(whole.composite, composite);
        EXPECT_EQ(whole.over, over);
        EXPECT_EQ(whole.seen, seen);
        // Bands merged, last first, give the same.
        SignalPeaks merged;
        signal_peaks_init(&merged);
        // The test comes before the decrement, so y runs from 12 down to 0 and the unsigned
        // counter is never used after wrapping.
        for (size_t y = height; y-- > 0;) {
            const SignalPeaks band = peaks_of(&rgba[y * width * 4], width, 1, 4);
            signal_peaks_merge(&merged, &band);
        }
        EXPECT_EQ(merged.chroma_sq, whole.chroma_sq);
        EXPECT_EQ(merged.composite, whole.composite);
        EXPECT_EQ(merged.over, whole.over);
        // The same colours as RGB, with a stride wider than a row.
        std::vector<uint8_t> rgb(height * (width * 3 + 5));
        // A row is 97 * 3 + 5 = 296 bytes, so red of pixel 2 in row 1 is at 296 + 6 = 302. The
        // five padding bytes must not be read as pixels.
        for (size_t y = 0; y < height; y++)
            for (size_t x = 0; x < width; x++)
                for (int k = 0; k < 3; k++)
                    rgb[y * (width * 3 + 5) + x * 3 + k] = rgba[(y * width + x) * 4 + k];
        SignalPeaks all;
        signal_peaks_init(&all);
        signal_peaks_add_rows(&all, rgb.data(), width, height, width * 3 + 5, 3);
        // Without alpha nothing is skipped, so all 1261 pixels are seen. The colours hidden before
        // now count as well, which can only raise the composite peak.
        EXPECT_EQ(all.seen, width * height);
        EXPECT_GE(all.composite, whole.composite);
    }
}

TEST(SignalPeaks, NothingSeenReadsBlackAndWhiteReadsOneHundred) {
    for (const Limits &l : kLimits) {
        build_signal_tables_with_limits(l.standard, l.composite, l.chroma);
        const double pedestal = video_standards[l.standard].pedestal;
        // Pure red, which would raise both peaks if its alpha of 0 were not respected.
        const uint8_t unseen[4] = {255, 0, 0, 0};
        const SignalPeaks none = peaks_of(unseen, 1, 1, 4);
        // With nothing seen the composite reads the black level, which is the standard's pedestal
        // and not always 0.
        EXPECT_EQ(signal_peaks_composite_ire(&none, l.standard, l.composite), pedestal);
        EXPECT_EQ(signal_peaks_chroma_ire(&none, l.chroma), 0);
        if (l.composite < 50)
            continue; // a low limit's fixed-point value is too coarse to read white by
        const uint8_t white[3] = {255, 255, 255};
        const SignalPeaks w = peaks_of(white, 1, 1, 3);
        EXPECT_NEAR(signal_peaks_composite_ire(&w, l.standard, l.composite), 100, 0.1);
        EXPECT_NEAR(signal_peaks_chroma_ire(&w, l.chroma), 0, 0.1);
    }
}

} // namespace
