// The vesk command end to end: real files in, real files out, exit statuses and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/core/data_store.h"
#include "host/image/image_files.h"
#include "plugin/vesk_procedure.h"
#include "tests/command_fixture.h"
#include "tests/json_lines.h"

namespace {

namespace fs = std::filesystem;
using vesk::host::Raster;

// Runs the vesk command on small images in a test folder and compares exit status, printed text
// and written files with fixed expectations. A test prepares its inputs with the helpers below or
// copies the sample in as bars.png, calls vesk(), which returns the status and leaves the two
// output streams in out and err, then loads the results back to look at pixels. The statuses
// expected are 0 for a pass, 1 when more unsafe pixels remain than the tolerance allows, and 2 for
// a refusal or failure. Checks on out and err must come before the next vesk() call, because they
// read the latest run's text.
const std::string kSample = VESK_TEST_SAMPLE;

// Adds image and settings helpers to the command fixture. The names they take go through path(),
// so a test uses the same short name here and in the vesk arguments.
class Cli : public CommandTest {
  protected:
    // Goes through the host's own PNG reader, so pixels arrive as 8-bit samples packed by
    // r.channels: pixel n starts at n * channels.
    Raster load(const std::string &name) {
        Raster r;
        std::vector<std::string> warnings;
        std::string error;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function has to return a raster. A failed load is recorded and the test goes on with
        // whatever r holds.
        EXPECT_TRUE(vesk::host::load_png(path(name).string(), {}, r, warnings, error)) << error;
        return r;
    }

    void save(const std::string &name, const Raster &r) {
        std::string error;
        // In a helper, a failed ASSERT leaves only the helper; the calling test continues with its
        // next line.
        ASSERT_TRUE(vesk::host::save_png(path(name).string(), r, error)) << error;
    }

    // The settings record as the plug-in would have stored it.
    void store_settings(const ScanArgs &rec) {
        // The store sits in the folder "home" under the test folder, the one whose settings the
        // tests with --last-values expect the command to pick up.
        vesk::host::DataStore store(path("home").string());
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&rec);
        // The record is stored as its raw bytes under the plug-in's name, so its size and field
        // order are those of ScanArgs as this test was compiled. A change to that struct changes
        // what the initialisers such as {0, 0, STANDARD_PAL, ACTION_REDUCE_SATURATION, 0} mean.
        store.set(PLUG_IN_NAME, std::vector<uint8_t>(bytes, bytes + sizeof rec));
        std::string error;
        ASSERT_TRUE(store.save(error)) << error;
    }
};

// Fills an image with one colour. The channel count comes from the length of px: {90, 90, 90}
// gives RGB and {255, 0, 0, 0} gives RGBA. An 8 x 8 grey thus holds 64 copies of px, 192 bytes.
Raster solid(uint32_t w, uint32_t h, std::vector<uint8_t> px) {
    Raster r;
    r.width = w;
    r.height = h;
    r.channels = uint32_t(px.size());
    for (uint32_t i = 0; i < w * h; i++)
        r.pixels.insert(r.pixels.end(), px.begin(), px.end());
    return r;
}

// PNG layouts the host's own writer never makes, written with libpng's simplified API.
void write_png(const fs::path &p, uint32_t format, uint32_t w, uint32_t h, const void *pixels,
               const void *colormap = nullptr, uint32_t colormap_entries = 0) {
    // Zeroed first because libpng's simplified API wants its control structure cleared, with the
    // version set, before use.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    image.colormap_entries = colormap_entries;
    // The first 0 turns off conversion to 8 bits, so linear 16-bit input is written as a 16-bit
    // PNG. The second is the row stride, where 0 means rows packed without gaps. The colour map is
    // used only for formats carrying the colour map flag.
    ASSERT_TRUE(png_image_write_to_file(&image, p.c_str(), 0, pixels, 0, colormap))
        << image.message;
}

