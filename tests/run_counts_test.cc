// Counting unsafe pixels by marking runs of the real plug-in over bands of rows: whatever the
// band, and however many processes run them at once, the count is the one the signal library's
// own test gives over the whole image, and the marks those of one run over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/base/failure.h"
#include "host/image/flatten.h"
#include "host/plugins/plugin_pool.h"
#include "host/plugins/plugin_process.h"
#include "host/steps/image_output.h"
#include "host/steps/peaks_procedure.h"
#include "host/steps/run_counts.h"
#include "host/steps/scan_procedure.h"
#include "hostlib/host.h"
#include "plugin/vesk.h"
#include "signal/signal_peaks.h"
#include "signal/video_signal.h"
#include "tests/scoped_env.h"

namespace {

using namespace vesk::host;

Procedure scan_procedure(const std::string &plugin = VESK_TEST_PLUGIN,
                         const std::string &name = PLUG_IN_NAME) {
    std::vector<vesk::protocol::ProcedureDefinition> procs;
    std::string error;
    EXPECT_TRUE(query_plugin(plugin, procs, error)) << error;
    for (auto &p : procs)
        if (p.name == name)
            return {p, plugin};
    ADD_FAILURE() << "no " << name;
    return {};
}

// Colours over the whole cube, some of them unsafe; alpha 0 on every third pixel.
std::vector<uint8_t> colours(uint32_t width, uint32_t height, uint32_t channels) {
    std::vector<uint8_t> p(size_t(width) * height * channels);
    for (size_t i = 0; i < size_t(width) * height; i++) {
        uint8_t *q = &p[i * channels];
        q[0] = uint8_t(i * 53);
        q[1] = uint8_t(i * 97 + 40);
        q[2] = uint8_t(i * 31 + 200);
        if (channels == 4)
            q[3] = i % 3 == 0 ? 0 : 255;
    }
    return p;
}

// Those under alpha 0 apart.
UnsafeCount unsafe_by_the_test(const std::vector<uint8_t> &p, uint32_t channels, int standard) {
    build_signal_tables(standard);
    UnsafeCount n;
    for (size_t i = 0; i < p.size(); i += channels)
        if (pixel_is_unsafe(p[i], p[i + 1], p[i + 2]))
            (channels == 4 && p[i + 3] == 0 ? n.transparent : n.unsafe)++;
    return n;
}

// Whatever the bands and wherever they run, at once or one after the other, they count and mark
// what one marking run over the whole image does.
TEST(CountUnsafe, BandsCountAndMarkWhatTheWholeImageHolds) {
    const Procedure proc = scan_procedure();
    ASSERT_FALSE(proc.plugin_path.empty());
    constexpr uint32_t W = 9, H = 7;
    const struct {
        uint32_t channels;
        int standard;
        uint64_t band_pixels;
    } cases[] = {
        {3, STANDARD_NTSC, CHECK_BAND_PIXELS}, // one band
        {3, STANDARD_NTSC, W},                 // a row a band
        {3, STANDARD_PAL, 3 * W},              // the last band shorter
        {4, STANDARD_NTSC, 2 * W + 4},         // not whole rows: two
        {4, STANDARD_PAL, 1},                  // less than a row: one
    };
    PluginPool pool(proc.plugin_path, {3, 0});
    PluginProcess kept(proc.plugin_path);
    const PluginRunner on_kept = kept_runner(kept);
    const struct {
        const char *what;
        RunLimits limits;
    } ways[] = {
        {"on processes of its own", {}},
        {"on a pool of three", {0, true, nullptr, &pool}},
        {"one after the other on a runner", {0, true, &on_kept, nullptr}},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> p = colours(W, H, c.channels);
        const UnsafeCount want = unsafe_by_the_test(p, c.channels, c.standard);
        ASSERT_GT(want.unsafe, 0u);
        ASSERT_EQ(want.transparent > 0, c.channels == 4);
        ASSERT_LT(want.unsafe + want.transparent, uint64_t(W) * H);
        const RasterView view(W, H, c.channels, p.data(), p.size());
        HostCore whole;
        const Layer &whole_marks =
            mark_unsafe(whole, proc, colours_image(whole, view, "colours"),
                        {Standard(c.standard), {}}, {0, true, nullptr}, "colours");
        const std::vector<uint8_t> want_marks(
            whole_marks.pixels.data(), whole_marks.pixels.data() + whole_marks.pixels.size());
        for (const auto &way : ways) {
            SCOPED_TRACE(std::to_string(c.channels) + " channels, bands of " +
                         std::to_string(c.band_pixels) + ", " + way.what);
            EXPECT_EQ(count_unsafe(proc, view, {Standard(c.standard), {}}, way.limits, "colours",
                                   c.band_pixels),
                      want);
            std::vector<uint8_t> marks(size_t(W) * H * 4, 0xAA);
            EXPECT_EQ(count_unsafe(proc, view, {Standard(c.standard), {}}, way.limits, "colours",
                                   c.band_pixels, marks.data()),
                      want);
            EXPECT_EQ(marks, want_marks);
        }
    }
}

// What waits on a picture being unsafe hears of it once, from the first band with an unsafe
// pixel that shows, however many bands have them; never of a picture whose unsafe pixels are
// all hidden, nor of a safe one.
TEST(CountUnsafe, TheFirstUnsafeBandIsToldOnce) {
    const Procedure proc = scan_procedure();
    ASSERT_FALSE(proc.plugin_path.empty());
    constexpr uint32_t W = 9, H = 8;
    std::vector<uint8_t> unsafe = colours(W, H, 4), hidden = unsafe, safe(size_t(W) * H * 4, 128);
    build_signal_tables(STANDARD_NTSC);
    for (size_t i = 0; i < unsafe.size(); i += 4) {
        unsafe[i + 3] = 255;
        hidden[i + 3] = pixel_is_unsafe(hidden[i], hidden[i + 1], hidden[i + 2]) ? 0 : 255;
    }
    const struct {
        const char *what;
        const std::vector<uint8_t> &pixels;
        int told;
    } cases[] = {{"unsafe in every band", unsafe, 1},
                 {"unsafe only under alpha 0", hidden, 0},
                 {"safe", safe, 0}};
    PluginPool pool(proc.plugin_path, {3, 0});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RasterView view(W, H, 4, c.pixels.data(), c.pixels.size());
        for (const RunLimits &way : {RunLimits{}, RunLimits{0, true, nullptr, &pool}}) {
            int told = 0;
            const UnsafeCount n = count_unsafe(proc, view, {Standard::Ntsc, {}}, way, "colours", W,
                                               nullptr, {}, [&] { told++; });
            EXPECT_EQ(told, c.told);
            EXPECT_EQ(n.unsafe > 0, c.told > 0);
        }
    }
}

