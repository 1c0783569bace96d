// The strict corrections and the chosen limits, over every colour: the default limits are the
// fixed limits' test bit for bit; a lower limit never passes a colour that a higher one fails;
// after a strict correction every colour passes, and a colour that the plain correction
// already makes pass keeps it. The strict fast and plain row loops agree where the fast one is
// used, and the strided steps give the plain loops' bytes. Prints what the strict steps cost
// beyond the plain correction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin-strict/vesk_strict_procedure.h"
#include "signal/corrections.h"
#include "signal/fast_signal.h"
#include "signal/scan_row.h"
#include "signal/strict_steps.h"
#include "signal/video_signal.h"

namespace {

// All 24-bit colours, 16,777,216 of them, each packed in an integer with red in the top byte.
constexpr uint32_t kColours = 1u << 24;
// Must divide kColours evenly, as each_slice rounds the slice size down and a remainder would
// never be visited. With 8 threads a slice is 2,097,152 colours.
constexpr unsigned kThreads = 8;

// Runs body(first, count, slice) over the colours first .. first + count - 1 of each of
// kThreads slices at once; the tables are shared and only read.
void each_slice(const std::function<void(uint32_t, uint32_t, unsigned)> &body) {
    std::vector<std::thread> threads;
    const uint32_t slice = kColours / kThreads;
    // The slice number is captured by value because the loop goes on changing s while the threads
    // start. The body is captured by reference, which holds because all threads are joined before
    // the function returns.
    for (unsigned s = 0; s < kThreads; s++)
        threads.emplace_back([&, s] { body(s * slice, slice, s); });
    // Only after the join are the results complete and the shared tables free to be built again
    // for the next case.
    for (std::thread &t : threads)
        t.join();
}

// Needs no mask, since colours stay below 1 << 24; green and blue must mask off the channels above
// them. 0x0a141e gives 10, 20 and 30.
int red(uint32_t c) {
    return int(c >> 16);
}
int green(uint32_t c) {
    return int(c >> 8) & 255;
}
int blue(uint32_t c) {
    return int(c) & 255;
}

// Every colour's verdict under the tables last built.
std::vector<uint8_t> verdicts(int (*test)(int, int, int)) {
    // Bytes and not bool: threads may write neighbouring bytes at the same time, while
    // std::vector<bool> packs several verdicts into one byte and the writes would collide.
    std::vector<uint8_t> v(kColours);
    each_slice([&](uint32_t first, uint32_t count, unsigned) {
        for (uint32_t c = first; c < first + count; c++)
            v[c] = uint8_t(test(red(c), green(c), blue(c)));
    });
    return v;
}

int plain_test(int r, int g, int b) {
    return pixel_is_unsafe(r, g, b);
}
int limits_test(int r, int g, int b) {
    return pixel_exceeds_limits(r, g, b);
}

TEST(StrictLimits, DefaultLimitsBuildThePlainTablesAndTest) {
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard);
        // Everything the first build produced is copied here, because the second build writes over
        // the same globals.
        static int32_t tab[3][3][256];
        std::memcpy(tab, signal_tab, sizeof tab);
        const double chroma = chroma_limit, composite = composite_limit;
        const int32_t chroma_sq = chroma_limit_sq_fixed, composite_fixed = composite_limit_fixed;
        std::vector<uint8_t> plain = verdicts(plain_test);

        // From here the globals come from the build with explicit limits, and the copies above are
        // the reference.
        build_signal_tables_with_limits(standard, STRICT_DEFAULT_COMPOSITE_IRE,
                                        STRICT_DEFAULT_CHROMA_IRE);
        EXPECT_EQ(std::memcmp(tab, signal_tab, sizeof tab), 0);
        // The doubles are compared as bytes, which is stricter than ==: it would also tell 0.0
        // from -0.0.
        EXPECT_EQ(std::memcmp(&chroma, &chroma_limit, sizeof chroma), 0);
        EXPECT_EQ(std::memcmp(&composite, &composite_limit, sizeof composite), 0);
        EXPECT_EQ(chroma_sq, chroma_limit_sq_fixed);
        EXPECT_EQ(composite_fixed, composite_limit_fixed);
        // Both the tables and the test function differ between the two sides: plain_test ran on
        // the plain tables, limits_test runs on those built from limits.
        EXPECT_TRUE(verdicts(limits_test) == plain) << "standard " << standard;
    }
}