// Covers three layouts with different outcomes: grey is refused by both run and check, 16-bit RGB
// is reduced with a warning, and a palette image is expanded to plain RGB.
TEST_F(Cli, InputLayouts) {
    const uint8_t grey[4] = {1, 2, 3, 4};
    write_png(path("grey.png"), PNG_FORMAT_GRAY, 2, 2, grey);
    // Two red pixels, then two black ones, hence "2 of 4" and 50 % below. The samples sit at the
    // two ends of the 16-bit range, so they come out as exactly 255 and 0 whatever transfer curve
    // the reduction applies.
    const uint16_t deep[12] = {65535, 0, 0, 65535, 0, 0, 0, 0, 0, 0, 0, 0};
    write_png(path("deep.png"), PNG_FORMAT_LINEAR_RGB, 2, 2, deep);
    // Pixel 0 uses entry 0, red, and pixel 1 uses entry 1, the dark colour 10,20,30. In the RGB
    // output these start at bytes 0 and 3.
    const uint8_t index[4] = {0, 1, 1, 0};
    const uint8_t palette[6] = {255, 0, 0, 10, 20, 30};
    write_png(path("palette.png"), PNG_FORMAT_RGB | PNG_FORMAT_FLAG_COLORMAP, 2, 2, index, palette,
              2);

    EXPECT_EQ(vesk("run grey.png -o out.png"), 2);
    EXPECT_NE(err.find("grey.png: grey images are not supported"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path("out.png")));
    EXPECT_EQ(vesk("check grey.png"), 2);

    EXPECT_EQ(vesk("check deep.png"), 1) << err;
    EXPECT_NE(err.find("16"), std::string::npos) << err; // reduced to 8 bits, with a warning
    EXPECT_EQ(out, "2 of 4 pixels unsafe for NTSC (50 %): fail at 0 %; peaks 93.64/58.49 IRE\n");

    EXPECT_EQ(vesk("run palette.png -o out.png --in-place"), 1) << err; // the red is still unsafe
    Raster r = load("out.png");
    EXPECT_EQ(r.channels, 3u);
    EXPECT_EQ(r.pixels[0], 181); // the red entry, fixed
    // The second palette entry is within the limits, so it has to come through unchanged.
    EXPECT_EQ(r.pixels[3], 10);
}

TEST_F(Cli, RunIntoANewLayerWritesPngOraAndMask) {
    fs::copy_file(kSample, path("bars.png"));
    // The plain run leaves some corrected colours unsafe: status 1.
    ASSERT_EQ(vesk("run bars.png -o fixed.png --mask mask.png"), 1) << err;
    // 307200 is 640 x 480, the whole sample. The number of changed pixels before "of" is left open
    // here.
    EXPECT_NE(out.find("of 307200 pixels changed (NTSC, reduce luminance), into new layer "
                       "\"vesk mask (ntsc, lum redux)\""),
              std::string::npos)
        << out;
    Raster fixed = load("fixed.png");
    EXPECT_EQ(fixed.channels, 3u); // the bottom layer is opaque RGB
    Raster mask = load("mask.png");
    EXPECT_EQ(mask.channels, 4u);
    // Pure red (row 10, bar 6) becomes 181,0,0; white stays white and its mask pixel empty.
    size_t red = (10 * 640 + 5 * 80 + 40) * 3, white = (10 * 640 + 40) * 3;
    // The offsets pick the middle of an 80-pixel bar: red is column 5 * 80 + 40 = 440 of row 10,
    // so byte (6400 + 440) * 3 = 20520 of the RGB data.
    EXPECT_EQ(fixed.pixels[red], 181);
    EXPECT_EQ(fixed.pixels[white], 255);
    // The mask is RGBA, so the same white pixel has its alpha at (6400 + 40) * 4 + 3. Zero there
    // means the new layer leaves that pixel alone.
    EXPECT_EQ(mask.pixels[(10 * 640 + 40) * 4 + 3], 0);

    // The same input again with both choices changed, so that the JSON fields and the layer name
    // have to follow the options and not the defaults.
    ASSERT_EQ(vesk("run bars.png -o layers.ora --standard pal --action saturation --json"), 1)
        << err;
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["standard"], "pal");
    EXPECT_EQ(j["action"], "saturation");
    EXPECT_EQ(j["target"], "new-layer");
    EXPECT_EQ(j["layer"], "vesk mask (pal, sat redux)");
    EXPECT_EQ(j["pixels"], 307200);
    EXPECT_GT(j["changed_pixels"].get<int>(), 0);
    std::string ora = slurp(path("layers.ora"));
    // An ORA file is a ZIP archive whose first entry must be named mimetype. The fixed part of a
    // ZIP local header is 30 bytes and the entry name follows it, so the name's 8 characters start
    // at offset 30.
    EXPECT_EQ(ora.substr(30, 8), "mimetype");
}

// Status 0 is expected because black is within the limits, so blackening leaves nothing unsafe.
// The test counts the differing pixels itself and requires the printed count to match.
TEST_F(Cli, InPlaceChangesOnlyUnsafePixels) {
    fs::copy_file(kSample, path("bars.png"));
    ASSERT_EQ(vesk("run bars.png -o fixed.png --in-place --action blacken --standard pal -q"), 0)
        << err;
    EXPECT_NE(out.find("(PAL, blacken), in place"), std::string::npos) << out;
    Raster before = load("bars.png"), after = load("fixed.png");
    ASSERT_EQ(after.pixels.size(), before.pixels.size());
    size_t changed = 0;
    // Steps by 3 because the sample loads as opaque RGB. The size check above keeps both rasters
    // in step.
    for (size_t i = 0; i < before.pixels.size(); i += 3)
        if (std::memcmp(&before.pixels[i], &after.pixels[i], 3) != 0) {
            changed++;
            // The OR of the three samples is 0 only if each of them is 0, so a changed pixel must
            // be fully black.
            EXPECT_EQ(after.pixels[i] | after.pixels[i + 1] | after.pixels[i + 2], 0);
        }
    // The count has to stand directly before " of 307200", which ties the summary to the
    // difference found in the files.
    EXPECT_NE(out.find(std::to_string(changed) + " of 307200"), std::string::npos) << out;
}

