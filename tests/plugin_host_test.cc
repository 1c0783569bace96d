// The plug-in through the real host and protocol: a host core in this process, the plug-in
// executable as its child.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "host/core/host_core.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"
#include "plugin/vesk.h"
#include "signal/corrections.h"
#include "signal/video_signal.h"
#include "tests/host_fixture.h"

namespace {

using namespace vesk::host;
using vesk::protocol::ProcedureDefinition;

// The path is fixed at build time by a macro.
const std::string kPlugin = VESK_TEST_PLUGIN;

using Fixture = HostImage;

// Keeps what the host reports, in order of arrival, for a test to compare after the run.
struct RecordingProgress : ProgressSink {
    std::vector<std::string> inits;
    std::vector<double> updates;
    void init(const std::string &m) override { inits.push_back(m); }
    void update(double f) override { updates.push_back(f); }
};

// Returns the plug-in's status, or -1 when the run failed or did not answer with exactly one
// status value. The failed expectation does not stop the test by itself. The size is checked
// before the first value is read, so an empty answer is never indexed.
int32_t run(Fixture &f, std::vector<int32_t> params, const std::string &plugin = kPlugin) {
    RunResult r = run_plugin(f.core, plugin, PLUG_IN_NAME, int_params(std::move(params)), {});
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok || r.returns.size() != 1 || r.returns[0].type != PARAM_STATUS)
        return -1;
    return r.returns[0].i;
}

// Passes all six parameters in the order the procedure registers them; tests of wrong counts call
// run directly instead.
int32_t run_noninteractive(Fixture &f, int mode, int action, int new_layer) {
    return run(f, {RUN_NONINTERACTIVE, f.image, f.layer, mode, action, new_layer});
}

// A row of test pixels: safe, unsafe red, unsafe yellow, unsafe red again (the cache), grey.
const std::vector<std::array<uint8_t, 3>> kColours = {{10, 20, 30}, {255, 0, 0},     {255, 255, 0},
                                                      {255, 0, 0},  {128, 128, 128}, {0, 255, 255}};

// With four bytes a pixel the first colour gets alpha 200 and the other five get 0. The comma
// expression does it: it sets alpha to 0 but yields 200, so the next pass takes the other branch.
// Unsafe red and yellow therefore lie under zero alpha, and OutcomeTable still expects them
// corrected.
std::vector<uint8_t> test_pixels(int bpp) {
    std::vector<uint8_t> px;
    uint8_t alpha = 200;
    for (const auto &c : kColours) {
        px.insert(px.end(), c.begin(), c.end());
        if (bpp == 4)
            px.push_back(alpha == 200 ? (alpha = 0, 200) : alpha); // 200, then transparent
    }
    return px;
}

// Works out the expected colour in this process. The plug-in runs as a child with memory of its
// own, so the tables must be built here as well, for the same mode. An action that is neither
// luminance nor saturation falls through to blacken.
std::array<uint8_t, 3> corrected(int mode, int action, std::array<uint8_t, 3> c) {
    build_signal_tables(mode);
    unsigned char out[3];
    if (action == ACTION_REDUCE_LUMINANCE)
        reduce_luminance(mode, c[0], c[1], c[2], out);
    else if (action == ACTION_REDUCE_SATURATION)
        reduce_saturation(mode, c[0], c[1], c[2], out);
    else
        blacken(out);
    return {out[0], out[1], out[2]};
}

TEST(PluginHost, RegistersOneProcedure) {
    // Querying asks the executable what it registers, without an image or a run.
    std::vector<ProcedureDefinition> procs;
    std::string error;
    ASSERT_TRUE(query_plugin(kPlugin, procs, error)) << error;
    ASSERT_EQ(procs.size(), 1u);
    const ProcedureDefinition &p = procs[0];
    EXPECT_EQ(p.name, "plug_in_vesk");
    EXPECT_EQ(p.blurb, "Look for vesk NTSC or PAL pixels ");
    // The expected opening is exactly 40 characters long, hence the cut.
    EXPECT_EQ(p.help.substr(0, 40), "vesk scans an image for pixels that will");
    EXPECT_NE(p.help.find("signal.  Three actions"), std::string::npos);
    EXPECT_NE(p.help.find("``vesk'' pixels. (0) reduce luminance, (1) reduce saturation, or "
                          "(2) Blacken."),
              std::string::npos);
    EXPECT_EQ(p.menu_path, "<Image>/Filters/Colors/Vesk");
    EXPECT_EQ(p.image_types, "RGB");
    EXPECT_EQ(p.type, PROC_PLUG_IN);
    // Each row holds the type number as text, the name and the description; the loop turns the
    // registered type into text to match. Order matters, since callers pass values by position.
    const std::vector<std::array<std::string, 3>> expected = {
        {"0", "run_mode", "Interactive, non-interactive"},
        {"13", "image", "The Image"},
        {"16", "drawable", "The Drawable"},
        {"0", "mode", "Mode -- NTSC/PAL"},
        {"0", "action", "The action to perform"},
        {"0", "new_layerp", "Create a new layer iff True"}};
    // Stops the test on a different count, so the loop cannot index past the registered
    // parameters.
    ASSERT_EQ(p.params.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(std::to_string(p.params[i].type), expected[i][0]);
        EXPECT_EQ(p.params[i].name, expected[i][1]);
        EXPECT_EQ(p.params[i].description, expected[i][2]);
    }
    EXPECT_TRUE(p.return_vals.empty());
}

