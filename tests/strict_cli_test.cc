// The vesk command with the strict procedure: --strict runs, checks under chosen limits, and the
// refusals of limits before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/core/data_store.h"
#include "host/image/image_files.h"
#include "plugin-strict/vesk_strict_procedure.h"
#include "tests/command_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs the vesk command and judges it by its exit status, its output and the files it writes. In
// these tests a check ends with 0 when a picture passes, 1 when it fails, and 2 goes with refused
// limits. The usual path is a strict run into fixed.png, then a separate check of that file under
// the same standard and limits, so the run is not taken at its own word. The fixture's out and err
// hold the text of the latest command, so a result must be read before the next one is started.
const std::string kSample = VESK_TEST_SAMPLE;

class StrictCli : public CommandTest {
  protected:
    // The lines vesk printed, each one JSON object.
    std::vector<nlohmann::json> json_lines() const {
        // The parser throws on a line that is not JSON, so stray text among the output fails the
        // test.
        std::vector<nlohmann::json> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    // The count of unsafe pixels that a check gives. Both 0 and 1 are accepted as status, since
    // the caller wants the number and not the verdict. The report stays in out, so a caller can
    // read more fields from it afterwards.
    uint64_t unsafe_in(const std::string &args) {
        EXPECT_NE(vesk("check -q --json " + args), 2) << err;
        return json_lines().at(0).at("unsafe_pixels").get<uint64_t>();
    }
};

TEST_F(StrictCli, StrictRunLeavesNothingUnsafe) {
    // Two standards by two actions make four runs, each judged under its own standard.
    for (const char *standard : {"ntsc", "pal"})
        for (const char *action : {"luminance", "saturation"}) {
            SCOPED_TRACE(std::string(standard) + " " + action);
            const std::string how = std::string(" --standard ") + standard;
            ASSERT_EQ(vesk("run --strict -q --json '" + kSample + "' -o fixed.png" + how +
                           " --action " + action),
                      0)
                << err;
            const nlohmann::json run = json_lines().at(0);
            EXPECT_EQ(run.at("strict"), true);
            // The defaults are named as any limits are.
            EXPECT_EQ(run.at("composite_limit"), 110.0);
            EXPECT_EQ(run.at("chroma_limit"), 50.0);
            // If the run changed nothing, the check below would pass without showing that anything
            // was corrected.
            EXPECT_GT(run.at("changed_pixels").get<uint64_t>(), 0u);
            EXPECT_EQ(vesk("check -q fixed.png" + how), 0) << out << err;
            // Searching backwards from position 0 matches only at the very start, so "10 of " does
            // not pass for "0 of ".
            EXPECT_EQ(out.rfind("0 of ", 0), 0u) << out;
            // With no limits given and no peak over them, the text has no IRE figure to show.
            EXPECT_EQ(out.find(" IRE"), std::string::npos) << out;
        }
}

TEST_F(StrictCli, StrictRunSaysSo) {
    // No standard is given, so the NTSC in the text also shows the default.
    ASSERT_EQ(vesk("run --strict -q '" + kSample + "' -o fixed.png --action saturation"), 0) << err;
    EXPECT_NE(out.find("(NTSC, reduce saturation, strict)"), std::string::npos) << out;
    EXPECT_NE(out.find("vesk strict mask (ntsc, sat redux)"), std::string::npos) << out;
    ASSERT_EQ(vesk("run --strict -q '" + kSample +
                   "' -o fixed.png --composite-limit 100 --chroma-limit 40"),
              0)
        << err;
    EXPECT_NE(out.find("strict at 100/40 IRE"), std::string::npos) << out;
    // What a run under limits leaves passes a check under the same limits, not the plain one's
    // verdict alone.
    EXPECT_EQ(vesk("check -q fixed.png --composite-limit 100 --chroma-limit 40"), 0) << out;
    // The total is the sample's own pixel count, so another sample would need another number here.
    EXPECT_NE(out.find("0 of 307200 pixels unsafe for NTSC at 100/40 IRE"), std::string::npos)
        << out;
}

TEST_F(StrictCli, LowerLimitsFindMore) {
    const uint64_t plain = unsafe_in("'" + kSample + "'");
    // With no unsafe pixels at the start, the comparisons below could hold trivially.
    ASSERT_GT(plain, 0u);
    // Given at their defaults, the limits find exactly what the fixed test finds.
    EXPECT_EQ(unsafe_in("'" + kSample + "' --composite-limit 110 --chroma-limit 50"), plain);
    // Only one limit is lowered: a pixel over 110 is also over 100, so the count cannot fall. It
    // may stay equal if no pixel lies between the two.
    const uint64_t composite = unsafe_in("'" + kSample + "' --composite-limit 100");
    EXPECT_GE(composite, plain);
    // Still the report of the check at 100, and read before the next command replaces it. The
    // limit that was not given must show its default of 50.
    const nlohmann::json j = json_lines().at(0);
    EXPECT_EQ(j.at("composite_limit"), 100.0);
    EXPECT_EQ(j.at("chroma_limit"), 50.0);
    EXPECT_GE(unsafe_in("'" + kSample + "' --chroma-limit 30"), plain);
    // With both limits raised, a pixel that fails here fails at the defaults too, so the count
    // cannot grow.
    EXPECT_LE(unsafe_in("'" + kSample + "' --composite-limit 150 --chroma-limit 80"), plain);

    // The mask marks exactly the pixels that the count gives.
    ASSERT_EQ(vesk("check -q '" + kSample + "' --composite-limit 100 --mask marks.png"), 1);
    vesk::host::Raster marks;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(vesk::host::load_png(path("marks.png").string(), {}, marks, warnings, error))
        << error;
    // The loop takes every fourth byte from index 3 as alpha, which holds only for four channels.
    ASSERT_EQ(marks.channels, 4u);
    // A pixel is marked when its alpha is not 0, whatever its colour or opacity.
    uint64_t marked = 0;
    for (size_t i = 3; i < marks.pixels.size(); i += 4)
        marked += marks.pixels[i] != 0;
    EXPECT_EQ(marked, composite);
}

// A check gives how far over the limits a picture goes, over at least one of them; what a strict
// run under the same limits leaves reads within them.
TEST_F(StrictCli, PeaksGoOverTheLimitsUntilAStrictRun) {
    // Each string goes unchanged to the checks and to the run, so all of them work under the same
    // limits; the empty one stands for the defaults.
    for (const char *limits : {"", " --composite-limit 100 --chroma-limit 40",
                               " --standard pal --composite-limit 120 --chroma-limit 30"}) {
        SCOPED_TRACE(limits);
        ASSERT_EQ(vesk("check -q --json '" + kSample + "'" + limits), 1) << err;
        const nlohmann::json j = json_lines().at(0);
        // Asked first because a picture within its limits gives null here, as the end of this test
        // shows.
        ASSERT_TRUE(j.at("composite_peak_ire").is_number()) << j;
        ASSERT_TRUE(j.at("chroma_peak_ire").is_number()) << j;
        // One peak over its limit is enough: a picture that fails for its chroma alone may have a
        // composite peak within bounds.
        EXPECT_TRUE(j.at("composite_peak_ire") > j.at("composite_limit") ||
                    j.at("chroma_peak_ire") > j.at("chroma_limit"))
            << j;
        // The same check again as text, which has its own wording for the peaks.
        ASSERT_EQ(vesk("check -q '" + kSample + "'" + limits), 1) << err;
        EXPECT_NE(out.find("; peaks "), std::string::npos) << out;
        EXPECT_NE(out.find(" IRE\n"), std::string::npos) << out;

        ASSERT_EQ(vesk("run -q --strict '" + kSample + "' -o fixed.png" + limits), 0) << err;
        ASSERT_EQ(vesk("check -q fixed.png" + std::string(limits)), 0) << err;
        EXPECT_NE(out.find("pass at 0 %; peaks within the limits\n"), std::string::npos) << out;
        // In JSON a picture within the limits has null for the peak, where the text says so in
        // words.
        ASSERT_EQ(vesk("check -q --json fixed.png" + std::string(limits)), 0) << err;
        EXPECT_TRUE(json_lines().at(0).at("composite_peak_ire").is_null()) << out;
    }
}

// In place, nothing marks the unsafe pixels: the count comes from a check pass, under the run's
// own limits.
TEST_F(StrictCli, InPlaceCountsUnderTheRunsLimits) {
    // The reference is a check of the untouched sample at the same composite limit, with chroma
    // left at its default in both commands.
    const uint64_t expected = unsafe_in("'" + kSample + "' --composite-limit 100");
    ASSERT_EQ(vesk("run --strict --in-place -q --json '" + kSample +
                   "' -o fixed.png --composite-limit 100"),
              0)
        << err;
    // The number is that of the source picture before correction; the check below finds none left
    // in the result.
    EXPECT_EQ(json_lines().at(0).at("unsafe_pixels"), expected);
    EXPECT_EQ(vesk("check -q fixed.png --composite-limit 100"), 0) << out;
}

TEST_F(StrictCli, BadLimitsRefusedBeforeAnything) {
    // The lower bound is exclusive and the upper one inclusive: 7.5 is refused for NTSC, and so is
    // 200.5, while 200 would fit the wording.
    const std::string range = "is not above the pedestal (NTSC 7.5, PAL 0) and at most 200 IRE";
    struct Case {
        std::string args, message;
    };
    // The values cover a limit below the pedestal, one exactly on it, one above 200, a negative
    // one, one that is no number and one with text after the digits. Commands that name no
    // standard are held to NTSC's 7.5, which is why 5 and 6 are refused. The last two give valid
    // limits but lack --strict.
    const std::vector<Case> cases = {
        {"check --composite-limit 5", "--composite-limit: '5' " + range},
        {"check --chroma-limit 7.5", "--chroma-limit: '7.5' " + range},
        {"check --standard pal --chroma-limit 0", "--chroma-limit: '0' " + range},
        {"check --composite-limit 200.5", "--composite-limit: '200.5' " + range},
        {"check --composite-limit nan", "--composite-limit: 'nan' " + range},
        {"check --chroma-limit 40x", "--chroma-limit: '40x' " + range},
        {"run --strict -o out.png --composite-limit -3", "--composite-limit: '-3' " + range},
        {"run --strict -o out.png --chroma-limit 6", "--chroma-limit: '6' " + range},
        {"run -o out.png --composite-limit 100", "--composite-limit needs --strict"},
        {"run -o out.png --chroma-limit 40", "--chroma-limit needs --strict"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Every command also gets a mask file and a real picture, so it would have something to
        // write if the limits were let through.
        EXPECT_EQ(vesk(c.args + " --mask marks.png '" + kSample + "'"), 2);
        EXPECT_NE(err.find("vesk: " + c.message), std::string::npos) << err;
        // Neither file may exist afterwards, which shows that the refusal comes before any output.
        EXPECT_FALSE(fs::exists(path("out.png")));
        EXPECT_FALSE(fs::exists(path("marks.png")));
    }
    // A limit that only NTSC's pedestal refuses is accepted for PAL.
    EXPECT_EQ(vesk("check -q --standard pal --chroma-limit 5 '" + kSample + "'"), 1) << err;
}

TEST_F(StrictCli, LastValuesTakeTheStrictRecord) {
    StrictArgs rec;
    // Fills the record first; the fields set below then replace what the test cares about.
    strict_args_unstored(&rec);
    // The standard, the action and both limits differ from the command's defaults, so their values
    // in the report can only have come from the record.
    rec.scan.mode = STANDARD_PAL;
    rec.scan.action = ACTION_REDUCE_SATURATION;
    rec.scan.new_layerp = 1;
    rec.composite_ire = 100;
    rec.chroma_ire = 40;
    {
        // The block ends the store's life before the command starts, and save must have succeeded
        // by then, since the command reads the record from disk.
        vesk::host::DataStore store(path("home").string());
        // The record is stored as the raw bytes of the struct, under the strict procedure's own
        // name, so its layout and size are part of what is stored.
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&rec);
        store.set(STRICT_PLUG_IN_NAME, std::vector<uint8_t>(bytes, bytes + sizeof rec));
        std::string error;
        ASSERT_TRUE(store.save(error)) << error;
    }
    // No standard, action or limit is given, so the record alone decides them.
    ASSERT_EQ(vesk("run --strict --last-values -q --json '" + kSample + "' -o fixed.png"), 0)
        << err;
    const nlohmann::json j = json_lines().at(0);
    EXPECT_EQ(j.at("standard"), "pal");
    EXPECT_EQ(j.at("action"), "saturation");
    EXPECT_EQ(j.at("composite_limit"), 100.0);
    EXPECT_EQ(j.at("chroma_limit"), 40.0);
    EXPECT_EQ(vesk("check -q fixed.png --standard pal --composite-limit 100 --chroma-limit 40"), 0)
        << out;
    // The plain procedure's record is another one: a plain last-values run keeps its defaults.
    ASSERT_EQ(vesk("run --last-values -q --json '" + kSample + "' -o plain.png"), 1) << err;
    EXPECT_EQ(json_lines().at(0).at("strict"), false);
}

TEST_F(StrictCli, BatchWithStrict) {
    // Two copies of one picture, so the same values are expected for both.
    fs::copy_file(kSample, path("a.png"));
    fs::copy_file(kSample, path("b.png"));
    // Made beforehand, as -o names a directory here; each result keeps the name of its input.
    fs::create_directory(path("out"));
    ASSERT_EQ(vesk("run --strict -q --json a.png b.png -o out --standard pal --composite-limit "
                   "105"),
              0)
        << err;
    const std::vector<nlohmann::json> lines = json_lines();
    // Two pictures give three lines. The first two are one per picture and are looked at below.
    ASSERT_EQ(lines.size(), 3u) << out;
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(lines[i].at("strict"), true);
        EXPECT_EQ(lines[i].at("composite_limit"), 105.0);
        EXPECT_EQ(lines[i].at("layer"), "vesk strict mask (pal, lum redux)");
    }
    EXPECT_EQ(vesk("check -q out/a.png out/b.png --standard pal --composite-limit 105"), 0) << out;
    // The chroma limit was never given and shows as its default of 50.
    EXPECT_NE(out.find("out/a.png: 0 of 307200 pixels unsafe for PAL at 105/50 IRE"),
              std::string::npos)
        << out;
    // The same files fail at 100, so the run worked to the 105 it was given and not to a stricter
    // limit.
    EXPECT_EQ(vesk("check -q out/a.png out/b.png --standard pal --composite-limit 100"), 1) << out;
}

} // namespace
