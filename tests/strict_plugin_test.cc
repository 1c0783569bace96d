// The strict plug-in through the real host and protocol, beside plug_in_vesk: its own
// registration, its limits as parameters, its refusals, and a pass whose every pixel passes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/core/host_core.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"
#include "plugin-strict/vesk_measure_procedure.h"
#include "plugin-strict/vesk_strict_procedure.h"
#include "signal/corrections.h"
#include "signal/signal_peaks.h"
#include "signal/strict_steps.h"
#include "signal/video_signal.h"
#include "tests/host_fixture.h"

namespace {

using namespace vesk::host;
using vesk::protocol::ProcedureDefinition;
using vesk::protocol::Value;

const std::string kStrictPlugin = VESK_TEST_STRICT_PLUGIN;
const std::string kPlugin = VESK_TEST_PLUGIN;

// Keeps the init messages in order, so a test can compare the whole list and notice a missing or a
// repeated one. The update values are dropped because no test here looks at them.
struct RecordingProgress : ProgressSink {
    std::vector<std::string> inits;
    void init(const std::string &m) override { inits.push_back(m); }
    void update(double) override {}
};

// run mode, image, drawable, mode, action, new_layerp as integers; then the limits as floats.
std::vector<Value> params(std::vector<int32_t> ints, std::vector<double> floats) {
    // Types go by position. The first three entries are also the whole call for a run with last
    // values, and the first four are the leading parameters of the measure, so one table serves
    // both procedures.
    static const int32_t types[] = {PARAM_INT32, PARAM_IMAGE, PARAM_DRAWABLE,
                                    PARAM_INT32, PARAM_INT32, PARAM_INT32};
    std::vector<Value> out;
    for (size_t i = 0; i < ints.size(); i++) {
        Value v;
        // The table has six entries; without this test a seventh integer would index past its end.
        // It becomes a PARAM_INT32 instead.
        v.type = i < 6 ? types[i] : PARAM_INT32;
        v.i = ints[i];
        out.push_back(v);
    }
    // The floats follow directly after however many integers were given: the composite limit lands
    // at index 6 after six integers and at index 4 after the four of the measure.
    for (double f : floats) {
        Value v;
        v.type = PARAM_FLOAT;
        v.f = f;
        out.push_back(v);
    }
    return out;
}

// Runs the strict procedure and reduces its reply to the one status it should hold. It uses EXPECT
// and not ASSERT because a fatal gtest assertion can only stand in a function that returns void.
int32_t run(HostImage &f, std::vector<Value> p) {
    RunResult r = run_plugin(f.core, kStrictPlugin, STRICT_PLUG_IN_NAME, std::move(p), {});
    EXPECT_TRUE(r.ok) << r.error;
    // A reply of the wrong size or type is not reported here. The -1 takes the place of a status,
    // and the caller's comparison with the status it expects then shows the failure.
    if (!r.ok || r.returns.size() != 1 || r.returns[0].type != PARAM_STATUS)
        return -1;
    return r.returns[0].i;
}

// The image must have been made by make_host_image first, since the call passes the ids held in f.
// The limits default to the contract's own values, so most callers name only the mode, the action
// and the target.
int32_t run_noninteractive(HostImage &f, int mode, int action, int new_layer,
                           double composite = STRICT_DEFAULT_COMPOSITE_IRE,
                           double chroma = STRICT_DEFAULT_CHROMA_IRE) {
    return run(f, params({RUN_NONINTERACTIVE, f.image, f.layer, mode, action, new_layer},
                         {composite, chroma}));
}

using Rgb = std::array<uint8_t, 3>;

// The first colour whose plain correction still fails the default test.
Rgb failing_after_correction(int standard, int action) {
    // The signal tables are shared globals, and this leaves them built for the given standard. A
    // caller that needs other tables has to build them again afterwards.
    build_signal_tables(standard);
    // Red is the top byte and blue the lowest, so blue changes fastest: c = 0x0a141e is the colour
    // (10, 20, 30). Colours that pass untouched are skipped, as the plain correction is never
    // needed for them.
    for (uint32_t c = 0; c < 1u << 24; c++) {
        int r = int(c >> 16), g = int(c >> 8) & 255, b = int(c) & 255;
        if (!pixel_is_unsafe(r, g, b))
            continue;
        unsigned char out[3];
        // The caller passes its ACTION_ values straight in, so they must be numbered like the
        // CORRECTION_ values compared here.
        if (action == CORRECTION_REDUCE_LUMINANCE)
            reduce_luminance(standard, r, g, b, out);
        else
            reduce_saturation(standard, r, g, b, out);
        if (pixel_is_unsafe(out[0], out[1], out[2]))
            return {uint8_t(r), uint8_t(g), uint8_t(b)};
    }
    // Black stands for a search that found nothing.
    return {0, 0, 0};
}

// Queries both plug-ins and compares what they register. The order matters for the strict one:
// entry 0 is the correcting procedure and entry 1 the measure.
TEST(StrictPlugin, RegistersItsOwnProcedureBesideThePlainOne) {
    std::vector<ProcedureDefinition> procs;
    std::string error;
    ASSERT_TRUE(query_plugin(kStrictPlugin, procs, error)) << error;
    ASSERT_EQ(procs.size(), 2u);
    const ProcedureDefinition &p = procs[0];
    EXPECT_EQ(p.name, "plug_in_vesk_strict");
    EXPECT_EQ(p.menu_path, "<Image>/Filters/Colors/Vesk Strict");
    EXPECT_EQ(p.image_types, "RGB");
    EXPECT_EQ(p.type, PROC_PLUG_IN);
    // The order is part of the contract, since arguments are matched by position. params() builds
    // its values in this same order.
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {PARAM_INT32, "run_mode"},        {PARAM_IMAGE, "image"},
        {PARAM_DRAWABLE, "drawable"},     {PARAM_INT32, "mode"},
        {PARAM_INT32, "action"},          {PARAM_INT32, "new_layerp"},
        {PARAM_FLOAT, "composite_limit"}, {PARAM_FLOAT, "chroma_limit"}};
    // Has to stop the test on a mismatch, because the loop below indexes p.params up to the
    // expected size.
    ASSERT_EQ(p.params.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(p.params[i].type, expected[i].first) << i;
        EXPECT_EQ(p.params[i].name, expected[i].second) << i;
    }
    EXPECT_TRUE(p.return_vals.empty());