// Goes from an image that passes, through one whose unsafe colour is hidden by zero alpha, to the
// sample, where the count in the JSON is compared with the mask that check writes.
TEST_F(Cli, CheckCountsUnsafePixels) {
    fs::copy_file(kSample, path("bars.png"));
    save("grey.png", solid(8, 8, {90, 90, 90}));
    save("red.png", solid(4, 2, {255, 0, 0, 0})); // transparent: never seen, so not counted
    EXPECT_EQ(vesk("check grey.png"), 0) << err;
    EXPECT_EQ(out, "0 of 64 pixels unsafe for NTSC (0 %): pass at 0 %; peaks within the limits\n");
    EXPECT_EQ(vesk("check red.png --standard pal"), 0) << err;
    EXPECT_EQ(out, "0 of 8 pixels unsafe for PAL (0 %): pass at 0 %; peaks within the limits; 8 "
                   "more under fully transparent pixels, not counted\n");
    EXPECT_EQ(vesk("check bars.png --mask unsafe.png --json"), 1) << err;
    auto j = nlohmann::json::parse(out);
    EXPECT_GT(j["unsafe_pixels"].get<int>(), 100000);
    Raster mask = load("unsafe.png");
    // Counts the alpha bytes, at index 3 of each RGBA pixel. The mask marks an unsafe pixel with
    // alpha 255, so the total has to equal unsafe_pixels.
    size_t opaque = 0;
    for (size_t i = 3; i < mask.pixels.size(); i += 4)
        opaque += mask.pixels[i] == 255;
    EXPECT_EQ(opaque, j["unsafe_pixels"].get<size_t>());
}

TEST_F(Cli, LastValuesUseTheStoredSettings) {
    save("red.png", solid(2, 2, {255, 0, 0}));
    // Nothing stored: the interactive defaults (NTSC, reduce luminance, new layer).
    ASSERT_EQ(vesk("run red.png -o a.png --last-values"), 1) << err; // still unsafe
    EXPECT_NE(out.find("(NTSC, reduce luminance), into new layer"), std::string::npos) << out;
    // A run that falls back on the defaults must not create a settings file. This has to be
    // checked before store_settings puts a record under the same home folder.
    EXPECT_FALSE(fs::exists(path("home/procedure-data")));

    // Differs from the defaults in standard, action and target, so the next summary can only come
    // from the stored record. The final 0 goes with the "in place" expected below.
    store_settings({0, 0, STANDARD_PAL, ACTION_REDUCE_SATURATION, 0});
    ASSERT_EQ(vesk("run red.png -o b.png --last-values"), 1) << err;
    EXPECT_NE(out.find("(PAL, reduce saturation), in place"), std::string::npos) << out;
    // Red under PAL with reduced saturation gives 164 in the red channel, against 181 for NTSC
    // with reduced luminance, so the pixel also shows which settings were used.
    EXPECT_EQ(load("b.png").pixels[0], 164);
}

// A stored record of the right size that no table indexes: the plug-in works with its defaults,
// and the summary names those, beside the layer they named.
TEST_F(Cli, LastValuesOnAnUnusableRecordReportTheDefaultsUsed) {
    save("red.png", solid(2, 2, {255, 0, 0}));
    // Each record has one value outside its table, above it or below zero, and otherwise usable
    // ones. One bad value discards the whole record: the valid PAL beside action 9 is not kept,
    // nor is the final 0 that would otherwise mean in place.
    const ScanArgs records[] = {
        {0, 0, 7, ACTION_REDUCE_SATURATION, 0},
        {0, 0, STANDARD_PAL, 9, 0},
        {0, 0, -1, ACTION_BLACKEN, 0},
    };
    for (const ScanArgs &rec : records) {
        // Adds the record's values to any failure message, since the checks in the loop are the
        // same for each record.
        SCOPED_TRACE(testing::Message() << "mode " << rec.mode << " action " << rec.action);
        store_settings(rec);
        ASSERT_EQ(vesk("run red.png -o a.png -q --last-values"), 1) << err;
        EXPECT_EQ(out, "4 of 4 pixels changed (NTSC, reduce luminance), into new layer \"vesk mask "
                       "(ntsc, lum redux)\"; 4 were unsafe; 4 still unsafe (100 %): fail at 0 %; "
                       "--strict fixes every pixel\n");
        ASSERT_EQ(vesk("run red.png -o a.png -q --last-values --json"), 1) << err;
        auto j = nlohmann::json::parse(out);
        EXPECT_EQ(j["standard"], "ntsc");
        EXPECT_EQ(j["action"], "luminance");
        EXPECT_EQ(j["target"], "new-layer");
        EXPECT_EQ(j["layer"], "vesk mask (ntsc, lum redux)");
        EXPECT_EQ(load("a.png").pixels[0], 181);
    }
}