// The peaks of an opaque picture measured on its layer as it lies, in one run, are those of the
// same pixels measured in bands, one after another or at once, and those the signal library
// gives over the whole picture: with unsafe pixels in every band, and each band's own peaks
// apart, the largest composite and chroma come from different bands.
TEST(MeasurePeaks, TheLayerAsItLiesMeasuresWhatItsBandsDo) {
    const Procedure strict = scan_procedure(VESK_TEST_STRICT_PLUGIN, STRICT_PLUG_IN_NAME);
    ASSERT_FALSE(strict.plugin_path.empty());
    Procedure measure = strict;
    measure.def.name = MEASURE_PLUG_IN_NAME;
    constexpr uint32_t W = 41, H = 36, BAND_ROWS = 6;
    // Greys, and in each band a few pixels of one saturated colour of its own.
    const uint8_t bright[H / BAND_ROWS][3] = {{255, 255, 0}, {255, 0, 0},   {0, 255, 0},
                                              {0, 255, 255}, {255, 0, 255}, {200, 230, 20}};
    std::vector<uint8_t> p(size_t(W) * H * 3);
    for (size_t i = 0; i < size_t(W) * H; i++) {
        const uint8_t *c = i % 7 == 3 ? bright[i / W / BAND_ROWS] : nullptr;
        for (int k = 0; k < 3; k++)
            p[i * 3 + k] = c != nullptr ? c[k] : uint8_t(20 + i * 7 % 200);
    }
    const RasterView view(W, H, 3, p.data(), p.size());
    const struct {
        Standard standard;
        IreLimits limits;
    } tests[] = {{Standard::Ntsc, {110, 50}}, {Standard::Pal, {100, 33.3}}};
    PluginPool pool(strict.plugin_path, {3, 0});
    PluginProcess kept(strict.plugin_path);
    for (const auto &t : tests) {
        SCOPED_TRACE(names_of(t.standard).title);
        const UnsafeTest test(t.standard, t.limits);
        build_signal_tables_with_limits(standard_code(t.standard), t.limits.composite,
                                        t.limits.chroma);
        SignalPeaks want;
        signal_peaks_init(&want);
        signal_peaks_add_rows(&want, p.data(), W, H, size_t(W) * 3, 3);
        // Every band fails somewhere, and no one band holds both peaks.
        std::vector<double> composites, chromas;
        for (uint32_t y = 0; y < H; y += BAND_ROWS) {
            SignalPeaks band;
            signal_peaks_init(&band);
            signal_peaks_add_rows(&band, p.data() + size_t(y) * W * 3, W, BAND_ROWS, size_t(W) * 3,
                                  3);
            EXPECT_GT(band.over, 0u);
            composites.push_back(
                signal_peaks_composite_ire(&band, standard_code(t.standard), t.limits.composite));
            chromas.push_back(signal_peaks_chroma_ire(&band, t.limits.chroma));
        }
        const SignalPeaksIre whole{
            signal_peaks_composite_ire(&want, standard_code(t.standard), t.limits.composite),
            signal_peaks_chroma_ire(&want, t.limits.chroma), want.over};
        const auto at = [](const std::vector<double> &v, double x) {
            return std::find(v.begin(), v.end(), x) - v.begin();
        };
        const auto by_composite = at(composites, whole.composite);
        ASSERT_LT(size_t(by_composite), composites.size());
        EXPECT_LT(chromas[size_t(by_composite)], whole.chroma);
        const auto same = [](const SignalPeaksIre &a, const SignalPeaksIre &b) {
            return a.composite == b.composite && a.chroma == b.chroma && a.over == b.over;
        };
        const PluginRunner on_kept = kept_runner(kept);
        const RunLimits ways[] = {{}, {0, true, nullptr, &pool}, {0, true, &on_kept, nullptr}};
        for (const RunLimits &way : ways) {
            EXPECT_TRUE(
                same(measure_peaks(measure, view, test, way, "colours", BAND_ROWS * W), whole));
            const auto banded = peaks_of_checked(strict, view, {}, test, way, "colours", 1);
            ASSERT_TRUE(banded);
            EXPECT_TRUE(same(*banded, whole));
            HostCore core;
            const LoadedImage li = colours_image(core, view, "colours");
            const auto lying = peaks_of_checked_layer(strict, core, li, test, way, "colours", 1);
            ASSERT_TRUE(lying);
            EXPECT_TRUE(same(*lying, whole));
        }
    }
}

