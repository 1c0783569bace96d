// vesk check and vesk run over many inputs: each input's result as a run of its own would give
// it, in input order, with one line each and a summary; refusals before anything runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "host/plugins/ordered_jobs.h"
#include "host/report/report_picture.h"
#include "tests/command_fixture.h"
#include "tests/json_lines.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vesk::host::Raster;

// Runs the vesk command on many inputs at once and checks the lines, exit statuses and files it
// leaves, then calls run_in_order directly with small lambdas. The command tests share one
// pattern: write small PNGs of known content into the fixture's folder, call vesk(), which returns
// the exit status and refills out and err, and match result lines to input names by index. Because
// the next vesk() call replaces out, a test parses or copies it before calling again. Output
// folders are made beforehand, since the command refuses one that does not exist. Fixed seeds and
// colours make counts and bytes repeatable.
const std::string kFaultyDir = VESK_TEST_FAULTY_DIR;
const std::string kProbePlugin = VESK_TEST_PROBE_PLUGIN;
// The plug-in of the seam's own tests, whose jobs run none.
const std::string kNoRuns = "no-plugin";

// width x height pixels of seeded noise; with alpha, some of them fully transparent.
Raster noise(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
    Raster r;
    r.width = width;
    r.height = height;
    r.channels = channels;
    // The cast comes first so that the product is formed in size_t and not in 32 bits.
    r.pixels.resize(size_t(width) * height * channels);
    // The generator state is 32 bits wide and wraps, which is what the unsigned type is for. The
    // seed is spread by a large odd multiplier, so that neighbouring seeds start far apart; the 1
    // keeps seed 0 from starting at zero.
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : r.pixels) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. With seed 0 the state goes from 1 to 1015568748, whose top byte is 60, the
        // first channel value.
        b = uint8_t(x >> 24);
    }
    return r;
}

// A grey picture of count pixels with the first unsafe ones pure red.
Raster with_unsafe(uint32_t count, uint32_t unsafe) {
    Raster r;
    r.width = count;
    r.height = 1;
    r.channels = 3;
    r.pixels.assign(size_t(count) * 3, 90);
    for (uint32_t i = 0; i < unsafe; i++) {
        r.pixels[size_t(i) * 3] = 255;
        r.pixels[size_t(i) * 3 + 1] = 0;
        r.pixels[size_t(i) * 3 + 2] = 0;
    }
    return r;
}

// Splits at newlines and drops them. A final newline adds no empty last line, so the size of the
// result is the number of lines printed, and empty text gives no lines at all.
std::vector<std::string> text_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Adds picture and list writers to the command fixture. Names are relative to the fixture's
// folder: path() resolves them for the test, and the command line uses them as they are.
class Batch : public CommandTest {
  protected:
    // A failed assertion returns from this helper only, not from the test that called it, so the
    // test goes on without the picture and its later checks fail too.
    void save(const std::string &name, const Raster &r) {
        std::string error;
        ASSERT_TRUE(vesk::host::save_png(path(name).string(), r, error)) << error;
    }

    // Small pictures of every kind the filter meets: noise with and without alpha, all safe,
    // all unsafe; their names, in order.
    std::vector<std::string> folder_of_pngs(size_t count) {
        std::vector<std::string> names;
        for (size_t i = 0; i < count; i++) {
            const std::string name = "in" + std::to_string(i) + ".png";
            // The index sets both kind and size, and tests rely on it: in0, in4 and in8 are 17, 21
            // and 25 pixels wide, in1, in5 and in9 are 8 wide, and the rest are 40 wide. Four or
            // more names therefore include an all-red picture, which makes a check of them end
            // with status 1.
            switch (i % 4) {
            case 0: save(name, noise(17 + uint32_t(i), 9, 3, uint32_t(i))); break;
            case 1: save(name, noise(8, 13 + uint32_t(i), 4, uint32_t(i))); break;
            case 2: save(name, with_unsafe(40, 0)); break;
            default: save(name, with_unsafe(40, 40)); break;
            }
            names.push_back(name);
        }
        return names;
    }