// Both cases must stop with status 2 and leave neither an output image nor a settings file behind.
TEST_F(Cli, InteractiveWithoutADisplayFailsAtOnce) {
    save("red.png", solid(2, 2, {255, 0, 0}));
    // env is an assignment passed to vesk() for that one command. An empty DISPLAY is reported in
    // the same words as one that is not set.
    struct Case {
        const char *env;
        const char *message;
    };
    const Case cases[] = {
        {"DISPLAY=", "needs a display, but DISPLAY is not set"},
        {"DISPLAY=:7391", "the display ':7391' cannot be opened"}, // set, but nothing answers
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vesk("run red.png -o a.png --interactive", c.env), 2) << c.env;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.env << "\n" << err;
        EXPECT_EQ(err.find("Gtk"), std::string::npos) << err; // refused before the plug-in ran
        EXPECT_FALSE(fs::exists(path("a.png")));
        EXPECT_FALSE(fs::exists(path("home/procedure-data")));
    }
}

// Stored settings that change the image in place: --mask has nothing to write, the work stays.
TEST_F(Cli, ARunInPlaceWithAMaskKeepsItsOutput) {
    save("red.png", solid(2, 2, {255, 0, 0}));
    store_settings({0, 0, STANDARD_NTSC, ACTION_REDUCE_LUMINANCE, 0});
    // Status 1 comes from the red that is still unsafe, not from the mask. Asking for both
    // --in-place and --mask on the command line is refused with 2, but here the target is known
    // only from the stored record, so the run finishes and reports the mask on stderr.
    ASSERT_EQ(vesk("run red.png -o out.png --last-values --mask mask.png"), 1) << err;
    EXPECT_NE(err.find("no mask to write to mask.png"), std::string::npos) << err;
    EXPECT_NE(out.find("in place"), std::string::npos) << out;
    EXPECT_EQ(load("out.png").pixels[0], 181);
    EXPECT_FALSE(fs::exists(path("mask.png")));
}

// unsafe_pixels: what the filter found unsafe; changed_pixels: pixels of the written output whose
// bytes differ from the input's. Both the same in place and into a new layer.
TEST_F(Cli, RunCountsUnsafeAndChangedPixels) {
    // Transparent red, opaque red, grey: the transparent red is counted apart however the run
    // goes, though into a new layer its mask pixel stays clear.
    Raster mixed;
    mixed.width = 3;
    mixed.height = 1;
    mixed.channels = 4;
    // Three RGBA pixels, so the two reds differ only in alpha. Just the opaque one counts in
    // unsafe_pixels, which is why the mixed cases expect 1 unsafe and 1 transparent.
    mixed.pixels = {255, 0, 0, 0, 255, 0, 0, 255, 90, 90, 90, 255};
    save("mixed.png", mixed);
    fs::copy_file(kSample, path("bars.png"));
    // Must run before the table: fixed.png is an input of later cases, already corrected once.
    ASSERT_EQ(vesk("run bars.png -o fixed.png --in-place -q"), 1) << err;
    // The expected counts for one input and option set. There is no field for changed pixels,
    // because the loop works that number out from the two files.
    struct Case {
        const char *input, *options;
        uint64_t unsafe, transparent, still;
    };
    const Case cases[] = {
        {"mixed.png", "--action blacken", 1, 1, 0},
        {"mixed.png", "--action blacken --in-place", 1, 1, 0},
        {"mixed.png", "--action saturation", 1, 1, 1},
        {"bars.png", "--in-place", 144000, 0, 96000},
        // Corrected colours that rounding leaves just over a limit: unsafe, yet unchanged.
        {"fixed.png", "--in-place", 96000, 0, 96000},
        {"fixed.png", "", 96000, 0, 96000},
    };
    for (const Case &c : cases) {
        const std::string args = std::string("run ") + c.input + " -o out.png -q " + c.options;
        // With the default tolerance of 0, a single pixel left unsafe is enough for status 1.
        const int status = c.still > 0 ? 1 : 0;
        ASSERT_EQ(vesk(args + " --json"), status) << args << "\n" << err;
        auto j = nlohmann::json::parse(out);
        Raster before = load(c.input), after = load("out.png");
        // Equal sizes are needed before the comparison below, which walks both buffers with the
        // input's channel count.
        ASSERT_EQ(before.pixels.size(), after.pixels.size()) << args;
        uint64_t changed = 0;
        // Compares whole pixels, alpha included, so a pixel counts once however many of its
        // samples differ.
        for (size_t i = 0; i < before.pixels.size(); i += before.channels)
            changed += std::memcmp(&before.pixels[i], &after.pixels[i], before.channels) != 0;
        EXPECT_EQ(j["unsafe_pixels"], c.unsafe) << args;
        // The default of 0 lets a summary without this field stand for no transparent pixels.
        EXPECT_EQ(j.value("unsafe_transparent_pixels", 0u), c.transparent) << args;
        EXPECT_EQ(j["changed_pixels"], changed) << args;
        EXPECT_EQ(j["still_unsafe_pixels"], c.still) << args;
        // The same command again without --json, so the text summary is held to the same numbers
        // and status.
        ASSERT_EQ(vesk(args), status) << args << "\n" << err;
        // Everything before the first " of " must be the count, so the summary has to begin with
        // it.
        EXPECT_EQ(out.substr(0, out.find(" of ")), std::to_string(changed)) << out;
        EXPECT_NE(out.find("; " + std::to_string(c.unsafe) + " were unsafe"), std::string::npos)
            << out;
    }
    // check gives the same count, under the same name.
    ASSERT_EQ(vesk("check fixed.png --json --mask unsafe.png"), 1) << err;
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["unsafe_pixels"], 96000);
    // The mask is reported under the name given on the command line, not as a full path.
    EXPECT_EQ(j["mask"], "unsafe.png");
}