TEST(StrictLimits, AcceptedRangeInTheLibraryAndTheContract) {
    struct Case {
        int standard;
        double composite, chroma;
        int valid;
    };
    // The range is open at the pedestal and closed at 200: 7.5 fails and 7.51 passes for NTSC, 200
    // passes and 200.01 fails. The PAL pedestal is 0, so even 0.01 is accepted there. NaN,
    // infinity and a standard of 2 must be refused too.
    const Case cases[] = {
        {VIDEO_NTSC, 110, 50, 1},    {VIDEO_PAL, 110, 50, 1},       {VIDEO_NTSC, 7.5, 50, 0},
        {VIDEO_NTSC, 7.51, 50, 1}, // at and just above the pedestal
        {VIDEO_NTSC, 110, 7.5, 0},   {VIDEO_NTSC, 110, 7.6, 1},     {VIDEO_PAL, 0, 50, 0},
        {VIDEO_PAL, 0.01, 0.01, 1},  {VIDEO_PAL, 110, -1, 0},       {VIDEO_NTSC, 200, 200, 1},
        {VIDEO_NTSC, 200.01, 50, 0}, {VIDEO_PAL, 110, 250, 0},      {VIDEO_NTSC, NAN, 50, 0},
        {VIDEO_PAL, 110, NAN, 0},    {VIDEO_NTSC, INFINITY, 50, 0}, {2, 110, 50, 0}, // no standard
    };
    for (const Case &c : cases) {
        // The library and the plug-in's contract each have their own check, and both must give the
        // same answer, or one side would accept limits that the other refuses.
        EXPECT_EQ(signal_limits_valid(c.standard, c.composite, c.chroma), c.valid)
            << c.standard << " " << c.composite << " " << c.chroma;
        EXPECT_EQ(strict_limits_valid(c.standard, c.composite, c.chroma), c.valid)
            << c.standard << " " << c.composite << " " << c.chroma;
    }
    for (int standard : {VIDEO_NTSC, VIDEO_PAL})
        EXPECT_EQ(strict_pedestal_ire(standard), video_standards[standard].pedestal);
}

// From the loosest limit down to the strictest accepted, each kind with the other at its
// default: every colour that fails one limit fails every lower one.
TEST(StrictLimits, LoweringALimitNeverPassesAColourThatFailed) {
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        const double pedestal = video_standards[standard].pedestal;
        struct Chain {
            const char *kind;
            std::vector<double> limits;
            bool composite;
        };
        // Each list must run from high to low, because only neighbours are compared. The last
        // entry sits just above the refused pedestal: 7.51 for NTSC and 0.01 for PAL.
        const Chain chains[] = {
            {"composite", {200, 120, 110, 100, 99, 90, 60, pedestal + 0.01}, true},
            {"chroma", {200, 60, 50, 40, 20, pedestal + 0.01}, false},
        };
        for (const Chain &chain : chains) {
            // Starts empty for each chain, so the first limit only sets the reference and a chroma
            // verdict is never compared with a composite one.
            std::vector<uint8_t> before;
            double higher = 0;
            for (double limit : chain.limits) {
                if (chain.composite)
                    build_signal_tables_with_limits(standard, limit, STRICT_DEFAULT_CHROMA_IRE);
                else
                    build_signal_tables_with_limits(standard, STRICT_DEFAULT_COMPOSITE_IRE, limit);
                std::vector<uint8_t> now = verdicts(limits_test);
                if (!before.empty()) {
                    uint32_t passed = 0, first = 0;
                    // Counts the colours that failed at the higher limit and pass at the lower
                    // one. The increment is reached only for such a colour, and its old value of 0
                    // marks the first, which is kept for the message.
                    for (uint32_t c = 0; c < kColours; c++)
                        if (before[c] && !now[c] && passed++ == 0)
                            first = c;
                    EXPECT_EQ(passed, 0u)
                        << "standard " << standard << ", " << chain.kind << " " << higher << " to "
                        << limit << ", e.g. colour " << std::hex << first;
                }
                // Comparing neighbours is enough: if no step down lets a failed colour pass, no
                // longer run of steps does either.
                before = std::move(now);
                higher = limit;
            }
        }
    }
}