// Every combination of layout and target, against the corrections computed here.
TEST(PluginHost, OutcomeTable) {
    // Two layouts, two targets, two standards and three actions make 24 runs, each on a fresh host
    // image.
    for (int bpp : {3, 4})
        for (int new_layer : {0, 1})
            for (int mode : {STANDARD_NTSC, STANDARD_PAL})
                for (int action : {0, 1, 2}) {
                    SCOPED_TRACE(testing::Message() << "bpp " << bpp << " new_layer " << new_layer
                                                    << " mode " << mode << " action " << action);
                    Fixture f;
                    std::vector<uint8_t> src = test_pixels(bpp);
                    make_host_image(f, uint32_t(kColours.size()), 1,
                                    bpp == 4 ? RGBA_IMAGE : RGB_IMAGE, src);
                    ASSERT_EQ(run_noninteractive(f, mode, action, new_layer), STATUS_SUCCESS);
                    const Image *im = f.core.image(f.image);
                    ASSERT_EQ(im->layers.size(), new_layer ? 2u : 1u);
                    // Index 0 is the new layer when one was made, and otherwise the source layer
                    // itself.
                    int32_t target = im->layers[0];
                    std::vector<uint8_t> out = pixels_of(f.core, target);
                    // A new layer has an alpha byte even over a three-byte source, so source and
                    // output are stepped through with different strides.
                    int out_bpp = new_layer ? 4 : bpp;
                    for (size_t i = 0; i < kColours.size(); i++) {
                        const auto &c = kColours[i];
                        const uint8_t *s = &src[i * size_t(bpp)];
                        const uint8_t *t = &out[i * size_t(out_bpp)];
                        // pixel_is_unsafe takes no mode, so the tables for this one are built
                        // before it is asked.
                        build_signal_tables(mode);
                        // A safe pixel leaves four zero bytes in a new layer; in place it keeps
                        // all its bytes, alpha included.
                        if (!pixel_is_unsafe(c[0], c[1], c[2])) {
                            if (new_layer)
                                EXPECT_EQ(std::memcmp(t, "\0\0\0\0", 4), 0) << i;
                            else
                                EXPECT_EQ(std::memcmp(t, s, size_t(bpp)), 0) << i;
                            continue;
                        }
                        auto e = corrected(mode, action, c);
                        EXPECT_EQ((std::array<uint8_t, 3>{t[0], t[1], t[2]}), e) << i;
                        // A source alpha carries over to either target, and a three-byte source
                        // gives an opaque pixel in a new layer. Three bytes in place have no alpha
                        // to check: t[3] would be the next pixel's red, or past the end after the
                        // last one.
                        if (bpp == 4) {
                            EXPECT_EQ(t[3], s[3]) << i;
                        } else if (new_layer) {
                            EXPECT_EQ(t[3], 255) << i;
                        }
                    }
                    // An in-place run leaves one undo step, while adding the layer leaves none.
                    EXPECT_EQ(f.core.undo_steps(), new_layer ? 0u : 1u);
                }
}