    // Each name gets a leading space, so the result can follow a command word directly, and single
    // quotes for the shell. A name that itself holds a single quote would end the quoting early.
    static std::string joined(const std::vector<std::string> &names) {
        std::string args;
        for (const std::string &n : names)
            args += " '" + n + "'";
        return args;
    }

    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next command reads it. Binary mode keeps the line ends exactly as given.
    void write_text(const std::string &name, const std::string &text) {
        std::ofstream(path(name), std::ios::binary) << text;
    }
};

TEST_F(Batch, EachInputGivesWhatARunOfItsOwnGives) {
    const std::vector<std::string> names = folder_of_pngs(8);
    fs::create_directories(path("out"));
    fs::create_directories(path("single"));
    for (const char *options : {"--action blacken", "--in-place --standard pal"}) {
        SCOPED_TRACE(options);
        const std::string common = std::string(" -q --json ") + options;
        const int status = vesk("run" + joined(names) + " -o out --jobs 3" + common);
        const std::vector<json> batch = json_lines(out);
        ASSERT_EQ(batch.size(), names.size() + 1) << out;
        ASSERT_EQ(vesk("check" + joined(names) + " --jobs 3 -q --json"), 1) << err;
        const std::vector<json> checks = json_lines(out);
        ASSERT_EQ(checks.size(), names.size() + 1) << out;
        int worst = 0;
        for (size_t i = 0; i < names.size(); i++) {
            const int alone_status = vesk("run " + names[i] + " -o single/" + names[i] + common);
            worst = std::max(worst, alone_status);
            const json one = json::parse(out);
            EXPECT_EQ(alone_status, one["still_unsafe_pixels"] == 0 ? 0 : 1) << names[i];
            EXPECT_EQ(batch[i]["status"], alone_status) << names[i];
            EXPECT_EQ(batch[i]["file"], names[i]);
            EXPECT_EQ(batch[i]["output"], "out/" + names[i]);
            for (const char *field : {"unsafe_pixels", "changed_pixels", "still_unsafe_pixels",
                                      "pixels", "layer", "standard", "action", "target"})
                EXPECT_EQ(batch[i].value(field, json()), one.value(field, json()))
                    << names[i] << " " << field;
            EXPECT_EQ(slurp(path("out/" + names[i])), slurp(path("single/" + names[i])))
                << names[i];

            EXPECT_EQ(vesk("check " + names[i] + " -q --json"), one["unsafe_pixels"] == 0 ? 0 : 1);
            const json alone = json::parse(out);
            EXPECT_EQ(checks[i]["file"], names[i]);
            EXPECT_EQ(checks[i]["unsafe_pixels"], alone["unsafe_pixels"]) << names[i];
            EXPECT_EQ(checks[i]["pixels"], alone["pixels"]) << names[i];
            EXPECT_EQ(checks[i]["verdict"], alone["unsafe_pixels"] == 0 ? "pass" : "fail");
        }
        EXPECT_EQ(status, worst) << err; // the worst input's
        const json &summary = batch.back();
        EXPECT_EQ(summary["type"], "summary");
        EXPECT_EQ(summary["inputs"], names.size());
        EXPECT_EQ(summary["unusable"], 0);
        size_t failing = 0;
        uint64_t still = 0;
        for (size_t i = 0; i < names.size(); i++) {
            failing += batch[i]["status"] != 0;
            still += batch[i]["still_unsafe_pixels"].get<uint64_t>();
        }
        EXPECT_EQ(summary["failing"], failing);
        EXPECT_EQ(summary["still_unsafe_pixels"], still);
    }
}

// The first input takes longest; with several jobs the others finish first, and still come
// after it.
TEST_F(Batch, InputOrderIsKeptWithSeveralJobs) {
    save("big.png", noise(700, 700, 3, 99));
    std::vector<std::string> names = {"big.png"};
    for (const std::string &n : folder_of_pngs(11))
        names.push_back(n);
    ASSERT_EQ(vesk("check" + joined(names) + " --jobs 4 -q"), 1) << err;
    const std::vector<std::string> lines = text_lines(out);
    ASSERT_EQ(lines.size(), names.size() + 1) << out;
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(lines[i].substr(0, names[i].size() + 2), names[i] + ": ") << out;
    EXPECT_EQ(lines.back().substr(0, 10), "12 inputs,") << out;
    // A list of one is a batch of one input, in the singular.
    write_text("one.txt", names[0] + "\n");
    ASSERT_EQ(vesk("check --from one.txt -q"), 1) << err;
    EXPECT_EQ(text_lines(out).back().substr(0, 8), "1 input,") << out;
}

