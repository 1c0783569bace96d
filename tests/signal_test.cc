// Encoding tables, the unsafe-pixel test and the corrections, against known values.
#include <gtest/gtest.h>

#include <array>

#include "signal/corrections.h"
#include "signal/video_signal.h"

namespace {

using Row = std::array<int32_t, 3>;

// The first index picks the sum (0 for y, 1 and 2 for the two chroma sums), the second the colour
// channel, the third its value. A row is thus what red, green and blue each add to one sum.
Row table_row(int component, int v) {
    return {signal_tab[component][0][v], signal_tab[component][1][v], signal_tab[component][2][v]};
}

// Not rounding to nearest for negatives: -2245.4 + 0.5 is -2244.9, which truncates to -2244, where
// nearest would be -2245. Likewise -0.7 becomes -0.2 and then 0.
TEST(SignalTables, IntegerAddsHalfOnceAndTruncatesTowardZero) {
    EXPECT_EQ(signal_integer(-2245.4), -2244);
    EXPECT_EQ(signal_integer(2.5), 3);
    EXPECT_EQ(signal_integer(-0.7), 0);
    EXPECT_EQ(signal_integer(4427.9), 4428);
}

TEST(SignalTables, NtscEntriesAndLimits) {
    build_signal_tables(VIDEO_NTSC);
    EXPECT_EQ(table_row(0, 255), (Row{2449, 4805, 937}));
    EXPECT_EQ(table_row(1, 255), (Row{4882, -2244, -2635}));
    EXPECT_EQ(table_row(2, 255), (Row{1731, -4281, 2550}));
    for (int c = 0; c < 3; c++)
        EXPECT_EQ(table_row(c, 0), (Row{0, 0, 0}));
    // The fixed limits are these at a scale of 8192, put through signal_integer: 50 / 92.5 * 8192
    // is about 4428.1 and gives 4428, 102.5 / 92.5 * 8192 is about 9077.6 and gives 9078. The
    // chroma limit is stored squared.
    EXPECT_DOUBLE_EQ(chroma_limit, 50 / 92.5);
    EXPECT_DOUBLE_EQ(composite_limit, 102.5 / 92.5);
    EXPECT_EQ(chroma_limit_sq_fixed, 19607184); // 4428 squared
    EXPECT_EQ(composite_limit_fixed, 9078);
}

TEST(SignalTables, PalEntriesAndLimits) {
    build_signal_tables(VIDEO_PAL);
    // The y row equals the NTSC one; only the chroma rows and the limits depend on the standard.
    EXPECT_EQ(table_row(0, 255), (Row{2449, 4805, 937}));
    EXPECT_EQ(table_row(1, 255), (Row{-1206, -2367, 3575}));
    EXPECT_EQ(table_row(2, 255), (Row{5037, -4214, -821}));
    for (int c = 0; c < 3; c++)
        EXPECT_EQ(table_row(c, 0), (Row{0, 0, 0}));
    EXPECT_EQ(chroma_limit, 0.5);
    EXPECT_EQ(composite_limit, 1.1);
    EXPECT_EQ(chroma_limit_sq_fixed, 16777216); // 4096 squared
    EXPECT_EQ(composite_limit_fixed, 9011);
}

// Tables and limits are globals shared by all tests, so each test builds its standard first and
// must not depend on what an earlier one left.
TEST(SignalTables, RebuildOverwritesEveryEntry) {
    build_signal_tables(VIDEO_PAL);
    build_signal_tables(VIDEO_NTSC);
    EXPECT_EQ(table_row(1, 255), (Row{4882, -2244, -2635}));
    EXPECT_EQ(composite_limit_fixed, 9078);
}

struct PixelCase {
    int r, g, b;
    int unsafe;
};

TEST(PixelTest, NtscKnownPixels) {
    build_signal_tables(VIDEO_NTSC);
    // Pure red has chroma 4882 squared + 1731 squared = 26830285, above the limit of 19607184, so
    // it is unsafe. Pure blue has 2635 squared + 2550 squared = 13445725, below it, and its y of
    // 937 leaves ample room under the composite limit.
    const PixelCase cases[] = {
        {255, 0, 0, 1},     {0, 255, 0, 1}, {255, 255, 0, 1},   {0, 255, 255, 1},
        {255, 0, 255, 1},   {0, 0, 255, 0}, {255, 255, 255, 0}, {0, 0, 0, 0},
        {128, 128, 128, 0}, {191, 0, 0, 1}, {200, 50, 50, 0},
    };
    for (const PixelCase &c : cases)
        EXPECT_EQ(pixel_is_unsafe(c.r, c.g, c.b), c.unsafe) << c.r << "," << c.g << "," << c.b;
}

TEST(PixelTest, NtscYellowFailsTheCompositeTestOnly) {
    build_signal_tables(VIDEO_NTSC);
    int32_t y, c1, c2;
    // From the rows for 255: y = 2449 + 4805 = 7254, c1 = 4882 - 2244 = 2638, c2 = 1731 - 4281 =
    // -2550.
    signal_sums(255, 255, 0, &y, &c1, &c2);
    int32_t s = c1 * c1 + c2 * c2;
    EXPECT_EQ(s, 13461544);
    EXPECT_EQ(y, 7254);
    EXPECT_LE(s, chroma_limit_sq_fixed);
    // The composite test asks whether y plus the square root of s exceeds 9078. Squaring the
    // remaining room avoids the root: 1824 squared is 3326976, far below s. This form holds only
    // while y does not exceed the limit.
    EXPECT_GT(s, (9078 - 7254) * (9078 - 7254));
    EXPECT_EQ(pixel_is_unsafe(255, 255, 0), 1);
}

TEST(PixelTest, EveryGreyIsSafeInBothStandards) {
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard);
        for (int v = 0; v < 256; v++) {
            int32_t y, c1, c2;
            signal_sums(v, v, v, &y, &c1, &c2);
            // A grey should have no chroma, but each table entry is rounded on its own and the
            // errors add up: at 255 in NTSC, 4882 - 2244 - 2635 leaves 3.
            EXPECT_GE(c1, -1);
            EXPECT_LE(c1, 3);
            EXPECT_GE(c2, -1);
            EXPECT_LE(c2, 3);
            EXPECT_EQ(pixel_is_unsafe(v, v, v), 0) << "standard " << standard << " grey " << v;
        }
    }
}