TEST(StrictLimits, FastLoopHoldsFromPeakWhiteUp) {
    struct Case {
        double composite, chroma;
        int holds;
    };
    // Only the composite limit decides: 100 holds and 99.9 does not, while a chroma limit as low
    // as 8 changes nothing at 120. The answer must be the same for both standards.
    const Case cases[] = {{110, 50, 1},  {200, 200, 1}, {100, 50, 1}, {120, 8, 1},
                          {99.9, 50, 0}, {90, 50, 0},   {60, 30, 0}};
    for (int standard : {VIDEO_NTSC, VIDEO_PAL})
        for (const Case &c : cases) {
            build_signal_tables_with_limits(standard, c.composite, c.chroma);
            EXPECT_EQ(fast_loop_holds_for_limits(), c.holds)
                << standard << " " << c.composite << " " << c.chroma;
        }
}

// Sums for the colours of one slice, or of all slices once merged. unsafe counts the colours that
// fail the limits, stepped those whose strict result differs from the plain one, and channel_sum
// and largest measure that difference. An empty failure means that every check held.
struct Cost {
    uint64_t unsafe = 0, stepped = 0, channel_sum = 0;
    int largest = 0;
    std::string failure;
};

// Checks the strict correction of every colour that fails (every stride-th one), under the
// limits last built, against the plain one; adds up the extra change.
Cost strict_cost(int standard, int action, uint32_t stride) {
    std::vector<Cost> costs(kThreads);
    each_slice([&](uint32_t first, uint32_t count, unsigned s) {
        // Each thread writes only its own element, so no lock is needed.
        Cost &k = costs[s];
        // Starts at the first multiple of stride in the slice, so the sample does not depend on
        // how the colours are split. For stride 61 and first 2097152 the remainder is 33, so the
        // walk starts 28 further on, at 2097180 = 61 * 34380. The outer remainder gives 0 when
        // first is already a multiple.
        for (uint32_t c = first + (stride - first % stride) % stride; c < first + count;
             c += stride) {
            int r = red(c), g = green(c), b = blue(c);
            if (!pixel_exceeds_limits(r, g, b))
                continue;
            k.unsafe++;
            unsigned char plain[3], strict[3];
            if (action == CORRECTION_REDUCE_LUMINANCE)
                reduce_luminance(standard, r, g, b, plain);
            else if (action == CORRECTION_REDUCE_SATURATION)
                reduce_saturation(standard, r, g, b, plain);
            else
                blacken(plain);
            strict_correction(standard, action, r, g, b, strict);
            bool plain_passes = !pixel_exceeds_limits(plain[0], plain[1], plain[2]);
            bool same = std::memcmp(plain, strict, 3) == 0;
            // Two rules are checked: the strict result must pass, and where the plain result
            // passes already the strict one must equal it. Only the first breach in a slice is
            // kept.
            if (k.failure.empty() && (pixel_exceeds_limits(strict[0], strict[1], strict[2]) ||
                                      (plain_passes && !same))) {
                // The longest text, with every number at 255, has 56 characters and fits.
                char text[96];
                std::snprintf(text, sizeof text, "(%d,%d,%d): plain (%d,%d,%d), strict (%d,%d,%d)",
                              r, g, b, plain[0], plain[1], plain[2], strict[0], strict[1],
                              strict[2]);
                k.failure = text;
            }
            // Colours that the plain correction already settles add nothing to the cost; they
            // count in unsafe only.
            if (same)
                continue;
            k.stepped++;
            for (int i = 0; i < 3; i++) {
                // The steps can move a channel either way, so the distance is taken without its
                // sign.
                int d = std::abs(int(strict[i]) - int(plain[i]));
                k.channel_sum += uint64_t(d);
                k.largest = d > k.largest ? d : k.largest;
            }
        }
    });
    Cost all;
    // The slices are merged in rising order, so the failure that is kept belongs to the lowest
    // failing colour.
    for (const Cost &k : costs) {
        all.unsafe += k.unsafe;
        all.stepped += k.stepped;
        all.channel_sum += k.channel_sum;
        all.largest = k.largest > all.largest ? k.largest : all.largest;
        if (all.failure.empty())
            all.failure = k.failure;
    }
    return all;
}

// Both name tables are indexed directly by the standard and the action, so their order must follow
// the numbering of those constants.
const char *kStandardNames[] = {"NTSC", "PAL"};
const char *kActionNames[] = {"reduce luminance", "reduce saturation", "blacken"};