TEST(PluginHost, NewLayerNameOnTopAndTransparent) {
    struct Case {
        int mode, action;
        const char *name;
    };
    // The layer name spells out both the standard and the action, with action 2 shown as flag.
    for (Case c : {Case{0, 0, "vesk mask (ntsc, lum redux)"},
                   Case{1, 1, "vesk mask (pal, sat redux)"}, Case{1, 2, "vesk mask (pal, flag)"}}) {
        Fixture f;
        // 4 x 3 pixels take 36 bytes here and 48 in the four-byte mask, which must stay all zero
        // because nothing is unsafe.
        make_host_image(f, 4, 3, RGB_IMAGE, std::vector<uint8_t>(36, 100)); // grey: all safe
        ASSERT_EQ(run_noninteractive(f, c.mode, c.action, 1), STATUS_SUCCESS);
        const Image *im = f.core.image(f.image);
        ASSERT_EQ(im->layers.size(), 2u);
        // The source moves down to index 1 and keeps its id.
        EXPECT_EQ(im->layers[1], f.layer);
        const Layer *mask = f.core.layer(im->layers[0]);
        EXPECT_EQ(mask->name, c.name);
        EXPECT_EQ(mask->type, RGBA_IMAGE);
        EXPECT_EQ(mask->opacity, 100);
        EXPECT_EQ(pixels_of(f.core, mask->id), std::vector<uint8_t>(48, 0));
        EXPECT_EQ(pixels_of(f.core, f.layer), std::vector<uint8_t>(36, 100));
    }
}

TEST(PluginHost, OneUndoRestoresAnInPlaceRun) {
    Fixture f;
    std::vector<uint8_t> src;
    // The channels wrap at different rates, giving varied colours. The third steps up every eight
    // pixels and wraps once: pixel 2048 gives 256, stored as 0.
    for (int i = 0; i < 64 * 48; i++) {
        src.push_back(uint8_t(i * 7));
        src.push_back(uint8_t(i * 13));
        src.push_back(uint8_t(i >> 3));
    }
    make_host_image(f, 64, 48, RGB_IMAGE, src);
    ASSERT_EQ(run_noninteractive(f, STANDARD_PAL, ACTION_REDUCE_SATURATION, 0), STATUS_SUCCESS);
    // Without a real change here, the comparison after undo would prove nothing.
    EXPECT_NE(pixels_of(f.core, f.layer), src);
    EXPECT_EQ(f.core.undo_steps(), 1u);
    ASSERT_TRUE(f.core.undo());
    EXPECT_EQ(pixels_of(f.core, f.layer), src);
    EXPECT_GE(f.core.counters().displays_flushes, 1);
    EXPECT_GE(f.core.counters().drawable_updates, 1);
}

TEST(PluginHost, ProgressAtEveryTenthOfTheRows) {
    struct Case {
        uint32_t rows;
        std::vector<double> updates;
    };
    // Updates are the row number over the row count, reported at the start of a step: with 100
    // rows a step is ten, so row 30 gives 0.3. With five rows a step is one row, so row 1 gives
    // 0.2. No closing 1.0 is expected, and a single row reports just 0.0.
    const Case cases[] = {
        {100, {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}},
        {5, {0.0, 0.2, 0.4, 0.6, 0.8}}, // fewer than ten rows: every row
        {1, {0.0}},
    };
    for (const Case &c : cases) {
        Fixture f;
        RecordingProgress progress;
        // The sink is attached before the run, so the opening init call is recorded too.
        f.core.set_progress(&progress);
        make_host_image(f, 3, c.rows, RGB_IMAGE, std::vector<uint8_t>(9 * c.rows, 50));
        ASSERT_EQ(run_noninteractive(f, 0, 0, 1), STATUS_SUCCESS);
        EXPECT_EQ(progress.inits, std::vector<std::string>{"Vesk"});
        ASSERT_EQ(progress.updates.size(), c.updates.size()) << c.rows << " rows";
        for (size_t i = 0; i < c.updates.size(); i++)
            EXPECT_DOUBLE_EQ(progress.updates[i], c.updates[i]);
    }
}

TEST(PluginHost, CallingErrorsChangeNothing) {
    // The zeros in second and third place stand in for the image and layer ids, which exist only
    // once the fixture is made.
    const std::vector<std::vector<int32_t>> calls = {
        {RUN_NONINTERACTIVE, 0, 0, 0, 0},       // five parameters
        {RUN_NONINTERACTIVE, 0, 0, 0, 0, 1, 0}, // seven
        {RUN_NONINTERACTIVE, 0, 0, 2, 0, 1},    // mode out of range
        {RUN_NONINTERACTIVE, 0, 0, -1, 0, 1},
        {RUN_NONINTERACTIVE, 0, 0, 0, 3, 1}, // action out of range
        {RUN_NONINTERACTIVE, 0, 0, 0, -1, 0},
        {RUN_NONINTERACTIVE, 0}, // not even a drawable
    };
    // The copy lets the ids be filled in without altering the table.
    for (std::vector<int32_t> call : calls) {
        Fixture f;
        std::vector<uint8_t> src = {255, 0, 0, 0, 255, 0};
        make_host_image(f, 2, 1, RGB_IMAGE, src);
        // The two-value call is too short to hold a drawable and keeps its zero image id.
        if (call.size() > 2) {
            call[1] = f.image;
            call[2] = f.layer;
        }
        EXPECT_EQ(run(f, call), STATUS_CALLING_ERROR) << call.size() << " parameters";
        EXPECT_EQ(pixels_of(f.core, f.layer), src);
        EXPECT_EQ(f.core.image(f.image)->layers.size(), 1u);
        // A refused call must not leave settings behind for a later run with the last values.
        EXPECT_EQ(f.core.get_data(PLUG_IN_NAME), nullptr);
    }
}