struct CorrectionCase {
    int standard, action;
    int r, g, b;
    std::array<int, 3> expected;
};

TEST(Corrections, KnownReplacements) {
    // The same red comes out darker in PAL, 132 against 181, as its chroma limit is lower.
    // Reducing saturation may raise a channel: yellow's blue goes from 0 to 43.
    const CorrectionCase cases[] = {
        {VIDEO_NTSC, CORRECTION_REDUCE_LUMINANCE, 255, 0, 0, {181, 0, 0}},
        {VIDEO_NTSC, CORRECTION_REDUCE_SATURATION, 255, 0, 0, {201, 0, 0}},
        {VIDEO_NTSC, CORRECTION_BLACKEN, 255, 0, 0, {0, 0, 0}},
        {VIDEO_PAL, CORRECTION_REDUCE_LUMINANCE, 255, 0, 0, {132, 0, 0}},
        {VIDEO_PAL, CORRECTION_REDUCE_SATURATION, 255, 0, 0, {164, 0, 0}},
        {VIDEO_NTSC, CORRECTION_REDUCE_LUMINANCE, 255, 255, 0, {170, 170, 0}},
        {VIDEO_NTSC, CORRECTION_REDUCE_SATURATION, 255, 255, 0, {224, 224, 43}},
    };
    for (const CorrectionCase &c : cases) {
        build_signal_tables(c.standard);
        // Start values that no case expects, so a channel left unwritten shows up.
        unsigned char out[3] = {1, 2, 3};
        if (c.action == CORRECTION_REDUCE_LUMINANCE)
            reduce_luminance(c.standard, c.r, c.g, c.b, out);
        else if (c.action == CORRECTION_REDUCE_SATURATION)
            reduce_saturation(c.standard, c.r, c.g, c.b, out);
        else
            blacken(out);
        EXPECT_EQ((std::array<int, 3>{out[0], out[1], out[2]}), c.expected)
            << "standard " << c.standard << " action " << c.action << " pixel " << c.r << "," << c.g
            << "," << c.b;
    }
}

// Reducing luminance scales the signal down: no channel may grow, and the hue (the order of the
// channels) must survive up to rounding.
TEST(Corrections, ReduceLuminanceNeverBrightensAChannel) {
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard);
        // Counted so that the test cannot pass by finding nothing to correct. Steps of 5 give 52
        // values a channel, 0 and 255 included, so 140608 pixels are tried.
        long unsafe = 0;
        for (int r = 0; r < 256; r += 5)
            for (int g = 0; g < 256; g += 5)
                for (int b = 0; b < 256; b += 5) {
                    if (!pixel_is_unsafe(r, g, b))
                        continue;
                    unsafe++;
                    unsigned char out[3];
                    reduce_luminance(standard, r, g, b, out);
                    // ASSERT stops at the first bad pixel, where EXPECT could print thousands of
                    // failures.
                    ASSERT_TRUE(out[0] <= r && out[1] <= g && out[2] <= b)
                        << "standard " << standard << " pixel " << r << "," << g << "," << b;
                }
        EXPECT_GT(unsafe, 1000);
    }
}

} // namespace