    // Its measure, with the table of its contract.
    const ProcedureDefinition &m = procs[1];
    EXPECT_EQ(m.name, MEASURE_PLUG_IN_NAME);
    // The measure has no action and no new_layerp, so its limits come right after the mode, at
    // positions 4 and 5 and not 6 and 7.
    const std::vector<std::pair<int32_t, std::string>> measure = {
        {PARAM_INT32, "run_mode"}, {PARAM_IMAGE, "image"},           {PARAM_DRAWABLE, "drawable"},
        {PARAM_INT32, "mode"},     {PARAM_FLOAT, "composite_limit"}, {PARAM_FLOAT, "chroma_limit"}};
    ASSERT_EQ(m.params.size(), size_t(N_MEASURE_PARAMS));
    for (size_t i = 0; i < measure.size(); i++) {
        EXPECT_EQ(m.params[i].type, measure[i].first) << i;
        EXPECT_EQ(m.params[i].name, measure[i].second) << i;
    }
    ASSERT_EQ(m.return_vals.size(), size_t(N_MEASURE_RETURNS));
    EXPECT_EQ(m.return_vals[MEASURE_RETURN_STATUS].type, PARAM_STATUS);
    // Every return after the status is a float, the count of colours over the limits included.
    for (int i = MEASURE_RETURN_COMPOSITE_PEAK; i < N_MEASURE_RETURNS; i++)
        EXPECT_EQ(m.return_vals[i].type, PARAM_FLOAT) << i;

    std::vector<ProcedureDefinition> plain;
    ASSERT_TRUE(query_plugin(kPlugin, plain, error)) << error;
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].name, "plug_in_vesk");
}