// A run says what its output leaves unsafe, as a check of that output finds it, and is judged
// by it: the plain fix leaves flat red unsafe, and two thirds of the bars' corrected colours,
// in place or into a new layer; the strict fix leaves nothing.
TEST_F(Cli, ARunIsJudgedByWhatItLeavesUnsafe) {
    save("red.png", solid(64, 64, {255, 0, 0}));
    fs::copy_file(kSample, path("bars.png"));
    // The hint belongs only to runs that leave something unsafe, so the cases with 0 still unsafe
    // end without it.
    const std::string hint = "; --strict fixes every pixel\n";
    // tail is compared with the end of the printed summary. In the figures, 64 x 64 red pixels
    // make 4096, and 96000 of 307200 is 31.25 %, printed as 31.2.
    struct Case {
        const char *args;
        uint64_t still;
        int status;
        std::string tail;
    };
    const Case cases[] = {
        {"red.png --in-place", 4096, 1,
         "; 4096 were unsafe; 4096 still unsafe (100 %): fail at 0 %" + hint},
        {"red.png --in-place --strict", 0, 0,
         "; 4096 were unsafe; 0 still unsafe (0 %): pass at 0 %\n"},
        {"red.png --in-place --tolerance 100", 4096, 0,
         "; 4096 still unsafe (100 %): pass at 100 %" + hint},
        {"bars.png --in-place", 96000, 1,
         "; 144000 were unsafe; 96000 still unsafe (31.2 %): fail at 0 %" + hint},
        {"bars.png", 96000, 1,
         "; 144000 were unsafe; 96000 still unsafe (31.2 %): fail at 0 %" + hint},
        {"bars.png --action saturation --strict", 0, 0, "; 0 still unsafe (0 %): pass at 0 %\n"},
    };
    for (const Case &c : cases) {
        const std::string args = std::string("run ") + c.args + " -o out.png -q";
        EXPECT_EQ(vesk(args), c.status) << args << "\n" << err;
        // Guards the subtraction in the next check: with output shorter than the tail, the
        // unsigned difference would wrap round and substr would throw.
        ASSERT_GE(out.size(), c.tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << args;
        EXPECT_EQ(vesk(args + " --json"), c.status) << args;
        EXPECT_EQ(nlohmann::json::parse(out)["still_unsafe_pixels"], c.still) << args;
        // Judged by what remains and not by c.status, because this check runs with the default
        // tolerance. The case with --tolerance 100 passes its run with status 0, yet a check of
        // its output gives 1.
        EXPECT_EQ(vesk("check out.png --json -q"), c.still > 0 ? 1 : 0);
        EXPECT_EQ(nlohmann::json::parse(out)["unsafe_pixels"], c.still) << args;
    }
    // A batch's lines and summary, judged the same way.
    fs::create_directories(path("fixed"));
    EXPECT_EQ(vesk("run red.png bars.png -o fixed --in-place -q"), 1) << err;
    EXPECT_NE(
        out.find("red.png -> fixed/red.png: 4096 of 4096 pixels changed (NTSC, reduce "
                 "luminance), in place; 4096 were unsafe; 4096 still unsafe (100 %): fail at 0 %" +
                 hint),
        std::string::npos)
        << out;
    // 4096 from red.png plus 96000 from bars.png. The comma picks out the batch summary, since the
    // line for a single image goes on with " (" after "still unsafe".
    EXPECT_NE(out.find(" 100096 still unsafe, "), std::string::npos) << out;
    EXPECT_EQ(vesk("run red.png bars.png -o fixed --in-place -q --json"), 1) << err;
    std::istringstream lines(out);
    std::vector<nlohmann::json> j;
    for (std::string line; std::getline(lines, line);)
        j.push_back(nlohmann::json::parse(line));
    // One JSON object per line: the two images in the order given, then the summary of the batch.
    ASSERT_EQ(j.size(), 3u) << out;
    EXPECT_EQ(j[0]["still_unsafe_pixels"], 4096);
    EXPECT_EQ(j[1]["still_unsafe_pixels"], 96000);
    EXPECT_EQ(j[1]["verdict"], "fail");
    EXPECT_EQ(j[1]["status"], 1);
    EXPECT_EQ(j[2]["still_unsafe_pixels"], 100096);
    EXPECT_EQ(vesk("run red.png bars.png -o fixed --in-place -q --strict"), 0) << err;
    EXPECT_NE(out.find(" 0 still unsafe, "), std::string::npos) << out;
}

// A file name is bytes: JSON output replaces what is not UTF-8 and stays valid.
TEST_F(Cli, JsonSurvivesAnyFileNameAndReportsErrors) {
    // The byte e9 is an accented letter in Latin-1 but is not valid UTF-8 before a full stop. The
    // full stop also ends the hex escape, as it is not a hex digit.
    const std::string latin1 = "caf\xe9.png";
    save(latin1, solid(2, 2, {255, 0, 0}));
    // field is the JSON member that must be present. Where status is not 2, it must also hold the
    // file name with its bad byte replaced.
    struct Case {
        std::string args;
        int status;
        const char *field;
    };
    const Case cases[] = {
        {"run '" + latin1 + "' -o out.png --json -q", 1, "file"},
        {"check '" + latin1 + "' --json -q", 1, "file"},
        {"run '" + latin1 + "' -o 'out-" + latin1 + "' --json -q", 1, "output"},
        {"run missing.png -o out.png --json", 2, "error"},
        {"check missing.png --json", 2, "error"},
        {"run '" + latin1 + "' -o out.png --json --standard secam", 2, "error"},
        {"check '" + latin1 + "' --mask '" + latin1 + "' --json", 2, "error"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vesk(c.args), c.status) << c.args << "\n" << err;
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(out)) << c.args << "\n" << out;
        ASSERT_TRUE(j.contains(c.field)) << c.args << "\n" << out;
        if (c.status == 2) {
            EXPECT_EQ(j["status"], 2) << c.args;
            const std::string message = j["error"];
            // Only the last 12 characters are looked for on stderr, so a file name earlier in the
            // message, which JSON may have altered, does not matter. The message must have at
            // least 12 characters, or the subtraction wraps and substr throws.
            EXPECT_NE(err.find(message.substr(message.size() - 12)), std::string::npos)
                << c.args << "\n"
                << err;
        } else {
            EXPECT_NE(j[c.field].get<std::string>().find("\xef\xbf\xbd"), std::string::npos)
                << out; // U+FFFD
        }
    }
}