// Yields an all-zero record when nothing is stored or the size is wrong. Tests that need to tell
// absence from zeros look at get_data itself.
ScanArgs stored(Fixture &f) {
    const std::vector<uint8_t> *rec = f.core.get_data(PLUG_IN_NAME);
    ScanArgs a{};
    if (rec != nullptr && rec->size() == sizeof a)
        std::memcpy(&a, rec->data(), sizeof a);
    return a;
}

// Stores the bytes of the struct as they lie in memory, so this test and the plug-in must agree on
// its layout.
void store(Fixture &f, ScanArgs a) {
    std::vector<uint8_t> bytes(sizeof a);
    std::memcpy(bytes.data(), &a, sizeof a);
    f.core.set_data(PLUG_IN_NAME, bytes);
}

TEST(PluginHost, LastValuesReadTheStoredRecord) {
    Fixture f;
    make_host_image(f, 1, 1, RGB_IMAGE, {255, 0, 0});
    // The ids 77 and 88 are made up: the run must work on the image it is given, and finding them
    // afterwards shows the record was left as it was.
    store(f, {77, 88, STANDARD_PAL, ACTION_REDUCE_LUMINANCE, 0});
    // Three parameters are enough in this run mode, since mode, action and target come from the
    // record.
    ASSERT_EQ(run(f, {RUN_WITH_LAST_VALS, f.image, f.layer}), STATUS_SUCCESS);
    // Red 255 becomes 132 under PAL; the same action under NTSC gives 181, as the next test shows.
    EXPECT_EQ(pixels_of(f.core, f.layer), (std::vector<uint8_t>{132, 0, 0})); // PAL, in place
    EXPECT_EQ(f.core.image(f.image)->layers.size(), 1u);
    ScanArgs a = stored(f); // not rewritten
    EXPECT_EQ(a.image, 77);
    EXPECT_EQ(a.drawable, 88);
}

TEST(PluginHost, LastValuesWithNothingStoredUseTheInteractiveDefaults) {
    Fixture f;
    make_host_image(f, 1, 1, RGB_IMAGE, {255, 0, 0});
    ASSERT_EQ(run(f, {RUN_WITH_LAST_VALS, f.image, f.layer}), STATUS_SUCCESS);
    const Image *im = f.core.image(f.image);
    // The second layer and its name give the defaults away: NTSC, luminance reduction, new layer.
    ASSERT_EQ(im->layers.size(), 2u);
    EXPECT_EQ(f.core.layer(im->layers[0])->name, "vesk mask (ntsc, lum redux)");
    // The three-byte source has no alpha, so the corrected pixel is opaque.
    EXPECT_EQ(pixels_of(f.core, im->layers[0]), (std::vector<uint8_t>{181, 0, 0, 255}));
    // Falling back on the defaults does not store them.
    EXPECT_EQ(f.core.get_data(PLUG_IN_NAME), nullptr);
}

TEST(PluginHost, DamagedOrWronglySizedRecordsAreIgnored) {
    // 19 and 21 lie one byte either side of 20, the space five four-byte fields take.
    for (size_t size : {0u, 19u, 21u, 40u}) {
        Fixture f;
        make_host_image(f, 1, 1, RGB_IMAGE, {255, 0, 0});
        f.core.set_data(PLUG_IN_NAME, std::vector<uint8_t>(size, 0x7f));
        ASSERT_EQ(run(f, {RUN_WITH_LAST_VALS, f.image, f.layer}), STATUS_SUCCESS) << size;
        EXPECT_EQ(f.core.image(f.image)->layers.size(), 2u) << size; // the defaults: new layer
    }
    Fixture f; // right size, values no table holds
    make_host_image(f, 1, 1, RGB_IMAGE, {255, 0, 0});
    // Action 9 is out of range, and the whole record is dropped with it: its last field asks for a
    // run in place, yet a new layer appears.
    store(f, {0, 0, 1, 9, 0});
    ASSERT_EQ(run(f, {RUN_WITH_LAST_VALS, f.image, f.layer}), STATUS_SUCCESS);
    EXPECT_EQ(f.core.image(f.image)->layers.size(), 2u);
}