TEST(StrictCorrections, EveryColourPassesAndPassingCorrectionsAreKept) {
    std::printf("extra change per channel of the strict steps, default limits, every colour\n");
    std::printf("%-5s %-18s %9s %9s %6s %8s %8s %8s\n", "std", "action", "unsafe", "stepped",
                "share", "largest", "mean/st", "mean/all");
    for (int standard : {VIDEO_NTSC, VIDEO_PAL})
        for (int action :
             {CORRECTION_REDUCE_LUMINANCE, CORRECTION_REDUCE_SATURATION, CORRECTION_BLACKEN}) {
            build_signal_tables(standard);
            Cost k = strict_cost(standard, action, 1);
            EXPECT_EQ(k.failure, "") << kStandardNames[standard] << " " << kActionNames[action];
            EXPECT_GT(k.unsafe, 0u);
            // The plain result is black already and must be kept as it is, so no colour may count
            // as stepped.
            if (action == CORRECTION_BLACKEN) {
                EXPECT_EQ(k.stepped, 0u);
            }
            // The sums cover three channels, hence the factor 3: one stepped colour moved by 2 in
            // each channel gives 6 / 3 = 2 as its mean. With no stepped colour the mean is printed
            // as 0 and not divided. The counts are cast because the type behind uint64_t differs
            // between platforms.
            std::printf("%-5s %-18s %9llu %9llu %5.1f%% %8d %8.3f %8.4f\n",
                        kStandardNames[standard], kActionNames[action],
                        (unsigned long long)k.unsafe, (unsigned long long)k.stepped,
                        100.0 * double(k.stepped) / double(k.unsafe), k.largest,
                        k.stepped ? double(k.channel_sum) / double(3 * k.stepped) : 0.0,
                        double(k.channel_sum) / double(3 * k.unsafe));
        }
}

// Limits at which the fast loop does not hold, down to where even the grey of a colour fails
// (its saturation steps then darken it): a sample of the colours, since many need long walks.
TEST(StrictCorrections, ColoursPassUnderLowLimitsToo) {
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        const double pedestal = video_standards[standard].pedestal;
        // The last two pairs press one limit down to just above the pedestal while the other stays
        // at its default, so each kind is tried alone at its lowest.
        const double limits[][2] = {
            {100, 40}, {95, 50}, {70, 20}, {pedestal + 0.01, 50}, {110, pedestal + 0.01}};
        for (const auto &l : limits)
            for (int action :
                 {CORRECTION_REDUCE_LUMINANCE, CORRECTION_REDUCE_SATURATION, CORRECTION_BLACKEN}) {
                build_signal_tables_with_limits(standard, l[0], l[1]);
                // Every 61st colour gives about 275,000 of them. 61 is odd, so the sample still
                // goes through all 256 blue values; a stride of 64 would only ever see four.
                Cost k = strict_cost(standard, action, 61);
                EXPECT_EQ(k.failure, "") << kStandardNames[standard] << " " << kActionNames[action]
                                         << " at " << l[0] << ", " << l[1];
                EXPECT_GT(k.unsafe, 0u);
            }
    }
}

// The strided steps pass over runs of states on bounds that take every table to be monotone in
// its channel.
TEST(StrictSteps, EveryTableIsMonotoneInItsChannel) {
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard);
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 3; k++) {
                const int32_t *t = signal_tab[c][k];
                // The sign of the matrix entry tells which way the table must run. An entry of 0
                // counts as rising, and a flat table meets that too.
                const bool rising = video_standards[standard].matrix[c][k] >= 0;
                // Equal neighbours are allowed, since rounding can give two channel values the
                // same entry. The walk starts at 1 because each value is compared with the one
                // before.
                for (int v = 1; v < 256; v++)
                    EXPECT_TRUE(rising ? t[v] >= t[v - 1] : t[v] <= t[v - 1])
                        << kStandardNames[standard] << " component " << c << " channel " << k
                        << " at " << v;
            }
    }
}