// A row of a safe colour, one whose plain correction passes and one whose correction
// fails, in every layout and target: every replaced pixel passes, and is the strict correction.
TEST(StrictPlugin, EveryReplacedPixelPassesInEveryLayout) {
    // Two standards, two actions, two pixel sizes and two targets give 16 runs, each on a new
    // image, so no layer or undo step carries over from one to the next.
    for (int mode : {STANDARD_NTSC, STANDARD_PAL})
        for (int action : {ACTION_REDUCE_LUMINANCE, ACTION_REDUCE_SATURATION})
            for (int bpp : {3, 4})
                for (int new_layer : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << "mode " << mode << " action " << action
                                                    << " bpp " << bpp << " layer " << new_layer);
                    // The order is used below: index 0 is the colour that must stay as it is, and
                    // indices 1 and 2 are the ones that must be replaced.
                    const std::vector<Rgb> colours = {
                        {10, 20, 30}, {255, 0, 0}, failing_after_correction(mode, action)};
                    std::vector<uint8_t> src;
                    for (const Rgb &c : colours) {
                        src.insert(src.end(), c.begin(), c.end());
                        if (bpp == 4)
                            src.push_back(90);
                    }
                    HostImage f;
                    make_host_image(f, uint32_t(colours.size()), 1,
                                    bpp == 4 ? RGBA_IMAGE : RGB_IMAGE, src);
                    RecordingProgress progress;
                    // The sink has to be set before the run, or the init message would be missed.
                    f.core.set_progress(&progress);
                    ASSERT_EQ(run_noninteractive(f, mode, action, new_layer), STATUS_SUCCESS);
                    EXPECT_EQ(progress.inits, std::vector<std::string>{"Vesk strict"});
                    const Image *im = f.core.image(f.image);
                    ASSERT_EQ(im->layers.size(), new_layer ? 2u : 1u);
                    // Layer 0 is the new layer when one was asked for and the drawable itself
                    // otherwise, so the same index reads the result of both targets.
                    std::vector<uint8_t> out = pixels_of(f.core, im->layers[0]);
                    // A new layer has four bytes per pixel even over an RGB image, so the third
                    // colour starts at byte 8 there and at byte 6 in an RGB drawable.
                    const size_t out_bpp = new_layer ? 4 : size_t(bpp);
                    // The wanted bytes are worked out in this program from its own tables, which
                    // must be those of the mode just run.
                    build_signal_tables(mode);
                    for (size_t i = 1; i < colours.size(); i++) {
                        const Rgb &c = colours[i];
                        unsigned char want[3];
                        strict_correction(mode, action, c[0], c[1], c[2], want);
                        const uint8_t *t = &out[i * out_bpp];
                        EXPECT_EQ(std::memcmp(t, want, 3), 0) << i;
                        EXPECT_FALSE(pixel_is_unsafe(t[0], t[1], t[2])) << i;
                    }
                    // The name tells the standard and the action: PAL with reduced saturation
                    // gives "vesk strict mask (pal, sat redux)". Without a new layer the drawable
                    // is changed in place, and that must cost exactly one undo step.
                    if (new_layer)
                        EXPECT_EQ(f.core.layer(im->layers[0])->name,
                                  std::string("vesk strict mask (") + (mode ? "pal" : "ntsc") +
                                      (action ? ", sat redux)" : ", lum redux)"));
                    else
                        EXPECT_EQ(f.core.undo_steps(), 1u);
                    // The passing pixel is left out of a new layer, so its colour bytes are 0
                    // there; in place it keeps 10, 20, 30, written here in hex. Three bytes are
                    // compared, so alpha is not checked.
                    EXPECT_EQ(std::memcmp(&out[0], new_layer ? "\0\0\0" : "\x0a\x14\x1e", 3), 0);
                }
}

// NTSC white has a chroma sum of 3 units: at 100 IRE its composite is just over the limit.
TEST(StrictPlugin, TheLimitsReachThePass) {
    struct Case {
        double composite, chroma;
        std::vector<uint8_t> white_after;
    };
    // White passes at 110 and is kept. At 100 it fails, and as a grey it has no saturation left to
    // lose, so the strict steps darken it; one step down in each channel, to 254, is enough.
    const Case cases[] = {{110, 50, {255, 255, 255}}, {100, 50, {254, 254, 254}}};
    for (const Case &c : cases) {
        HostImage f;
        make_host_image(f, 1, 1, RGB_IMAGE, {255, 255, 255});
        ASSERT_EQ(run_noninteractive(f, STANDARD_NTSC, ACTION_REDUCE_SATURATION, 0, c.composite,
                                     c.chroma),
                  STATUS_SUCCESS);
        EXPECT_EQ(pixels_of(f.core, f.layer), c.white_after) << c.composite;
    }
}