// A summary nobody received is no success.
TEST_F(Cli, WriteErrorsOnStdoutFailTheCommand) {
    save("red.png", solid(2, 2, {255, 0, 0}));
    // Writes to /dev/full fail as if the disk were full. The commands below would otherwise end
    // with 0 or 1, so a 2 shows that the lost output overrides the verdict.
    stdout_to = "/dev/full";
    for (const char *args : {"run red.png -o out.png -q", "run red.png -o out.png -q --json",
                             "check red.png -q", "procedures", "procedures --json", "--help"}) {
        EXPECT_EQ(vesk(args), 2) << args;
        EXPECT_NE(err.find("cannot write to standard output"), std::string::npos) << args << err;
    }
}

// The CRC-32 that PNG chunks carry, worked out bit by bit from the lowest bit up. When the low bit
// is 1, 0u - 1 is all ones and the polynomial is applied after the shift; when it is 0, the mask
// is 0 and only the shift remains. Bytes are read as unsigned char so that values above 127 do not
// extend their sign into the upper bits. No bytes at all give 0.
uint32_t crc32_of(const std::string &bytes) {
    uint32_t c = 0xffffffff;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Most significant byte first, the order PNG uses for its numbers: 2000 is 0x7d0 and becomes 00 00
// 07 d0. The braces build a string of exactly four characters, zero bytes included.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Lays out a chunk as length, type, data and checksum. The length counts the data alone, while the
// checksum covers type and data, which is why those two are joined first. The type must be four
// characters.
std::string png_chunk(const std::string &type, const std::string &data) {
    std::string body = type + data;
    return be32(uint32_t(data.size())) + body + be32(crc32_of(body));
}

// A valid header announcing width x height, then far too little pixel data: what a
// decompression bomb looks like before it is inflated.
std::string png_bomb(uint32_t width, uint32_t height) {
    // The literals with zero bytes are given explicit lengths, as a string built from a plain
    // literal would stop at the first zero. The header data is 4 + 4 + 5 = 13 bytes, the size IHDR
    // must have.
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5)) +
           png_chunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\x01", 8));
}