// --failing prints the lines of the inputs that fail or could not be used, and the summary as
// a run without it prints them.
TEST_F(Batch, FailingPrintsOnlyWhatFails) {
    std::vector<std::string> names = folder_of_pngs(8);
    names.push_back("missing.png");
    fs::create_directories(path("out"));
    for (const std::string &command :
         {"check" + joined(names), "run" + joined(names) + " -o out"}) {
        const int status = vesk(command + " -q --json");
        std::vector<json> all = json_lines(out);
        ASSERT_EQ(all.size(), names.size() + 1) << out;
        std::vector<json> failing;
        for (size_t i = 0; i + 1 < all.size(); i++)
            if (all[i]["verdict"] != "pass")
                failing.push_back(all[i]);
        ASSERT_GT(failing.size(), 1u) << out;
        ASSERT_LT(failing.size(), names.size()) << out;
        EXPECT_EQ(vesk(command + " -q --json --failing"), status) << err;
        std::vector<json> shown = json_lines(out);
        ASSERT_EQ(shown.size(), failing.size() + 1) << command << "\n" << out;
        for (size_t i = 0; i < failing.size(); i++)
            EXPECT_EQ(shown[i]["file"], failing[i]["file"]) << command;
        for (const char *count : {"inputs", "failing", "unusable"})
            EXPECT_EQ(shown.back()[count], all.back()[count]) << count;
    }
}

TEST_F(Batch, AnInputThatCannotBeUsedIsReportedAndTheOthersGoOn) {
    std::vector<std::string> names = folder_of_pngs(3);
    const std::string good = slurp(path(names[0]));
    write_text("damaged.png", good.substr(0, good.size() / 2));
    names.insert(names.begin() + 1, "damaged.png");
    names.push_back("missing.png");
    fs::create_directories(path("out"));

    EXPECT_EQ(vesk("run" + joined(names) + " -o out -q"), 2) << err;
    std::vector<std::string> lines = text_lines(out);
    ASSERT_EQ(lines.size(), names.size() + 1) << out;
    EXPECT_EQ(lines[1], "damaged.png: error: truncated PNG data") << out;
    EXPECT_EQ(lines[4], "missing.png: error: No such file or directory") << out;
    // The noise that the plain fix leaves unsafe fails too.
    EXPECT_EQ(lines.back().rfind("5 inputs, 2 failing, 2 could not be run, ", 0), 0u) << out;
    for (const std::string &n : names)
        EXPECT_EQ(fs::exists(path("out/" + n)), n != "damaged.png" && n != "missing.png") << n;

    EXPECT_EQ(vesk("check" + joined(names) + " -q --json"), 2) << err;
    const std::vector<json> checks = json_lines(out);
    ASSERT_EQ(checks.size(), names.size() + 1) << out;
    EXPECT_EQ(checks[1]["file"], "damaged.png");
    EXPECT_EQ(checks[1]["status"], 2);
    EXPECT_EQ(checks[1]["verdict"], "error");
    EXPECT_NE(checks[1]["error"].get<std::string>().find("truncated"), std::string::npos);
    EXPECT_EQ(checks[2]["verdict"], "fail"); // in1.png: noise with alpha
    EXPECT_EQ(checks.back()["unusable"], 2);
    EXPECT_EQ(vesk("check" + joined(names) + " -q"), 2) << err;
    EXPECT_NE(text_lines(out).back().find("5 inputs, 2 failing, 2 could not be checked"),
              std::string::npos)
        << out;
}