// A band whose run crashes or outlives its limit fails the whole count, with that band's words.
TEST(CountUnsafe, AFaultInOneBandFailsTheCount) {
    const Procedure proc = scan_procedure(VESK_TEST_FAULTY_PLUGIN);
    ASSERT_FALSE(proc.plugin_path.empty());
    constexpr uint32_t W = 4, H = 8;
    std::vector<uint8_t> p(size_t(W) * H * 3, 10);
    p[size_t(5) * W * 3] = 77; // the first pixel of the sixth row, and band
    const RasterView view(W, H, 3, p.data(), p.size());
    const struct {
        const char *fault;
        double timeout_seconds;
        int status;
        const char *message;
    } cases[] = {
        {"crash", 0, 1, "crashed (signal 11"},
        {"hang", 1, 2, "did not finish within 1 seconds and was stopped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        ScopedEnv env({{"VESK_FAULT", c.fault}, {"VESK_FAULT_RED", "77"}});
        try {
            count_unsafe(proc, view, {Standard::Ntsc, {}}, {c.timeout_seconds, true, nullptr},
                         "colours", W);
            ADD_FAILURE() << "counted";
        } catch (const Failure &f) {
            EXPECT_EQ(f.status, c.status);
            EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
        }
    }
}

// What a run changed is counted on the image as written, flattened, and that image is handed
// back to a caller that writes it, so that nothing flattens it twice: the same bytes as
// flatten() and the same count as comparing them with the input pixel by pixel, whether a
// changed pixel differs in one byte or all, at the start, middle or end of a row. Counted on
// several threads, each taking rows of its own, the counts are those of one.
TEST(CountRun, ChangedPixelsComeFromTheFlattenedImageItHandsBack) {
    struct Case {
        uint32_t width;
        uint32_t step; // every step-th pixel is covered by the layer
        double opacity;
        uint32_t height = 3;
    };
    const Case cases[] = {{1, 1, 100}, {16, 3, 100},      {17, 16, 100},   {35, 5, 100},
                          {40, 3, 40}, {48, 7, 100, 130}, {33, 2, 100, 97}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "width " << c.width << ", step " << c.step << ", height " << c.height);
        const uint32_t w = c.width, h = c.height;
        HostCore core;
        std::string error;
        const OneLayerImage made = core.create_one_layer_image("Frame", w, h, RGB_IMAGE, error);
        ASSERT_NE(made.pixels, nullptr) << error;
        for (size_t i = 0; i < size_t(w) * h * 3; i++)
            made.pixels[i] = uint8_t(i * 7 + 3);
        const std::vector<uint8_t> before(made.pixels, made.pixels + size_t(w) * h * 3);
        const int32_t top =
            core.create_layer(made.image, "marks", w, h, RGBA_IMAGE, c.opacity, NORMAL_MODE, error);
        ASSERT_GE(top, 0) << error;
        ASSERT_TRUE(core.add_layer(made.image, top, 0, error)) << error;
        uint8_t *m = core.layer(top)->pixels.data();
        for (size_t p = 0; p < size_t(w) * h; p += c.step) {
            std::memcpy(m + p * 4, &before[p * 3], 3);
            m[p * 4 + p % 3] ^= p % 2 == 0 ? 0x01 : 0xff; // one byte changed
            if (p % 4 == 3)
                std::memcpy(m + p * 4, &before[p * 3], 3); // covered, yet unchanged
            m[p * 4 + 3] = p % 5 == 4 ? 128 : 255;
        }
        LoadedImage li;
        li.image = made.image;
        li.layer = made.layer;
        li.width = w;
        li.height = h;
        const Raster want = flatten(output_layers(core, li), w, h);
        ASSERT_EQ(want.channels, 3u);
        uint64_t want_changed = 0;
        for (size_t p = 0; p < size_t(w) * h; p++)
            want_changed += std::memcmp(&want.pixels[p * 3], &before[p * 3], 3) != 0;
        ASSERT_GT(want_changed, 0u);

        // The count of what the run left needs a plug-in of its own.
        const Procedure proc = scan_procedure();
        const RasterView view(w, h, 3, before.data(), before.size());
        std::optional<uint64_t> still;
        for (const auto &[keep, threads] : {std::pair{false, 1u}, {true, 1u}, {true, 4u}}) {
            SCOPED_TRACE(testing::Message() << "keep " << keep << ", threads " << threads);
            Raster flat;
            flat.pixels.assign(7, 0xee); // memory of another size, to be made fit
            RunFacts facts{proc, view, core, li, core.layer(top), {}, {}, "frame"};
            facts.flattened = keep ? &flat : nullptr;
            facts.threads = threads;
            const Counts counts = count_run(facts);
            ASSERT_TRUE(counts.still_unsafe.has_value());
            if (!still)
                still = counts.still_unsafe;
            EXPECT_EQ(counts.still_unsafe, still);
            EXPECT_EQ(counts.changed, want_changed) << keep;
            EXPECT_EQ(counts.pixels, uint64_t(w) * h);
            EXPECT_EQ(counts.unsafe, marked_pixels(*core.layer(top)));
            if (keep) {
                EXPECT_EQ(flat.width, w);
                EXPECT_EQ(flat.height, h);
                EXPECT_EQ(flat.channels, 3u);
                EXPECT_TRUE(flat.pixels == want.pixels);
            }
        }
    }
}