void write_bytes(const fs::path &p, const std::string &bytes) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and is
    // complete before the command reads it.
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST_F(Cli, BadInputAndUsageAreRefusedWithNothingWritten) {
    save("red.png", solid(2, 2, {255, 0, 0}));
    const std::string good = slurp(path("red.png"));
    write_bytes(path("empty.png"), "");
    write_bytes(path("truncated.png"), good.substr(0, good.size() / 2));
    std::string bad_crc = good;
    // Byte 29 follows the 8-byte signature, 4 bytes of length, 4 of type and 13 of header data, so
    // it is the first byte of the checksum and the header itself stays intact.
    bad_crc[29] ^= 0x55; // inside the header's checksum
    write_bytes(path("badcrc.png"), bad_crc);
    write_bytes(path("bomb.png"), png_bomb(100000, 100000));
    // 2000 x 2000 is 4,000,000 pixels, which lies between the two limits, 1000 and 5000000, that
    // the cases below set for it.
    write_bytes(path("small-bomb.png"), png_bomb(2000, 2000));
    write_bytes(path("notimage.png"), "hello");
    write_bytes(path("plain.txt"), "a file, not a folder");
    fs::create_directories(path("folder.png"));
    save("existing.png", solid(2, 2, {1, 2, 3}));
    // A second name for the same file. Comparing paths could not tell that a mask written to
    // hard.png lands on existing.png.
    fs::create_hard_link(path("existing.png"), path("hard.png"));
    fs::create_symlink("out.png", path("link.png")); // leads to the output, not there yet
    // args is the whole command line and message a fragment that stderr must contain; status 2 is
    // expected throughout.
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"run missing.png -o out.png", "missing.png: No such file or directory"},
        {"run folder.png -o out.png", "folder.png: is a folder: name the images in it, as in vesk "
                                      "run folder.png/*.png, or list them in a file for --from"},
        {"check sub/", "sub/: is a folder: name the images in it, as in vesk check sub/*.png"},
        {"run empty.png -o out.png", "empty.png: empty file"},
        {"run truncated.png -o out.png", "truncated.png: truncated PNG data"},
        {"run badcrc.png -o out.png", "badcrc.png: PNG checksum error in IHDR"},
        {"run bomb.png -o out.png", "bomb.png: 100000 x 100000 pixels exceeds the limit"},
        {"run small-bomb.png -o out.png --max-pixels 1000", "exceeds the limit of 1000 pixels"},
        // Raised past the image's size, the limit lets it through to its missing data.
        {"run small-bomb.png -o out.png --max-pixels 5000000",
         "small-bomb.png: damaged PNG data: not enough image data"},
        {"run notimage.png -o out.png", "notimage.png: not a PNG file"},
        {"run red.png -o plain.txt/out.png", "plain.txt is not a folder"},
        {"run red.png -o out.jpg", "unknown output extension"},
        {"run red.png -o red.png", "overwrite the input"},
        {"run red.png -o nofolder/out.png", "nofolder"},
        {"run red.png -o out.png --mask m.tif", "unknown mask extension"},
        {"run red.png -o out.png --in-place --mask m.png", "--mask needs a new layer"},
        {"run red.png -o out.png --mask out.png", "out.png: the mask would overwrite the output"},
        {"run red.png -o out.png --mask link.png", "the mask would overwrite the output"},
        {"run red.png -o existing.png --mask hard.png", "the mask would overwrite the output"},
        {"run red.png -o out.png --mask ./sub/../out.png", "the mask would overwrite the output"},
        {"run red.png -o out.png --standard secam", "--standard: 'secam' is not one of ntsc, pal"},
        {"run red.png -o out.png --action foo",
         "--action: 'foo' is not one of luminance, saturation, blacken"},
        {"run red.png -o out.png --max-pixels -1",
         "--max-pixels: '-1' is not a whole number of pixels from 1 to"},
        {"run red.png -o out.png --max-pixels abc", "--max-pixels: 'abc' is not a whole number"},
        {"check red.png --max-pixels 99999999999999999999", "'99999999999999999999' is not a"},
        {"run red.png -o out.png --timeout x",
         "--timeout: 'x' is not a number of seconds above 0 and at most 2000000"},
        {"run red.png -o out.png --timeout nan", "--timeout: 'nan' is not a number of seconds"},
        {"check red.png --timeout inf", "--timeout: 'inf' is not a number of seconds"},
        {"check red.png --timeout 0", "--timeout: '0' is not a number of seconds"},
        {"run red.png -o out.png --timeout -2", "--timeout: '-2' is not a number of seconds"},
        {"run red.png -o out.png --frobnicate", "unknown option --frobnicate"},
        {"check red.png --frobnicate", "unknown option --frobnicate"},
        {"--frobnicate", "unknown option --frobnicate"},
        {"run red.png -o out.png --last-values --action blacken", "excludes"},
        {"run red.png", "--output"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"check missing.png", "missing.png"},
        // A limit under a millisecond is one millisecond, not none at all.
        {"check red.png --timeout 1e-9", "did not finish within 0.001 seconds"},
        {"check - --from -", "--from - reads the list from standard input"},
        {"run red.png - -o sub --from -", "--from - reads the list from standard input"},
    };
    // Needed before the loop: "check sub/" must find a folder, and ./sub/../out.png resolves to
    // out.png only if sub exists.
    fs::create_directories(path("sub"));
    for (const Case &c : cases) {
        EXPECT_EQ(vesk(c.args), 2) << c.args << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        EXPECT_EQ(err.find("179769"), std::string::npos) << c.args; // no range of a double
        EXPECT_FALSE(fs::exists(path("out.png"))) << c.args;
        EXPECT_FALSE(fs::exists(path("out.jpg"))) << c.args;
    }
    // Had a refused run replaced existing.png with a new file, hard.png would still hold the old
    // bytes and the two would differ.
    EXPECT_EQ(slurp(path("existing.png")), slurp(path("hard.png")));
}