// A plug-in that dies on every input: each input's line says so, and the batch ends.
TEST_F(Batch, APluginCrashIsReportedWithItsInput) {
    const std::vector<std::string> names = folder_of_pngs(3);
    fs::create_directories(path("out"));
    const std::string faulty = "VESK_PLUGIN_PATH='" + kFaultyDir + "' VESK_FAULT=crash";
    EXPECT_EQ(vesk("check" + joined(names) + " -q --jobs 2", faulty), 2) << err;
    std::vector<std::string> lines = text_lines(out);
    ASSERT_EQ(lines.size(), names.size() + 1) << out;
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(lines[i].substr(0, names[i].size() + 9), names[i] + ": error: ") << out;
    // A run that could not be done is an error too, as a single run's is.
    EXPECT_EQ(vesk("run" + joined(names) + " -o out -q --jobs 2", faulty), 2) << err;
    lines = text_lines(out);
    ASSERT_EQ(lines.size(), names.size() + 1) << out;
    EXPECT_EQ(lines[2].substr(0, names[2].size() + 9), names[2] + ": error: ") << out;
    EXPECT_EQ(vesk("run " + names[0] + " -o out/one.png -q", faulty), 2) << err;
    EXPECT_TRUE(fs::is_empty(path("out")));
}

// The jobs run on kept plug-in processes: a few for the whole batch, not one per input. A crash
// or a timeout on one input costs that input alone; the process is replaced and the later
// inputs go on.
TEST_F(Batch, AFewKeptPluginProcessesServeTheWholeBatch) {
    std::vector<std::string> names = folder_of_pngs(12);
    fs::create_directories(path("probe"));
    fs::copy_file(kProbePlugin, path("probe/probe"));
    // The probe logs each run's process, then makes a call that the host refuses, so that
    // every input fails; the processes are what counts here.
    const std::string probe = "VESK_PLUGIN_PATH='" + path("probe").string() +
                              "' VESK_PROBE_RUNS='" + path("runs").string() + "'";
    EXPECT_EQ(vesk("check" + joined(names) + " -q --jobs 2", probe), 2) << err;
    std::ifstream runs(path("runs"));
    std::set<pid_t> processes;
    size_t count = 0;
    for (pid_t pid; runs >> pid; count++) {
        processes.insert(pid);
        runs.ignore(1 << 10, '\n');
    }
    EXPECT_EQ(count, names.size());
    EXPECT_LE(processes.size(), 2u);

    // The fault strikes the one input 23 pixels wide; the faulty plug-in leaves every other
    // input untouched, and its run succeeds.
    save("bad.png", noise(23, 5, 3, 7));
    names.insert(names.begin() + 3, "bad.png");
    struct Case {
        const char *fault, *options;
        int status; // of the input struck, and so of the batch
        const char *message;
    };
    const Case cases[] = {
        {"crash", "", 2, "crashed"},
        {"hang", " --timeout 0.5", 2, "did not finish within 0.5 seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(path("out"));
        fs::create_directories(path("out"));
        const std::string faulty =
            "VESK_PLUGIN_PATH='" + kFaultyDir + "' VESK_FAULT=" + c.fault + " VESK_FAULT_WIDTH=23";
        EXPECT_EQ(vesk("run" + joined(names) + " -o out -q --json --jobs 2" + c.options, faulty),
                  c.status)
            << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), names.size() + 1) << out;
        for (size_t i = 0; i < names.size(); i++) {
            const bool bad = names[i] == "bad.png";
            EXPECT_EQ(lines[i]["file"], names[i]) << out;
            EXPECT_EQ(lines[i]["status"], bad ? c.status : 0) << lines[i];
            EXPECT_EQ(slurp(path("out/" + names[i])), bad ? "" : slurp(path(names[i]))) << names[i];
        }
        EXPECT_NE(lines[3].value("error", "").find(c.message), std::string::npos) << lines[3];
        EXPECT_EQ(lines.back()["unusable"], 1);
    }
}