// Rows that differ in no pixel, in every pixel, or here and there, by one byte at any place in
// a pixel or by all of them: the count is that of a comparison pixel by pixel.
TEST(CountRun, ChangedPixelsOfARowAreThoseWithAByteThatDiffers) {
    std::mt19937 rng(43);
    const struct {
        const char *what;
        unsigned one_in; // pixels changed, about one in this many; 0 none
        bool every_byte;
    } changes[] = {{"none", 0, false},
                   {"all, one byte", 1, false},
                   {"all, every byte", 1, true},
                   {"some, one byte", 3, false},
                   {"a few, one byte", 40, false}};
    for (uint32_t c : {3u, 4u})
        for (const auto &change : changes)
            for (uint32_t width : {1u, 15u, 16u, 17u, 32u, 47u, 1920u}) {
                SCOPED_TRACE(std::to_string(c) + " channels, width " + std::to_string(width) +
                             ", changed " + change.what);
                std::vector<uint8_t> a(size_t(width) * c);
                for (uint8_t &v : a)
                    v = uint8_t(rng());
                std::vector<uint8_t> b = a;
                uint64_t want = 0;
                for (uint32_t x = 0; x < width; x++) {
                    if (change.one_in == 0 || rng() % change.one_in != 0)
                        continue;
                    uint8_t *p = &b[size_t(x) * c];
                    for (uint32_t k = 0; k < c; k++)
                        if (change.every_byte || k == rng() % c)
                            p[k] = uint8_t(p[k] ^ (1u << rng() % 8));
                    want += std::memcmp(p, &a[size_t(x) * c], c) != 0;
                }
                EXPECT_EQ(changed_in_row(a.data(), b.data(), width, c), want);
                EXPECT_EQ(changed_in_row(b.data(), a.data(), width, c), want);
            }
}

} // namespace