// Another user's link in a sticky, world-writable folder is never followed: as an output, a
// mask or a report, it is refused before any work, so nothing of the result is printed.
TEST_F(Cli, AStrangersLinkInASharedFolderIsRefusedBeforeAnyWork) {
    save("red.png", solid(2, 2, {255, 0, 0}));
    fs::create_directories(path("shared"));
    // Mode 01777 is the sticky bit plus write access for everyone, as on /tmp. It is set with
    // chmod because the umask would cut down the mode of a newly created folder.
    ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
    // Any user id will do as long as it is not the one running the test.
    const uid_t stranger = ::geteuid() == 12345 ? 12346 : 12345;
    for (const char *name : {"out.png", "r.html"}) {
        fs::create_symlink(path(std::string("target-") + name),
                           path(std::string("shared/") + name));
        // lchown changes the owner of the link itself and not of its target; a group of -1 leaves
        // the group alone. Giving files away needs privileges, so the test is skipped where the
        // call fails.
        if (::lchown(path(std::string("shared/") + name).c_str(), stranger, gid_t(-1)) != 0)
            GTEST_SKIP() << "cannot give a link to another user here";
    }
    for (const char *args :
         {"run red.png -o shared/out.png", "run red.png -o o.png --mask shared/out.png",
          "check red.png --report shared/r.html", "check red.png red.png --report shared/r.html"}) {
        EXPECT_EQ(vesk(args), 2) << args << "\n" << err;
        EXPECT_EQ(out, "") << args;
        EXPECT_NE(err.find("a symbolic link in a shared folder, not followed"), std::string::npos)
            << args << "\n"
            << err;
        // One newline means one message, even for the check that names two images.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << args << "\n" << err;
        // The links point to files that do not exist, so either target appearing would show that a
        // link had been followed.
        EXPECT_FALSE(fs::exists(path("target-out.png")) || fs::exists(path("target-r.html")));
    }
}

// An option given twice takes its last value, as most commands do; -j is --jobs.
TEST_F(Cli, AnOptionGivenTwiceTakesTheLastValue) {
    save("red.png", solid(2, 2, {255, 0, 0}));
    ASSERT_EQ(vesk("check red.png --json --standard ntsc"), 1) << err;
    const std::string ntsc = out;
    ASSERT_EQ(vesk("check red.png --json --standard pal"), 1) << err;
    const std::string pal = out;
    // The two reports must differ, or the comparisons below would hold whichever value won. Both
    // orders are then tried, so a rule of first value wins cannot pass.
    ASSERT_NE(ntsc, pal);
    EXPECT_EQ(vesk("check red.png --json --standard ntsc --standard pal"), 1) << err;
    EXPECT_EQ(out, pal);
    EXPECT_EQ(vesk("check red.png --json --standard pal --standard ntsc"), 1) << err;
    EXPECT_EQ(out, ntsc);
    // All of red.png is unsafe, so tolerance 0 fails and tolerance 100 passes. Only the order of
    // the two differs between this line and the next, which makes the status show which one
    // counted.
    EXPECT_EQ(vesk("check red.png red.png -j 1 -j 2 --tolerance 100 --tolerance 0 -q"), 1) << err;
    EXPECT_EQ(vesk("check red.png red.png -j 2 --tolerance 0 --tolerance 100 -q"), 0) << err;
}

// Checks that the listing has the plug-in's name, menu path and a parameter name, then that the
// help and version options end with status 0.
TEST_F(Cli, ProceduresHelpAndVersion) {
    ASSERT_EQ(vesk("procedures"), 0) << err;
    EXPECT_NE(out.find("plug_in_vesk"), std::string::npos);
    EXPECT_NE(out.find("<Image>/Filters/Colors/Vesk"), std::string::npos);
    EXPECT_NE(out.find("new_layerp"), std::string::npos);
    ASSERT_EQ(vesk("procedures --json"), 0) << err;
    const auto procedures = json_lines(out); // one line each
    ASSERT_FALSE(procedures.empty()) << out;
    EXPECT_EQ(procedures[0]["name"], "plug_in_vesk");
    EXPECT_EQ(procedures[0]["params"].size(), 6u);
    EXPECT_EQ(vesk("--help"), 0);
    EXPECT_NE(out.find("run"), std::string::npos);
    EXPECT_EQ(vesk("run --help"), 0);
    EXPECT_NE(out.find("--last-values"), std::string::npos);
    EXPECT_EQ(vesk("--version"), 0);
    EXPECT_EQ(out.substr(0, 5), "vesk ");
}

} // namespace