// 1 unsafe pixel of 100, 0 of 100, 100 of 100: verdicts and exit statuses by the tolerance.
TEST_F(Batch, TheToleranceDecidesTheVerdict) {
    save("one.png", with_unsafe(100, 1));
    save("none.png", with_unsafe(100, 0));
    save("all.png", with_unsafe(100, 100));
    struct Case {
        const char *tolerance;
        int one, all; // exit statuses of a check of one.png and all.png alone
    };
    const Case cases[] = {
        {"0", 1, 1}, {"0.99", 1, 1}, {"1", 0, 1}, {"1.0", 0, 1}, {"99.5", 0, 1}, {"100", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tolerance);
        const std::string tol = std::string(" --tolerance ") + c.tolerance + " -q";
        EXPECT_EQ(vesk("check one.png" + tol), c.one) << err;
        EXPECT_EQ(vesk("check all.png" + tol), c.all) << err;
        EXPECT_EQ(vesk("check none.png" + tol), 0) << err;
        EXPECT_EQ(vesk("check none.png one.png all.png --json" + tol), std::max(c.one, c.all))
            << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), 4u) << out;
        EXPECT_EQ(lines[0]["verdict"], "pass");
        EXPECT_EQ(lines[1]["verdict"], c.one == 0 ? "pass" : "fail");
        EXPECT_EQ(lines[2]["verdict"], c.all == 0 ? "pass" : "fail");
        EXPECT_EQ(lines[3]["failing"], (c.one != 0) + (c.all != 0));
        EXPECT_EQ(lines[3]["unsafe_pixels"], 101);
        // A run is judged by what it leaves unsafe: the plain fix leaves pure red unsafe, the
        // strict one nothing.
        fs::create_directories(path("out"));
        EXPECT_EQ(vesk("run one.png all.png -o out --json" + tol), std::max(c.one, c.all)) << err;
        std::vector<json> runs = json_lines(out);
        ASSERT_EQ(runs.size(), 3u) << out;
        EXPECT_EQ(runs[0]["verdict"], c.one == 0 ? "pass" : "fail");
        EXPECT_EQ(runs[1]["verdict"], c.all == 0 ? "pass" : "fail");
        EXPECT_EQ(runs[1]["status"], c.all);
        EXPECT_EQ(vesk("run one.png all.png -o out --json --strict" + tol), 0) << err;
        runs = json_lines(out);
        ASSERT_EQ(runs.size(), 3u) << out;
        EXPECT_EQ(runs[1]["verdict"], "pass");
        EXPECT_EQ(runs[2]["still_unsafe_pixels"], 0);
    }
    for (const char *bad : {"-1", "100.5", "nan", "inf", "1%", "abc", ""}) {
        EXPECT_EQ(vesk(std::string("check one.png --tolerance '") + bad + "'"), 2) << bad;
        EXPECT_NE(err.find("is not a percentage from 0 to 100"), std::string::npos) << bad << "\n"
                                                                                    << err;
    }
}

// "At most that share" holds exactly, whatever binary fractions would round to: 3 of 1000 at
// 0.3 %, one more not; a tolerance that reads one third to 17 places is still below 1 of 3.
// A single check, a batch's lines and summary, and the page all say the same.
TEST_F(Batch, TheToleranceIsComparedExactly) {
    struct Case {
        uint32_t pixels, unsafe;
        const char *tolerance;
        bool pass;
    };
    const Case cases[] = {
        {1000, 3, "0.3", true},
        {1000, 4, "0.3", false},
        {1000, 7, "0.7", true},
        {1000, 8, "0.7", false},
        {1000, 1, "0.1", true},
        {1000, 2, "0.1", false},
        {3, 1, "33.333333333333333", false},
        {3, 1, "33.333333333333334", true},
        {1000, 7, "0.70", true},
        {1000, 7, "7e-1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.unsafe) + " of " + std::to_string(c.pixels) + " at " +
                     c.tolerance);
        save("n.png", with_unsafe(c.pixels, c.unsafe));
        save("none.png", with_unsafe(c.pixels, 0));
        const std::string tol = std::string(" --tolerance ") + c.tolerance + " -q";
        EXPECT_EQ(vesk("check n.png" + tol), c.pass ? 0 : 1) << err;
        EXPECT_EQ(vesk("check none.png n.png --json --report r.html" + tol), c.pass ? 0 : 1) << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), 3u) << out;
        EXPECT_EQ(lines[1]["verdict"], c.pass ? "pass" : "fail");
        EXPECT_EQ(lines[2]["failing"], c.pass ? 0 : 1);
        // The page prints the tolerance as it was given.
        const std::string batch_page = slurp(path("r.html"));
        EXPECT_NE(batch_page.find(c.pass
                                      ? std::string("All 2 inputs are within the tolerance of ") +
                                            c.tolerance + " %"
                                      : std::string("1 of 2 inputs have more unsafe pixels "
                                                    "than the tolerance of ") +
                                            c.tolerance + " % allows"),
                  std::string::npos);
        EXPECT_EQ(vesk("check n.png --report one.html" + tol), c.pass ? 0 : 1) << err;
        EXPECT_NE(slurp(path("one.html"))
                      .find(std::string(c.pass ? "within" : "more than") + " the tolerance of " +
                            c.tolerance + " %."),
                  std::string::npos);
    }
    // More places than an exact comparison can hold are refused, not rounded.
    EXPECT_EQ(vesk("check n.png --tolerance 0.000000000000000001"), 2);
    EXPECT_NE(err.find("'0.000000000000000001' has more decimal places than the 17 a tolerance "
                       "keeps"),
              std::string::npos)
        << err;
    EXPECT_EQ(vesk("check n.png -q --tolerance 0.700000000000000000000"), 0) << err;
}