TEST(PluginHost, NonInteractiveRunsNeitherReadNorStoreSettings) {
    Fixture f;
    make_host_image(f, 1, 1, RGB_IMAGE, {255, 0, 0});
    // The record and the call below both work in place, so the resulting colour tells which
    // settings were followed.
    store(f, {1, 2, STANDARD_PAL, ACTION_BLACKEN, 0});
    ASSERT_EQ(run_noninteractive(f, STANDARD_NTSC, ACTION_REDUCE_SATURATION, 0), STATUS_SUCCESS);
    EXPECT_EQ(pixels_of(f.core, f.layer), (std::vector<uint8_t>{201, 0, 0}));
    ScanArgs a = stored(f);
    // The record still holds PAL and blacken, so the call's own settings were not written over it.
    EXPECT_EQ(a.mode, STANDARD_PAL);
    EXPECT_EQ(a.action, ACTION_BLACKEN);
}

TEST(PluginHost, OtherRunModesDoNothing) {
    // Unknown run modes count as success. The other parameters are valid and ask for a new layer,
    // so a run that went ahead would show in the layer count.
    for (int32_t mode : {3, 7, -1}) {
        Fixture f;
        make_host_image(f, 1, 1, RGB_IMAGE, {255, 0, 0});
        EXPECT_EQ(run(f, {mode, f.image, f.layer, 0, 0, 1}), STATUS_SUCCESS);
        EXPECT_EQ(pixels_of(f.core, f.layer), (std::vector<uint8_t>{255, 0, 0}));
        EXPECT_EQ(f.core.image(f.image)->layers.size(), 1u);
    }
}

TEST(PluginHost, GreyDrawablesAreRefusedUntouched) {
    for (int type : {GRAY_IMAGE, GRAYA_IMAGE}) {
        Fixture f;
        // 2 x 2 pixels take four bytes in grey and eight with alpha.
        std::vector<uint8_t> src(type == GRAY_IMAGE ? 4 : 8, 200);
        make_host_image(f, 2, 2, type, src);
        // The parameters themselves are in order, so the refusal is an execution error and not a
        // calling error.
        EXPECT_EQ(run_noninteractive(f, 0, 0, 1), STATUS_EXECUTION_ERROR);
        EXPECT_EQ(pixels_of(f.core, f.layer), src);
        EXPECT_EQ(f.core.image(f.image)->layers.size(), 1u);
    }
}

// The plug-in under an address-space limit that its buffers cannot fit.
TEST(PluginHost, FailedAllocationTouchesNothing) {
#ifdef VESK_SANITIZED
    // GTEST_SKIP returns from the test, so the wrapper is never written in such a build.
    GTEST_SKIP() << "an address-space limit leaves no room for the sanitizers' shadow memory";
#endif
    // The process id in the name keeps test processes running at once out of each other's
    // directory.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vesk-alloc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::path wrapper = dir / "limited-plugin";
    {
        // The inner block closes the stream, so the script is fully written and no longer open for
        // writing when it is run.
        std::ofstream out(wrapper);
        // The shell counts the limit in units of 1024 bytes, so 600000 allows about 614 MB. The
        // limit survives exec, which puts the plug-in in the shell's place with the host's
        // arguments passed on.
        out << "#!/bin/sh\nulimit -v 600000\nexec '" << kPlugin << "' \"$@\"\n";
    }
    ::chmod(wrapper.c_str(), 0755);
    Fixture f;
    std::string error;
    // 16000 x 16000 pixels at four bytes come to 1,024,000,000 bytes, well over the limit. The
    // image is made in this process, which the limit does not touch.
    f.image = f.core.create_image(16000, 16000);
    f.layer = f.core.create_layer(f.image, "Background", 16000, 16000, RGBA_IMAGE, 100, 0, error);
    ASSERT_GE(f.layer, 0) << error;
    ASSERT_TRUE(f.core.add_layer(f.image, f.layer, 0, error));
    // The run helper also expects the exchange to succeed, so the plug-in has to report the
    // failure as a status; dying on it would fail the test.
    EXPECT_EQ(run(f, {RUN_NONINTERACTIVE, f.image, f.layer, 0, 0, 1}, wrapper.string()),
              STATUS_EXECUTION_ERROR);
    // Neither a half-made layer nor an undo step may remain.
    EXPECT_EQ(f.core.image(f.image)->layers.size(), 1u);
    EXPECT_EQ(f.core.undo_steps(), 0u);
    std::filesystem::remove_all(dir);
}

} // namespace