TEST(StrictPlugin, RefusedCallsChangeNothing) {
    struct Case {
        std::vector<int32_t> ints;
        std::vector<double> floats;
    };
    // The zeros at positions 1 and 2 are filled with the real ids in the loop. A limit must lie
    // above the pedestal and not just on it, so 7.5 is refused for NTSC and 0 for PAL, and 200.5
    // is past the upper end. NaN is here because every ordered comparison with it is false, so a
    // check that only looks for values outside the range would accept it.
    const Case cases[] = {
        {{RUN_NONINTERACTIVE, 0, 0, 0, 0, 1}, {}},           // plug_in_vesk's six
        {{RUN_NONINTERACTIVE, 0, 0, 0, 0, 1}, {110}},        // seven
        {{RUN_NONINTERACTIVE, 0, 0, 0, 0, 1}, {110, 50, 1}}, // nine
        {{RUN_NONINTERACTIVE, 0, 0, 0, 0, 1}, {7.5, 50}},    // at the NTSC pedestal
        {{RUN_NONINTERACTIVE, 0, 0, 0, 0, 1}, {110, 5}},     // chroma under it
        {{RUN_NONINTERACTIVE, 0, 0, 1, 0, 1}, {0, 50}},      // at the PAL pedestal
        {{RUN_NONINTERACTIVE, 0, 0, 1, 1, 1}, {110, 200.5}},
        {{RUN_NONINTERACTIVE, 0, 0, 1, 1, 1}, {NAN, 50}},
        {{RUN_NONINTERACTIVE, 0, 0, 2, 0, 1}, {110, 50}}, // no standard
        {{RUN_NONINTERACTIVE, 0, 0, 0, 3, 1}, {110, 50}}, // no action
    };
    // Copied, not referenced, because the ids are written into the case while the array is const.
    for (Case c : cases) {
        HostImage f;
        const std::vector<uint8_t> src = {255, 0, 0, 0, 255, 0};
        make_host_image(f, 2, 1, RGB_IMAGE, src);
        c.ints[1] = f.image;
        c.ints[2] = f.layer;
        EXPECT_EQ(run(f, params(c.ints, c.floats)), STATUS_CALLING_ERROR)
            << c.floats.size() << " limits, mode " << c.ints[3];
        EXPECT_EQ(pixels_of(f.core, f.layer), src);
        // Every case asks for a new layer, so a call accepted by mistake would show as a second
        // one.
        EXPECT_EQ(f.core.image(f.image)->layers.size(), 1u);
        // A refused call must not leave its arguments behind as the last values of a later run.
        EXPECT_EQ(f.core.get_data(STRICT_PLUG_IN_NAME), nullptr);
    }
}

// A measuring run's returns: the status alone, or with the figures of a successful one.
std::vector<Value> measure(HostImage &f, std::vector<int32_t> ints, std::vector<double> floats) {
    // With four integers, params() gives the types run mode, image, drawable and mode, which are
    // those the measure starts with.
    std::vector<Value> p = params(ints, floats);
    RunResult r = run_plugin(f.core, kStrictPlugin, MEASURE_PLUG_IN_NAME, std::move(p), {});
    EXPECT_TRUE(r.ok) << r.error;
    return r.returns;
}