// 1000 pixels: 4 red and opaque, 1 red and nearly transparent, 30 red under alpha 0, the rest
// grey. Nothing under alpha 0 is seen, so the verdict counts 5 of 1000, and the 30 are reported
// apart; the mask marks only the 5, and the page paints only them.
TEST_F(Batch, UnsafeColourUnderFullyTransparentPixelsIsNotCounted) {
    Raster r;
    r.width = 40;
    r.height = 25;
    r.channels = 4;
    r.pixels.resize(size_t(1000) * 4);
    for (size_t i = 0; i < 1000; i++) {
        uint8_t *p = &r.pixels[i * 4];
        const bool red = i < 35;
        p[0] = red ? 255 : 90;
        p[1] = p[2] = red ? 0 : 90;
        p[3] = i < 4 ? 255 : i == 4 ? 1 : i < 35 ? 0 : i % 2 == 0 ? 0 : 255;
    }
    save("t.png", r);
    const std::string tol = " --tolerance 0.5 -q";
    EXPECT_EQ(vesk("check t.png --mask m.png" + tol), 0) << err;
    // The peaks are those of the pixels seen.
    EXPECT_EQ(out, "5 of 1000 pixels unsafe for NTSC (0.5 %): pass at 0.5 %; peaks 93.64/58.49 "
                   "IRE; 30 more under fully transparent pixels, not counted\n");
    Raster mask;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(vesk::host::load_png(path("m.png").string(), {}, mask, warnings, error)) << error;
    size_t marked = 0;
    for (size_t i = 0; i < 1000; i++)
        marked += mask.pixels[i * mask.channels + 3] != 0;
    EXPECT_EQ(marked, 5u);

    EXPECT_EQ(vesk("check t.png --json" + tol), 0) << err;
    json one = json::parse(out);
    EXPECT_EQ(one["unsafe_pixels"], 5);
    EXPECT_EQ(one["unsafe_transparent_pixels"], 30);

    EXPECT_EQ(vesk("check t.png t.png" + tol), 0) << err;
    EXPECT_EQ(text_lines(out)[0], "t.png: 5 of 1000 pixels unsafe for NTSC (0.5 %): pass at 0.5 %; "
                                  "peaks 93.64/58.49 IRE; 30 more under fully transparent "
                                  "pixels, not counted");
    EXPECT_EQ(vesk("check t.png t.png --json" + tol), 0) << err;
    const std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0]["verdict"], "pass");
    EXPECT_EQ(lines[0]["unsafe_transparent_pixels"], 30);
    EXPECT_EQ(lines[2]["unsafe_pixels"], 10);
    EXPECT_EQ(lines[2]["unsafe_transparent_pixels"], 60);
    // A grey picture has none of them.
    save("grey.png", with_unsafe(10, 0));
    EXPECT_EQ(vesk("check grey.png --json" + tol), 0) << err;
    EXPECT_EQ(json::parse(out)["unsafe_transparent_pixels"], 0) << out;

    // A run's unsafe count is a verdict too.
    EXPECT_EQ(vesk("run t.png -o fixed.png --json" + tol), 0) << err;
    one = json::parse(out);
    EXPECT_EQ(one["unsafe_pixels"], 5);
    EXPECT_EQ(one["unsafe_transparent_pixels"], 30);

    // The page's picture (the image's own size) paints the 5 and no more.
    EXPECT_EQ(vesk("check t.png --report r.html" + tol), 0) << err;
    const std::string page = slurp(path("r.html"));
    EXPECT_NE(page.find("within the tolerance of 0.5 %. 30 more under fully transparent pixels "
                        "are not counted."),
              std::string::npos);
    const std::string mark = "data:image/png;base64,";
    const size_t at = page.find(mark);
    ASSERT_NE(at, std::string::npos);
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string png;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = at + mark.size(); digits.find(page[i]) != std::string::npos; i++) {
        bits = bits << 6 | uint32_t(digits.find(page[i]));
        if ((held += 6) >= 8)
            png += char(bits >> (held -= 8) & 0xff);
    }
    std::ofstream(path("picture.png"), std::ios::binary) << png;
    Raster picture;
    ASSERT_TRUE(vesk::host::load_png(path("picture.png").string(), {}, picture, warnings, error))
        << error;
    ASSERT_EQ(picture.width * picture.height, 1000u);
    size_t painted = 0;
    for (size_t i = 0; i < 1000; i++) {
        const uint8_t *p = &picture.pixels[i * picture.channels];
        painted += p[0] == vesk::host::REPORT_OVERLAY[0] && p[1] == vesk::host::REPORT_OVERLAY[1] &&
                   p[2] == vesk::host::REPORT_OVERLAY[2];
    }
    EXPECT_EQ(painted, 5u);
}