// The strided steps against the plain one-at-a-time loops: the same bytes for every colour at
// the default limits, and for a dense sample of them (every stride-th colour) under limits from
// the loosest down to the lowest, where most colours walk all the way to their grey and then
// darken it.
TEST(StrictSteps, StridedStepsGiveThePlainLoopsBytes) {
    struct Limits {
        double composite, chroma;
        uint32_t stride;
    };
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        const double pedestal = video_standards[standard].pedestal;
        // The default limits are checked on every colour; the others use odd strides to keep the
        // run short. The pair 8, 8 is still above the NTSC pedestal of 7.5, so it is accepted for
        // both standards.
        const Limits cases[] = {
            {110, 50, 1},
            {200, 200, 7},
            {100, 40, 13},
            {70, 20, 31},
            {40, 110, 31},
            {8, 8, 31},
            {pedestal + 0.01, 50, 61},
            {110, pedestal + 0.01, 61},
            {pedestal + 0.01, pedestal + 0.01, 61},
            {pedestal + 1, 200, 61},
        };
        for (const Limits &l : cases) {
            build_signal_tables_with_limits(standard, l.composite, l.chroma);
            for (int action : {CORRECTION_REDUCE_LUMINANCE, CORRECTION_REDUCE_SATURATION}) {
                // One text per thread, looked at after the join; a thread reads and writes only
                // its own.
                std::vector<std::string> failures(kThreads);
                each_slice([&](uint32_t first, uint32_t count, unsigned s) {
                    // Begins at the first multiple of the stride in the slice, as in strict_cost,
                    // and stops at the slice's first mismatch, so that a broken step reports at
                    // most one colour per thread.
                    for (uint32_t c = first + (l.stride - first % l.stride) % l.stride;
                         c < first + count && failures[s].empty(); c += l.stride) {
                        int r = red(c), g = green(c), b = blue(c);
                        if (!pixel_exceeds_limits(r, g, b))
                            continue;
                        unsigned char want[3], got[3];
                        // The plain loop is the reference, and both calls begin from the same
                        // source colour, so a difference can only come from how the steps are
                        // taken.
                        strict_correction_plain(standard, action, r, g, b, want);
                        strict_correction(standard, action, r, g, b, got);
                        if (std::memcmp(want, got, 3) != 0) {
                            char text[96];
                            std::snprintf(text, sizeof text,
                                          "(%d,%d,%d): plain (%d,%d,%d), strided (%d,%d,%d)", r, g,
                                          b, want[0], want[1], want[2], got[0], got[1], got[2]);
                            failures[s] = text;
                        }
                    }
                });
                for (const std::string &f : failures)
                    EXPECT_EQ(f, "") << kStandardNames[standard] << " " << kActionNames[action]
                                     << " at " << l.composite << ", " << l.chroma;
            }
        }
    }
}

// Paths of every length from every start, not only from the plain corrections: each colour
// as the start of the steps from a few sources, against the plain loops.
TEST(StrictSteps, StridedStepsFromAnyStartGiveThePlainLoopsBytes) {
    // The colours the steps take as the original. They need not fit the start at all, which gives
    // paths that no real correction would begin.
    const int sources[][3] = {{255, 0, 0}, {0, 0, 255}, {200, 180, 30}, {0, 0, 0}, {90, 90, 90}};
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        const double limits[][2] = {{110, 50}, {8, 8}, {60, 20}};
        for (const auto &l : limits) {
            build_signal_tables_with_limits(standard, l[0], l[1]);
            std::vector<std::string> failures(kThreads);
            each_slice([&](uint32_t first, uint32_t count, unsigned s) {
                // The stride counts from the start of each slice here, giving 9940 starts per
                // slice, each tried with five sources and two actions.
                for (uint32_t c = first; c < first + count && failures[s].empty(); c += 211)
                    for (const auto &src : sources) {
                        // No test comes before the steps, so starts that already pass the limits
                        // are included, and both loops must treat them alike.
                        const unsigned char start[3] = {uint8_t(red(c)), uint8_t(green(c)),
                                                        uint8_t(blue(c))};
                        for (int action :
                             {CORRECTION_REDUCE_LUMINANCE, CORRECTION_REDUCE_SATURATION}) {
                            unsigned char want[3], got[3];
                            // The steps work in place on the colour they are given, so each loop
                            // needs its own copy of the start.
                            std::memcpy(want, start, 3);
                            std::memcpy(got, start, 3);
                            if (action == CORRECTION_REDUCE_LUMINANCE) {
                                strict_luminance_steps_plain(src[0], src[1], src[2], want);
                                strict_luminance_steps(src[0], src[1], src[2], got);
                            } else {
                                strict_saturation_steps_plain(standard, src[0], src[1], src[2],
                                                              want);
                                strict_saturation_steps(standard, src[0], src[1], src[2], got);
                            }
                            // The inner loops finish all sources and actions for a start, so the
                            // text names the last mismatch found there.
                            if (std::memcmp(want, got, 3) != 0)
                                failures[s] = kActionNames[action] + std::string(" from ") +
                                              std::to_string(c) + " for source " +
                                              std::to_string(src[0]) + "," +
                                              std::to_string(src[1]) + "," + std::to_string(src[2]);
                        }
                    }
            });
            for (const std::string &f : failures)
                EXPECT_EQ(f, "") << kStandardNames[standard] << " at " << l[0] << ", " << l[1];
        }
    }
}