// The peaks of a drawable are those the signal library gives over the same pixels, alpha 0 ones
// unseen, and the drawable is left as it was; every other call is refused with nothing read.
TEST(StrictPlugin, MeasureGivesThePeaksOfTheDrawableAndChangesNothing) {
    struct Case {
        int type, standard;
        double composite, chroma;
    };
    const Case cases[] = {{RGB_IMAGE, 0, 110, 50},
                          {RGBA_IMAGE, 0, 110, 50},
                          {RGB_IMAGE, 1, 100, 40},
                          {RGBA_IMAGE, 1, 120, 33.3}};
    for (const Case &c : cases) {
        const int bpp = c.type == RGBA_IMAGE ? 4 : 3;
        const uint32_t w = 301, h = 7; // more than one strip is not needed: rows are rows
        std::vector<uint8_t> src(size_t(w) * h * bpp);
        // A fixed mixing of the index gives scattered bytes that are the same on each run, so a
        // failure can be repeated.
        for (size_t i = 0; i < src.size(); i++)
            src[i] = uint8_t(i * 2654435761u >> 13);
        // Sets the alpha of the first two pixels, one fully transparent and one opaque, so that
        // both cases occur whatever the pattern gives.
        if (bpp == 4) {
            src[3] = 0;
            src[7] = 255;
        }
        HostImage f;
        make_host_image(f, w, h, c.type, src);
        const std::vector<Value> r =
            measure(f, {RUN_NONINTERACTIVE, f.image, f.layer, c.standard}, {c.composite, c.chroma});
        // The tables must be built with the limits of this case before the rows are added, and the
        // same limits go into the conversions to IRE below.
        build_signal_tables_with_limits(c.standard, c.composite, c.chroma);
        SignalPeaks want;
        signal_peaks_init(&want);
        signal_peaks_add_rows(&want, src.data(), w, h, size_t(w) * bpp, bpp);
        ASSERT_EQ(r.size(), size_t(N_MEASURE_RETURNS));
        EXPECT_EQ(r[MEASURE_RETURN_STATUS].i, STATUS_SUCCESS);
        // The doubles are compared exactly: the plug-in must do the same arithmetic as the
        // library, and the value must cross the protocol unchanged.
        EXPECT_EQ(r[MEASURE_RETURN_COMPOSITE_PEAK].f,
                  signal_peaks_composite_ire(&want, c.standard, c.composite));
        EXPECT_EQ(r[MEASURE_RETURN_CHROMA_PEAK].f, signal_peaks_chroma_ire(&want, c.chroma));
        // The count travels as a float. The image has 301 * 7 = 2107 pixels, which a double holds
        // exactly.
        EXPECT_EQ(r[MEASURE_RETURN_OVER].f, double(want.over));
        // Makes sure the case has pixels over the limits, as two counts of 0 would agree without
        // showing much.
        EXPECT_GT(want.over, 0u);
        EXPECT_EQ(pixels_of(f.core, f.layer), src);
        EXPECT_EQ(f.core.image(f.image)->layers.size(), 1u);
    }

    struct Refused {
        std::vector<int32_t> ints;
        std::vector<double> floats;
    };
    // The first two have valid limits and are refused for their run mode alone: the measure runs
    // only noninteractively. The others vary the number of limits, their range and the standard.
    const Refused refused[] = {
        {{RUN_INTERACTIVE, 0, 0, 0}, {110, 50}},    {{RUN_WITH_LAST_VALS, 0, 0, 0}, {110, 50}},
        {{RUN_NONINTERACTIVE, 0, 0, 0}, {110}},     {{RUN_NONINTERACTIVE, 0, 0, 0}, {110, 50, 1}},
        {{RUN_NONINTERACTIVE, 0, 0, 0}, {7.5, 50}}, {{RUN_NONINTERACTIVE, 0, 0, 1}, {110, 200.5}},
        {{RUN_NONINTERACTIVE, 0, 0, 1}, {NAN, 50}}, {{RUN_NONINTERACTIVE, 0, 0, 2}, {110, 50}},
    };
    for (Refused c : refused) {
        HostImage f;
        const std::vector<uint8_t> src = {255, 0, 0, 0, 255, 0};
        make_host_image(f, 2, 1, RGB_IMAGE, src);
        c.ints[1] = f.image;
        c.ints[2] = f.layer;
        const std::vector<Value> r = measure(f, c.ints, c.floats);
        // A refusal returns the status alone, with no figures that a caller could take for a
        // result.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].i, STATUS_CALLING_ERROR) << c.ints[0] << " " << c.floats.size();
        EXPECT_EQ(pixels_of(f.core, f.layer), src);
    }
}

// Puts the struct's raw bytes under the procedure's name, where a run with last values looks for
// them. The plug-in must therefore be built with the same StrictArgs layout as this test.
void store(HostImage &f, StrictArgs a) {
    std::vector<uint8_t> bytes(sizeof a);
    std::memcpy(bytes.data(), &a, sizeof a);
    f.core.set_data(STRICT_PLUG_IN_NAME, bytes);
}

TEST(StrictPlugin, LastValuesUseTheStoredLimitsOrTheDefaults) {
    struct Case {
        bool stored;
        StrictArgs args;
        size_t layers;
        std::vector<uint8_t> white_after;
    };
    // The first case is used as stored: in place, with white darkened at 100. The second has a
    // limit of 7, under the NTSC pedestal of 7.5, and all of its values are dropped: the stored 0
    // for a new layer is not followed either, and the result is that of the third case, with
    // nothing stored.
    const Case cases[] = {
        {true,
         {{0, 0, STANDARD_NTSC, ACTION_REDUCE_SATURATION, 0}, 0, 100, 50},
         1,
         {254, 254, 254}},
        {true, {{0, 0, STANDARD_NTSC, ACTION_REDUCE_SATURATION, 0}, 0, 7, 50}, 2, {0, 0, 0, 0}},
        {false, {}, 2, {0, 0, 0, 0}}, // the defaults: a new layer, and white passes
    };
    for (const Case &c : cases) {
        HostImage f;
        make_host_image(f, 1, 1, RGB_IMAGE, {255, 255, 255});
        if (c.stored)
            store(f, c.args);
        // Only the run mode and the two ids are sent; the mode, the action and the limits have to
        // come from the stored values or the defaults.
        ASSERT_EQ(run(f, params({RUN_WITH_LAST_VALS, f.image, f.layer}, {})), STATUS_SUCCESS);
        const Image *im = f.core.image(f.image);
        ASSERT_EQ(im->layers.size(), c.layers);
        EXPECT_EQ(pixels_of(f.core, im->layers[0]), c.white_after);
    }
}

} // namespace