TEST_F(Batch, ListsOfInputsComeFromAFileOrStandardInput) {
    const std::vector<std::string> names = folder_of_pngs(4);
    // Empty and blank lines skipped, a Windows line end taken off, no newline after the last.
    write_text("list.txt",
               names[0] + "\n\n" + names[1] + "\r\n  \t\r\n" + names[2] + "\n \n" + names[3]);
    struct Case {
        std::string args, stdin_from;
        size_t inputs;
    };
    const Case cases[] = {
        {"check --from list.txt -q", "/dev/null", 4},
        {"check --from - -q", "list.txt", 4},
        {"check " + names[0] + " --from - -q", "/dev/null", 1}, // an empty list beside an input
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        stdin_from = c.stdin_from;
        EXPECT_EQ(vesk(c.args), 1) << err;
        const std::vector<std::string> lines = text_lines(out);
        ASSERT_EQ(lines.size(), c.inputs + 1) << out;
        for (size_t i = 0; i < c.inputs; i++)
            EXPECT_EQ(lines[i].substr(0, names[i].size() + 2), names[i] + ": ") << out;
    }
    stdin_from = "/dev/null";
    // Outputs go into the folder under the inputs' names.
    fs::create_directories(path("out"));
    EXPECT_EQ(vesk("run --from list.txt -o out -q"), 1) << err; // some are left unsafe
    for (const std::string &n : names)
        EXPECT_TRUE(fs::exists(path("out/" + n))) << n;
    write_text("blank.txt", "\n \n\t\n");
    EXPECT_EQ(vesk("check --from blank.txt"), 2);
    EXPECT_NE(err.find("names no input"), std::string::npos) << err;
    EXPECT_EQ(vesk("check --from nolist.txt"), 2);
    EXPECT_NE(err.find("--from nolist.txt: No such file or directory"), std::string::npos) << err;
}

TEST_F(Batch, RefusalsComeBeforeAnythingRuns) {
    folder_of_pngs(3);
    fs::create_directories(path("sub"));
    fs::create_directories(path("out"));
    fs::copy_file(path("in0.png"), path("sub/in0.png"));
    fs::create_hard_link(path("in1.png"), path("out/in2.png"));
    const std::string newline = "'new\nline.png'";
    save("new\nline.png", with_unsafe(4, 0));
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {"run in0.png in1.png sub/in0.png -o out",
         "in0.png and sub/in0.png have the same name: both would be written to out/in0.png"},
        {"run in0.png in0.png -o out", "have the same name"},
        {"run in0.png in1.png in2.png -o out",
         "out/in2.png: the output would overwrite the input in1.png"},
        {"run in0.png sub/in0.png -o sub", "have the same name"},
        {"run sub/in0.png in1.png -o sub", "sub/in0.png: the output would overwrite the input"},
        {"run in0.png in1.png -o nothere", "nothere: no such folder (with many inputs"},
        {"run in0.png in1.png -o in2.png", "in2.png: not a folder"},
        {"run in0.png in1.png -o out --mask m.png", "a mask file takes one input"},
        {"check in0.png in1.png --mask m.png", "a mask file takes one input"},
        {"check in0.png " + newline, "a file name with a newline cannot be one line"},
        {"run in0.png " + newline + " -o out", "a file name with a newline cannot be one line"},
        {"check in0.png in1.png --jobs 0", "--jobs: '0' is not a number of jobs from 1 to 1024"},
        {"check in0.png in1.png --jobs 5000", "is not a number of jobs"},
        {"check", "INPUT (or --from LIST) is required"},
        {"run -o out", "INPUT (or --from LIST) is required"},
        {"run in0.png in1.png -o out --interactive", "DISPLAY is not set"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vesk(c.args, "DISPLAY="), 2) << c.args << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        EXPECT_EQ(out, "") << c.args;
        EXPECT_FALSE(fs::exists(path("out/in0.png"))) << c.args;
        EXPECT_FALSE(fs::exists(path("out/in1.png"))) << c.args;
    }
    EXPECT_EQ(slurp(path("out/in2.png")), slurp(path("in1.png")));
    // One input and a folder for -o: the batch form, with its line and summary.
    EXPECT_EQ(vesk("run in0.png -o out -q"), 1) << err; // noise that the plain fix leaves unsafe
    EXPECT_EQ(text_lines(out).size(), 2u) << out;
    EXPECT_TRUE(fs::exists(path("out/in0.png")));
}