// Every colour through both strict row loops, where the fast one is used.
TEST(StrictRows, FastAndPlainLoopsGiveTheSameBytesOnEveryColour) {
    // An odd row length leaves pixels over for any loop that takes them in even groups, so the
    // handling of a row's end is tried as well. A slice makes 512 full rows and a last one of 1536
    // pixels.
    constexpr size_t kWidth = 4093;
    struct Layout {
        int bpp;
        bool new_layer;
    };
    // All composite limits are 100 or more, where the fast loop holds for both standards.
    const double limits[][2] = {{110, 50}, {100, 40}, {130, 60}};
    for (int standard : {VIDEO_NTSC, VIDEO_PAL})
        for (const auto &l : limits) {
            build_signal_tables_with_limits(standard, l[0], l[1]);
            // Stops the test when it fails, since the comparison below means something only under
            // limits for which the fast loop may be used.
            ASSERT_TRUE(fast_loop_holds_for_limits());
            std::vector<std::string> failures(kThreads);
            each_slice([&](uint32_t first, uint32_t count, unsigned s) {
                for (Layout layout : {Layout{3, false}, Layout{4, true}}) {
                    // A new layer has four bytes per pixel whatever the source has; in place the
                    // output pixel is the size of the source pixel.
                    const size_t bpp = size_t(layout.bpp), out_bpp = layout.new_layer ? 4 : bpp;
                    std::vector<uint8_t> src(size_t(count) * bpp);
                    for (uint32_t i = 0; i < count; i++) {
                        uint8_t *p = &src[i * bpp];
                        p[0] = uint8_t(red(first + i));
                        p[1] = uint8_t(green(first + i));
                        p[2] = uint8_t(blue(first + i));
                        // The factor is odd, so the alpha goes through all 256 values, including 0
                        // and 255, in each run of 256 pixels.
                        if (bpp == 4)
                            p[3] = uint8_t(i * 7);
                    }
                    for (int action : {CORRECTION_REDUCE_LUMINANCE, CORRECTION_REDUCE_SATURATION,
                                       CORRECTION_BLACKEN}) {
                        // Each loop has its own state, set up once per layout and action and then
                        // carried from row to row, so whatever one loop keeps in it cannot reach
                        // the other.
                        ScanState plain, fast;
                        scan_state_init(&plain, standard, action, layout.bpp, layout.new_layer);
                        scan_state_init(&fast, standard, action, layout.bpp, layout.new_layer);
                        std::vector<uint8_t> want(kWidth * out_bpp), got(kWidth * out_bpp);
                        for (size_t x = 0; x < count && failures[s].empty(); x += kWidth) {
                            // The last row of a slice is shorter; without this both loops would
                            // read past the end of src.
                            size_t n = count - x < kWidth ? count - x : kWidth;
                            // Cleared before each row so that old bytes cannot stand in for pixels
                            // a loop left unwritten. As the whole buffers are compared, a write
                            // past the end of the short last row shows up too.
                            std::fill(want.begin(), want.end(), 0);
                            std::fill(got.begin(), got.end(), 0);
                            size_t a = scan_row_strict(&plain, want.data(), &src[x * bpp], n);
                            size_t b = scan_row_strict_fast(&fast, got.data(), &src[x * bpp], n);
                            // The returned counts must agree as well as the bytes. The text gives
                            // the first colour of the row, not the differing pixel.
                            if (a != b || want != got)
                                failures[s] = "bpp " + std::to_string(bpp) + " action " +
                                              std::to_string(action) + ", row from colour " +
                                              std::to_string(first + x);
                        }
                    }
                }
            });
            // Checked after the join, once for all layouts and actions of this pair of limits;
            // each thread leaves at most one text.
            for (const std::string &f : failures)
                EXPECT_EQ(f, "") << kStandardNames[standard] << " at " << l[0] << ", " << l[1];
        }
}

} // namespace