// The seam itself: results in input order whatever finishes first, never more than N jobs at
// once, and a failure of a job or of a take ends it.
TEST(OrderedJobs, ResultsComeInInputOrderFromAtMostNJobsAtOnce) {
    for (unsigned jobs : {1u, 3u, 8u}) {
        // The jobs may run on several threads, hence the atomic counters. The taken list has no
        // lock, so the test also relies on takes being made one at a time.
        std::atomic<int> running{0}, most{0};
        std::vector<size_t> taken;
        vesk::host::run_in_order<size_t>(
            40, jobs, kNoRuns,
            [&](size_t i, const vesk::host::PluginRunner &) {
                const int now = ++running;
                // Raises most to now unless another job has already set it as high. A failed
                // exchange reloads seen, so the condition is tested against the current value:
                // with most at 2 and now at 3, the loop ends once 3, or more, is stored.
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                // Later jobs finish sooner, so that results come in out of order.
                std::this_thread::sleep_for(std::chrono::milliseconds((40 - i) % 7));
                running--;
                return i * i;
            },
            [&](size_t i, size_t &&r) {
                EXPECT_EQ(r, i * i);
                taken.push_back(i);
            });
        ASSERT_EQ(taken.size(), 40u) << jobs;
        for (size_t i = 0; i < taken.size(); i++)
            EXPECT_EQ(taken[i], i) << jobs;
        EXPECT_LE(most, int(jobs));
    }
    // With no inputs neither lambda may be called: the job would throw out of the test and the
    // take would record a failure.
    vesk::host::run_in_order<int>(
        0, 4, kNoRuns, [](size_t, const vesk::host::PluginRunner &) -> int { throw 1; },
        [](size_t, int &&) { ADD_FAILURE() << "a take of no job"; });
}

TEST(OrderedJobs, AFailureEndsTheJobsInItsTurn) {
    std::vector<size_t> taken;
    auto take = [&](size_t i, size_t &&) { taken.push_back(i); };
    auto job = [](size_t i, const vesk::host::PluginRunner &) -> size_t {
        if (i == 5)
            throw std::runtime_error("job 5");
        return i;
    };
    // A plain try block is used because the message matters as well as the type: it shows that the
    // exception which arrives is the one job 5 threw.
    try {
        vesk::host::run_in_order<size_t>(30, 4, kNoRuns, job, take);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "job 5");
    }
    // Results before the failed job are still taken, in order. Jobs after 5 may already have
    // finished on the other workers, but their results must not be taken.
    EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 3, 4}));

    auto failing_take = [](size_t i, size_t &&) {
        if (i == 2)
            throw std::runtime_error("take 2");
    };
    // Here each job succeeds and the third take throws. That exception too must reach the caller
    // of run_in_order.
    EXPECT_THROW(vesk::host::run_in_order<size_t>(
                     30, 4, kNoRuns, [](size_t i, const vesk::host::PluginRunner &) { return i; },
                     failing_take),
                 std::runtime_error);
}

} // namespace
