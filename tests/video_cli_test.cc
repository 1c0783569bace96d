// vesk check and vesk run on video files and on bare frames, end to end, on a few frames of
// lossless RGB video made here with the ffmpeg command: each frame's result equals that of the
// same frame as a PNG, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/image/image_files.h"
#include "tests/command_fixture.h"
#include "tests/json_lines.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t W = 40, H = 30, FRAMES = 5;

// Frame 0 is mid grey, which is safe; the others are noise, some of it unsafe, and differ.
Bytes frame_pixels(uint32_t i) {
    Bytes f(size_t(W) * H * 3, 128);
    uint32_t x = i * 2654435761u + 7;
    for (size_t p = 0; i > 0 && p < f.size(); p++) {
        x = x * 1664525u + 1013904223u;
        f[p] = uint8_t(x >> 24);
    }
    return f;
}

class VideoCli : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        std::ofstream raw(path("clip.rgb"), std::ios::binary);
        for (uint32_t i = 0; i < FRAMES; i++) {
            const Bytes f = frame_pixels(i);
            raw.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
        }
        raw.close();
        ffmpeg("-f rawvideo -pix_fmt rgb24 -s " + std::to_string(W) + "x" + std::to_string(H) +
               " -r 25 -i clip.rgb -c:v ffv1 -level 3 -pix_fmt bgr0 clip.mkv");
        // frame0.png, frame1.png, ...: the frames as still images.
        ffmpeg("-i clip.mkv -pix_fmt rgb24 -start_number 0 frame%d.png");
    }

    // Runs the ffmpeg command in the test's folder; the test fails when it refuses.
    void ffmpeg(const std::string &args) {
        const std::string command =
            "cd '" + dir_.string() + "' && ffmpeg -hide_banner -loglevel error -nostdin -y " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string frame_png(uint32_t i) const { return "frame" + std::to_string(i) + ".png"; }

    vesk::host::Raster load(const std::string &name) {
        vesk::host::Raster r;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_TRUE(vesk::host::load_image(path(name).string(), {}, r, warnings, error)) << error;
        return r;
    }

    // The frames of a video as packed RGB, one after the other.
    Bytes decoded(const std::string &name) {
        ffmpeg("-i '" + name + "' -f rawvideo -pix_fmt rgb24 decoded.rgb");
        const std::string bytes = slurp(path("decoded.rgb"));
        return Bytes(bytes.begin(), bytes.end());
    }

    // What vesk check --json says of each frame as a PNG of its own.
    std::vector<json> png_checks(const std::string &png = "frame") {
        std::vector<json> each;
        for (uint32_t i = 0; i < FRAMES; i++) {
            vesk("check --json " + png + std::to_string(i) + ".png");
            each.push_back(json::parse(out));
        }
        return each;
    }

    // The pixels of each frame's PNG fixed by a run with `args`, one after the other, and the
    // runs' JSON.
    Bytes png_runs(const std::string &args, std::vector<json> &runs,
                   const std::string &png = "frame") {
        Bytes fixed;
        for (uint32_t i = 0; i < FRAMES; i++) {
            const std::string name = "fixed" + std::to_string(i) + ".png";
            EXPECT_EQ(
                vesk("run --json " + args + " " + png + std::to_string(i) + ".png -o " + name), 0)
                << err;
            runs.push_back(json::parse(out));
            const vesk::host::Raster r = load(name);
            fixed.insert(fixed.end(), r.pixels.begin(), r.pixels.end());
        }
        return fixed;
    }
};

TEST_F(VideoCli, CheckGivesEachFrameTheResultOfItsPng) {
    const std::vector<json> pngs = png_checks();
    EXPECT_EQ(vesk("check --json clip.mkv"), 1) << err;
    const std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), FRAMES + 1) << out;
    size_t worst = 0, failing = 0;
    for (uint32_t i = 0; i < FRAMES; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i]["file"], "clip.mkv");
        EXPECT_EQ(lines[i]["frame"], i);
        EXPECT_DOUBLE_EQ(lines[i]["time"].get<double>(), i / 25.0);
        EXPECT_EQ(lines[i]["unsafe_pixels"], pngs[i]["unsafe_pixels"]);
        EXPECT_EQ(lines[i]["pixels"], pngs[i]["pixels"]);
        EXPECT_EQ(lines[i]["verdict"], pngs[i]["unsafe_pixels"] == 0 ? "pass" : "fail");
        failing += pngs[i]["unsafe_pixels"] != 0;
        if (pngs[i]["unsafe_pixels"] > pngs[worst]["unsafe_pixels"])
            worst = i;
    }
    EXPECT_EQ(pngs[0]["unsafe_pixels"], 0); // the fixture has both verdicts
    EXPECT_GT(failing, 0u);
    const json &summary = lines.back()["summary"];
    EXPECT_EQ(summary["frames"], FRAMES);
    EXPECT_EQ(summary["failed"], failing);
    EXPECT_EQ(summary["worst_frame"]["frame"], worst);
    EXPECT_EQ(summary["colour"], "RGB, no matrix");

    // In words: the colour line once, a line a frame, the summary.
    EXPECT_EQ(vesk("check clip.mkv --quiet"), 1) << err;
    std::vector<std::string> text;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        text.push_back(line);
    ASSERT_EQ(text.size(), FRAMES + 2) << out;
    EXPECT_EQ(text[0], "clip.mkv: RGB, no matrix");
    EXPECT_EQ(text[1].rfind("clip.mkv frame 0 (0.000 s): 0 of 1200 pixels unsafe", 0), 0u)
        << text[1];
    EXPECT_NE(text.back().find(std::to_string(FRAMES) + " frames checked, " +
                               std::to_string(failing) + " failing, worst frame " +
                               std::to_string(worst)),
              std::string::npos)
        << text.back();
    EXPECT_EQ(err, "");
}

TEST_F(VideoCli, FramesSelectsARangeAndTheVerdictFollowsTheTolerance) {
    const std::vector<json> pngs = png_checks();
    struct Case {
        std::string args;
        int status;
        std::vector<uint32_t> frames; // checked, in order
    } cases[] = {
        {"--frames 1:3", 1, {1, 2}},
        {"--frames 3:", 1, {3, 4}},
        {"--frames :1", 0, {0}},
        {"--frames 0:2 --tolerance 100", 0, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(vesk("check --json clip.mkv " + c.args), c.status) << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), c.frames.size() + 1) << out;
        for (size_t k = 0; k < c.frames.size(); k++) {
            EXPECT_EQ(lines[k]["frame"], c.frames[k]);
            EXPECT_EQ(lines[k]["unsafe_pixels"], pngs[c.frames[k]]["unsafe_pixels"]);
        }
    }
    for (const char *bad : {"3:1", "a:b"}) {
        EXPECT_EQ(vesk(std::string("check clip.mkv --frames ") + bad), 2) << bad;
        EXPECT_NE(err.find("--frames"), std::string::npos) << err;
    }
}

// A range by time selects the frames whose time is at least the start and less than the start
// plus the duration (the clip runs at 25 frames per second: 0.04 s apart).
TEST_F(VideoCli, StartAndDurationSelectFramesByTime) {
    const std::vector<json> pngs = png_checks();
    struct Case {
        std::string args;
        std::vector<uint32_t> frames;
    } cases[] = {
        {"--start 0.04 --duration 0.08", {1, 2}},
        {"--start 0.1", {3, 4}},
        {"--duration 0.05", {0, 1}},
        {"--start 0 --duration 1", {0, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_LE(vesk("check --json clip.mkv " + c.args), 1) << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), c.frames.size() + 1) << out;
        for (size_t k = 0; k < c.frames.size(); k++) {
            EXPECT_EQ(lines[k]["frame"], c.frames[k]);
            EXPECT_EQ(lines[k]["unsafe_pixels"], pngs[c.frames[k]]["unsafe_pixels"]);
        }
        EXPECT_EQ(lines.back()["summary"]["frames"], c.frames.size());
    }
    // A run writes the frames of the range only, as the same range by index.
    EXPECT_EQ(vesk("run -q clip.mkv -o by_time.mkv --start 0.08"), 0) << err;
    EXPECT_EQ(vesk("run -q clip.mkv -o by_index.mkv --frames 2:"), 0) << err;
    const Bytes by_time = decoded("by_time.mkv");
    EXPECT_EQ(by_time.size(), 3u * W * H * 3);
    EXPECT_TRUE(by_time == decoded("by_index.mkv"));

    const struct {
        std::string args, message;
    } refused[] = {
        {"check clip.mkv --start -1", "--start: '-1' is not a number of seconds from 0"},
        {"check clip.mkv --start nan", "'nan' is not a number of seconds from 0"},
        {"check clip.mkv --duration 0", "--duration: '0' is not a number of seconds above 0"},
        {"run clip.mkv -o out.mkv --duration -0.5", "'-0.5' is not a number of seconds above 0"},
        {"check clip.mkv --frames 0:1 --start 0", "--frames excludes --start"},
        {"run clip.mkv -o out.mkv --duration 1 --frames 0:1", "excludes"},
        {"check frame0.png --start 0", "--start takes a video input"},
        {"run frame0.png -o out.png --duration 1", "--duration takes a video input"},
        {"check frame0.png frame1.png --start 1", "--start takes a video input"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(vesk(c.args), 2);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(path("out.mkv")));
    }
}

// Every selection picks the frames that FFmpeg picks: by index as its trim filter counts them,
// in decoding order from the first frame whatever their time stamps say, and by time as -ss and
// -t do; on a clip of constant rate, one whose later frames are further apart, and open GOPs
// (whose keyframes need the frames before them) in Matroska, MP4 and MPEG-TS. A check's lines
// give those frames with their indexes, times and results, on one decoder and on several; a
// run writes them.
TEST_F(VideoCli, SelectionsTakeTheFramesThatFfmpegTakes) {
    const std::string source = "-f lavfi -i testsrc2=s=64x48:r=25 -vf noise=alls=20:allf=t";
    ffmpeg(source + " -frames:v 120 -c:v libx264 -g 30 cfr.mkv");
    ffmpeg("-f lavfi -i testsrc2=s=64x48:r=25 -frames:v 22 -vf "
           "\"noise=alls=20:allf=t,setpts='if(lt(N,10),N,10+(N-10)*3)/25/TB'\" "
           "-fps_mode passthrough -c:v ffv1 vfr.mkv");
    ffmpeg(source + " -frames:v 120 -c:v libx264 -g 30 -x264-params open-gop=1 open.mkv");
    ffmpeg("-i open.mkv -c copy open.mp4");
    ffmpeg("-i open.mkv -c copy open.ts");
    // The frames' MD5s of what ffmpeg decodes with `args`.
    auto md5s = [&](const std::string &args) {
        ffmpeg(args + " -fps_mode passthrough -pix_fmt rgb24 -f framemd5 frames.md5");
        std::vector<std::string> sums;
        std::istringstream in(slurp(path("frames.md5")));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                sums.push_back(line.substr(line.rfind(' ') + 1));
        return sums;
    };
    // The frames that ffmpeg's selection holds, as indexes into the whole clip's.
    auto indexes = [&](const std::vector<std::string> &whole, const std::string &args) {
        std::vector<size_t> at;
        for (const std::string &sum : md5s(args))
            at.push_back(size_t(std::find(whole.begin(), whole.end(), sum) - whole.begin()));
        return at;
    };
    struct Selection {
        std::string args, trim, ss; // vesk's, and ffmpeg's filter or input options
    } selections[] = {
        {"--frames 20:", "trim=start_frame=20", ""},
        {"--frames 5:17", "trim=start_frame=5:end_frame=17", ""},
        {"--frames :13", "trim=end_frame=13", ""},
        {"--frames 31:90", "trim=start_frame=31:end_frame=90", ""},
        {"--frames 100:", "trim=start_frame=100", ""},
        {"--start 0.7", "", "-ss 0.7"},
        {"--start 1.3 --duration 0.5", "", "-ss 1.3 -t 0.5"},
        {"--start 0.5 --duration 2", "", "-ss 0.5 -t 2"},
    };
    for (const char *clip : {"cfr.mkv", "vfr.mkv", "open.mkv", "open.mp4", "open.ts"}) {
        const std::string name = clip;
        const std::vector<std::string> whole = md5s("-i " + name);
        ASSERT_EQ(std::set<std::string>(whole.begin(), whole.end()).size(), whole.size()) << clip;
        ASSERT_LE(vesk("check --json -q --jobs 1 " + name), 1) << err;
        const std::vector<json> all = json_lines(out);
        ASSERT_EQ(all.size(), whole.size() + 1) << clip;
        ASSERT_EQ(vesk("run -q " + name + " -o all.mkv"), 0) << err;
        const std::vector<std::string> fixed = md5s("-i all.mkv");
        for (const Selection &s : selections) {
            // FFmpeg's -ss on a transport stream starts at a keyframe near the time, not at
            // the first frame from it: no measure there.
            if (!s.ss.empty() && name == "open.ts")
                continue;
            SCOPED_TRACE(name + " " + s.args);
            const std::vector<size_t> want = indexes(
                whole, s.trim.empty() ? s.ss + " -i " + name : "-i " + name + " -vf " + s.trim);
            if (want.empty()) {
                EXPECT_EQ(vesk("check " + name + " " + s.args), 2);
                continue;
            }
            for (const char *jobs : {" --jobs 1", " --jobs 6"}) {
                EXPECT_LE(vesk("check --json -q " + name + " " + s.args + jobs), 1) << err;
                const std::vector<json> lines = json_lines(out);
                ASSERT_EQ(lines.size(), want.size() + 1) << jobs;
                for (size_t k = 0; k < want.size(); k++) {
                    EXPECT_EQ(lines[k]["frame"], want[k]) << jobs;
                    EXPECT_EQ(lines[k]["time"], all[want[k]]["time"]) << jobs;
                    EXPECT_EQ(lines[k]["unsafe_pixels"], all[want[k]]["unsafe_pixels"]) << jobs;
                }
                EXPECT_EQ(lines.back()["summary"]["frames"], want.size());
            }
            fs::remove(path("part.mkv"));
            ASSERT_EQ(vesk("run -q " + name + " " + s.args + " -o part.mkv"), 0) << err;
            const std::vector<std::string> written = md5s("-i part.mkv");
            ASSERT_EQ(written.size(), want.size());
            for (size_t k = 0; k < want.size(); k++)
                EXPECT_EQ(written[k], fixed[want[k]]) << "frame " << want[k];
        }
    }
}

// A selection that holds no frame is refused, by a check and a run alike: a check that checked
// nothing never passes, and a run writes nothing.
// A delivery's limits are named in every frame's line and in the summary, as a batch's are.
TEST_F(VideoCli, LimitsAreNamedInEveryLineAndTheSummary) {
    const std::string limits = " --composite-limit 100 --chroma-limit 40";
    EXPECT_EQ(vesk("check -q clip.mkv --frames :3" + limits), 1) << err;
    std::vector<std::string> text;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        text.push_back(line);
    ASSERT_EQ(text.size(), 5u) << out; // the colour, three frames, the summary
    for (size_t i = 1; i < text.size(); i++)
        EXPECT_NE(text[i].find(" at 100/40 IRE"), std::string::npos) << text[i];
    EXPECT_EQ(vesk("check -q --json clip.mkv --frames :3" + limits), 1) << err;
    std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    for (json &j : lines) {
        const json &o = j.contains("summary") ? j["summary"] : j;
        EXPECT_EQ(o["composite_limit"], 100.0) << o;
        EXPECT_EQ(o["chroma_limit"], 40.0) << o;
    }
}

// A plug-in that the host stops on purpose (its time limit) is killed before its connection
// closes: it says nothing of a host gone, and vesk's lines alone say what happened.
TEST_F(VideoCli, APluginStoppedOnPurposeSaysNothing) {
    // Frames large enough that a plug-in is often mid-call when its time is up.
    ffmpeg("-f lavfi -i testsrc2=s=320x240:r=25 -frames:v 50 -c:v ffv1 big.mkv");
    ASSERT_LE(vesk("check -q big.mkv --frames :1"), 1) << err; // the registry, without a limit
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(vesk("check -q big.mkv --timeout 0.001"), 2) << err;
        EXPECT_NE(out.find("did not finish within 0.001 seconds"), std::string::npos) << out;
        EXPECT_EQ(err.find("vesk-plugin"), std::string::npos) << err;
    }
}

TEST_F(VideoCli, ASelectionWithoutAFrameIsRefused) {
    for (const char *args :
         {"--frames 5:", "--frames 400:500", "--start 0.2", "--start 9 --duration 1"}) {
        SCOPED_TRACE(args);
        for (const char *jobs : {" --jobs 1", " --jobs 4"}) {
            EXPECT_EQ(vesk(std::string("check clip.mkv ") + args + jobs), 2);
            EXPECT_NE(err.find("clip.mkv: the range holds no frame of this clip"),
                      std::string::npos)
                << err;
            EXPECT_EQ(vesk(std::string("check --json clip.mkv ") + args + jobs), 2);
        }
        EXPECT_EQ(vesk(std::string("run clip.mkv -o out.mkv ") + args), 2);
        EXPECT_NE(err.find("clip.mkv: the range holds no frame of this clip"), std::string::npos)
            << err;
        EXPECT_FALSE(fs::exists(path("out.mkv")));
    }
}

// Frames without an unsafe pixel have no worst among them.
TEST_F(VideoCli, SafeFramesHaveNoWorstFrame) {
    EXPECT_EQ(vesk("check --json --frames :1 clip.mkv"), 0) << err;
    std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_TRUE(lines.back()["summary"].contains("worst_frame"));
    EXPECT_TRUE(lines.back()["summary"]["worst_frame"].is_null()) << out;
    EXPECT_EQ(vesk("check -q --frames :1 clip.mkv"), 0) << err;
    EXPECT_NE(out.find("1 frame checked, 0 failing, no worst frame"), std::string::npos) << out;
    // --failing leaves out the lines of the frames that pass.
    EXPECT_EQ(vesk("check --json --frames :2 clip.mkv --failing"), 1) << err;
    lines = json_lines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0]["frame"], 1) << out;
    // One input and one frame are counted in the singular.
    EXPECT_EQ(vesk("check -q clip.mkv --frames :1 -j 1"), 0) << err;
    EXPECT_EQ(out.find("1 frames"), std::string::npos) << out;
    EXPECT_EQ(vesk("run -q --frames :1 clip.mkv -o fixed.mkv"), 0) << err;
    EXPECT_NE(out.find("no worst frame"), std::string::npos) << out;
    // With unsafe pixels, the worst is named.
    EXPECT_EQ(vesk("check --json --frames :2 clip.mkv"), 1) << err;
    lines = json_lines(out);
    EXPECT_EQ(lines.back()["summary"]["worst_frame"]["frame"], 1) << out;
}

// Frames spread over several plug-in processes come back in frame order, each with the result
// that one process gives it.
TEST_F(VideoCli, ManyJobsGiveTheResultsOfOneInFrameOrder) {
    // Every line but the summary, whose time differs.
    auto frame_lines = [&](const std::string &args) {
        EXPECT_LE(vesk(args), 1) << args << err;
        std::vector<json> lines = json_lines(out);
        EXPECT_EQ(lines.size(), FRAMES + 1) << out;
        lines.pop_back();
        return lines;
    };
    const std::vector<json> checked = frame_lines("check --json clip.mkv --jobs 1");
    ASSERT_EQ(vesk("run --json clip.mkv -o one.mkv --jobs 1"), 0) << err;
    const std::vector<json> ran = frame_lines("run --json clip.mkv -o one.mkv --jobs 1");
    const Bytes written = decoded("one.mkv");
    for (const char *jobs : {" --jobs 2", " --jobs 3", " --jobs 8", ""}) {
        SCOPED_TRACE(jobs);
        EXPECT_EQ(frame_lines(std::string("check --json clip.mkv") + jobs), checked);
        fs::remove(path("many.mkv"));
        EXPECT_EQ(frame_lines(std::string("run --json clip.mkv -o many.mkv") + jobs), ran);
        EXPECT_TRUE(decoded("many.mkv") == written);
    }
}

// A clip of many keyframe-to-keyframe segments, checked on several decoders at once, gives the
// lines and summary that one decoder gives, in frame order, within ranges across segments and
// up to damage in a later segment.
TEST_F(VideoCli, SegmentsOnSeveralDecodersGiveTheLinesOfOne) {
    ffmpeg("-f lavfi -i testsrc2=size=40x30:rate=25 -frames:v 40 -vf noise=alls=60:allf=t "
           "-c:v ffv1 -level 3 -g 3 -pix_fmt yuv420p long.mkv");
    std::string bytes = slurp(path("long.mkv"));
    for (size_t i = bytes.size() * 3 / 4; i < bytes.size() * 3 / 4 + 32; i++)
        bytes[i] ^= 0x5a;
    std::ofstream(path("damaged.mkv"), std::ios::binary) << bytes;
    // The lines but the summary's time.
    auto lines_of = [&](const std::string &args, int &status) {
        status = vesk("check --json -q " + args);
        std::vector<json> lines = json_lines(out);
        if (!lines.empty() && lines.back().contains("summary"))
            for (const char *timed : {"seconds", "frames_per_second"})
                lines.back()["summary"].erase(timed);
        return std::make_pair(lines, err);
    };
    for (const char *args :
         {"long.mkv", "long.mkv --frames 7:33", "long.mkv --start 0.5", "damaged.mkv"}) {
        SCOPED_TRACE(args);
        int one_status = 0, several_status = 0;
        const auto one = lines_of(std::string(args) + " --jobs 1", one_status);
        const auto several = lines_of(std::string(args) + " --jobs 6", several_status);
        EXPECT_EQ(several_status, one_status);
        EXPECT_EQ(several.first, one.first);
        EXPECT_EQ(several.second, one.second);
        EXPECT_GT(one.first.size(), 10u) << out;
    }
}

// The faulty plug-in strikes the one frame whose first red is that of frame 3 and spares the
// others. A check reports it with that frame, and the frames after it go on in a fresh process;
// a run stops there and writes nothing.
TEST_F(VideoCli, APluginThatFailsOnAFrameIsReportedWithThatFrame) {
    const uint32_t struck = 3;
    for (uint32_t i = 0; i < FRAMES; i++)
        ASSERT_TRUE(i == struck || frame_pixels(i)[0] != frame_pixels(struck)[0]) << i;
    struct Case {
        const char *fault, *options;
        int run_status;
        const char *message;
    };
    const Case cases[] = {
        {"crash", "", 1, "crashed"},
        {"hang", " --timeout 0.5", 2, "did not finish within 0.5 seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string faulty = "VESK_PLUGIN_PATH='" + std::string(VESK_TEST_FAULTY_DIR) +
                                   "' VESK_FAULT=" + c.fault +
                                   " VESK_FAULT_RED=" + std::to_string(frame_pixels(struck)[0]);
        EXPECT_EQ(vesk(std::string("check --json -q clip.mkv --jobs 2") + c.options, faulty), 2)
            << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), FRAMES + 1) << out;
        for (uint32_t i = 0; i < FRAMES; i++) {
            EXPECT_EQ(lines[i]["frame"], i);
            EXPECT_EQ(lines[i]["verdict"], i == struck ? "error" : "pass") << lines[i];
        }
        EXPECT_NE(lines[struck].value("error", "").find(c.message), std::string::npos)
            << lines[struck];
        EXPECT_EQ(lines.back()["summary"]["unusable"], 1);

        EXPECT_EQ(vesk(std::string("run -q clip.mkv -o out.mkv --jobs 2") + c.options, faulty),
                  c.run_status)
            << err;
        EXPECT_EQ(err.rfind("vesk: clip.mkv frame 3: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(path("out.mkv")));
    }
}

TEST_F(VideoCli, RunWritesTheFramesThatInPlaceRunsOfThePngsGive) {
    Bytes expected;
    std::vector<json> png_runs;
    for (uint32_t i = 0; i < FRAMES; i++) {
        const std::string fixed = "fixed" + std::to_string(i) + ".png";
        ASSERT_EQ(vesk("run --json --in-place " + frame_png(i) + " -o " + fixed), 0) << err;
        png_runs.push_back(json::parse(out));
        const vesk::host::Raster r = load(fixed);
        ASSERT_EQ(r.channels, 3u);
        expected.insert(expected.end(), r.pixels.begin(), r.pixels.end());
    }
    // A new layer over a frame is written flattened, which is what in place gives.
    for (const char *target : {"", " --in-place"}) {
        SCOPED_TRACE(target);
        fs::remove(path("fixed.mkv"));
        EXPECT_EQ(vesk(std::string("run --json clip.mkv -o fixed.mkv") + target), 0) << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), FRAMES + 1) << out;
        for (uint32_t i = 0; i < FRAMES; i++) {
            EXPECT_EQ(lines[i]["changed_pixels"], png_runs[i]["changed_pixels"]) << i;
            EXPECT_EQ(lines[i]["unsafe_pixels"], png_runs[i]["unsafe_pixels"]) << i;
        }
        EXPECT_EQ(lines.back()["summary"]["output"], "fixed.mkv");
        EXPECT_TRUE(decoded("fixed.mkv") == expected);
    }
    // Another encoder, by name; a range writes only its frames.
    EXPECT_EQ(vesk("run -q clip.mkv -o part.mov --codec png --frames 2:4"), 0) << err;
    EXPECT_TRUE(decoded("part.mov") ==
                Bytes(expected.begin() + 2 * W * H * 3, expected.begin() + 4 * W * H * 3));
}

TEST_F(VideoCli, AVideoIsKnownByItsBytesAsWellAsItsName) {
    fs::copy_file(path("clip.mkv"), path("clip.data"));
    EXPECT_EQ(vesk("check --json --frames 0:1 clip.data"), 0) << err;
    EXPECT_EQ(json_lines(out).size(), 2u) << out;
}

TEST_F(VideoCli, AVideoThatCannotBeUsedIsOneMessageAndStatus2) {
    const std::string whole = slurp(path("clip.mkv"));
    std::ofstream(path("overwritten.mkv"), std::ios::binary)
        << std::string(64, '\x55') + whole.substr(64);
    std::ofstream(path("cut.mkv"), std::ios::binary) << whole.substr(0, 200);
    // Frames too large to read: said so, not as FFmpeg's code for it (EBUSY).
    std::ofstream(path("big.y4m"), std::ios::binary)
        << "YUV4MPEG2 W60000 H60000 F25:1 Ip A1:1 C420jpeg\nFRAME\nabcdefgh";
    for (const char *input : {"overwritten.mkv", "cut.mkv", "missing.mov", "big.y4m"}) {
        for (const char *command : {"check ", "run "}) {
            SCOPED_TRACE(std::string(command) + input);
            const std::string output = *command == 'r' ? " -o out.mkv" : "";
            EXPECT_EQ(vesk(command + std::string(input) + output), 2);
            EXPECT_EQ(out, "");
            EXPECT_EQ(err.rfind(std::string("vesk: ") + input + ": ", 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(err.find("busy"), std::string::npos) << err;
            EXPECT_FALSE(fs::exists(path("out.mkv")));
        }
    }
}

// Damage in the frames' data, past the headers: a check tells each damaged frame as one that
// could not be checked and checks the others to the end, with its summary; a run stops at the
// first, in one message, and leaves no output. The same, whatever the count of jobs.
TEST_F(VideoCli, DamagedFramesAreToldWhereTheyAreWithOneVerdict) {
    std::string damaged = slurp(path("clip.mkv"));
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; i++)
        damaged[i] ^= 0x5a;
    std::ofstream(path("damaged.mkv"), std::ios::binary) << damaged;
    std::vector<std::string> inputs = {"damaged.mkv"};
    // One byte of an H.264 picture, which only its decoder's concealment notices.
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '") == 0) {
        ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -g 10 "
               "-pix_fmt yuv420p h264.mp4");
        std::string h264 = slurp(path("h264.mp4"));
        h264[h264.size() / 2] = char(0xff);
        std::ofstream(path("damaged.mp4"), std::ios::binary) << h264;
        inputs.push_back("damaged.mp4");
    }
    for (const std::string &input : inputs) {
        std::string damage; // the first run's message, which every other must repeat
        for (int round = 0; round < 3; round++) {
            for (const char *jobs : {"1", "2", "8"}) {
                SCOPED_TRACE(input + " --jobs " + jobs);
                EXPECT_EQ(vesk("check --json --jobs " + std::string(jobs) + " " + input), 2);
                EXPECT_EQ(err, "");
                const std::vector<json> lines = json_lines(out);
                ASSERT_GE(lines.size(), 2u) << out;
                std::string told;
                for (const json &j : lines)
                    if (j.contains("error")) {
                        EXPECT_EQ(j["verdict"], "error");
                        told += j["error"].get<std::string>() + "\n";
                    }
                EXPECT_EQ(told.rfind(input + ": damaged video data at frame ", 0), 0u) << out;
                if (damage.empty())
                    damage = told;
                EXPECT_EQ(told, damage);
                const json &summary = lines.back()["summary"];
                // Every frame has its line, the damaged ones among the unusable.
                EXPECT_EQ(summary["frames"], lines.size() - 1);
                EXPECT_EQ(summary["unusable"], std::count(told.begin(), told.end(), '\n'));

                EXPECT_EQ(vesk("run -q --jobs " + std::string(jobs) + " " + input + " -o out.mkv"),
                          2);
                // The run names the first damaged frame.
                EXPECT_EQ(err, "vesk: " + damage.substr(0, damage.find(": it could not")) + "\n");
                EXPECT_FALSE(fs::exists(path("out.mkv")));
            }
        }
    }
}

// A file that ends before its container says it should: the frames before the cut are checked
// and reported, the summary tells where it is cut, and the status is 2; a run writes nothing.
TEST_F(VideoCli, ACutFileIsCheckedToItsCutAndIsStatus2) {
    ffmpeg("-i clip.mkv -pix_fmt yuv444p clip.y4m");
    const std::string mkv = slurp(path("clip.mkv")), y4m = slurp(path("clip.y4m"));
    std::ofstream(path("half.mkv"), std::ios::binary) << mkv.substr(0, mkv.size() / 2);
    std::ofstream(path("short.y4m"), std::ios::binary) << y4m.substr(0, y4m.size() - 100);
    for (const char *input : {"clip.mkv", "half.mkv", "short.y4m"}) {
        SCOPED_TRACE(input);
        const bool whole = std::string(input) == "clip.mkv";
        for (const char *jobs : {"1", "4"}) {
            EXPECT_EQ(vesk("check --tolerance 100 --jobs " + std::string(jobs) + " " + input),
                      whole ? 0 : 2);
            EXPECT_EQ(err, "");
            const size_t frames = size_t(std::count(out.begin(), out.end(), '\n')) - 2;
            EXPECT_EQ(frames == FRAMES, whole) << out;
            const std::string summary = out.substr(out.rfind('\n', out.size() - 2) + 1);
            EXPECT_EQ(summary.rfind(std::to_string(frames) + " frames checked", 0), 0u) << out;
            const std::string cut = std::string(input) + ": the file is cut: it ends after frame " +
                                    std::to_string(frames - 1);
            EXPECT_EQ(summary.find(cut) != std::string::npos, !whole) << summary;
        }
        // The page tells the cut as the summary does.
        EXPECT_EQ(vesk("check -q --tolerance 100 --report page.html " + std::string(input)),
                  whole ? 0 : 2);
        EXPECT_EQ(slurp(path("page.html")).find("the file is cut") != std::string::npos, !whole);
        EXPECT_EQ(vesk("run -q " + std::string(input) + " -o out.mkv"), whole ? 0 : 2);
        EXPECT_EQ(fs::exists(path("out.mkv")), whole);
        if (!whole) {
            EXPECT_EQ(err.rfind(std::string("vesk: ") + input + ": the file is cut: ", 0), 0u)
                << err;
        }
        fs::remove(path("out.mkv"));
    }
}

TEST_F(VideoCli, VideoOptionsNeedAVideoAndAVideoIsWorkedOnAlone) {
    const struct {
        std::string args, message;
    } cases[] = {
        {"check frame0.png --frames 0:1", "--frames takes a video input"},
        {"run frame0.png -o out.png --codec png", "--codec takes a video input"},
        {"check clip.mkv frame0.png", "clip.mkv: a video is worked on alone"},
        // Alone, but where a batch is meant: the refusal says how to name it.
        {"check --from list.txt", "clip.mkv: a video is named alone on the command line"},
        {"run clip.mkv -o folder", "clip.mkv: a video is named alone on the command line"},
        {"check clip.mkv --mask mask.png", "--mask takes an image, not a video"},
        {"run clip.mkv -o out.png", "out.png: unknown output extension"},
    };
    std::ofstream(path("list.txt")) << "clip.mkv\n";
    fs::create_directories(path("folder"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(vesk(c.args), 2);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// ---- bare frames ---------------------------------------------------------------------------

const std::string RAW_SIZE = " --raw " + std::to_string(W) + "x" + std::to_string(H);

TEST_F(VideoCli, BareFramesAreCheckedAsThePngsOfTheSameFramesAre) {
    const std::vector<json> pngs = png_checks();
    const struct {
        std::string args, stdin_from, file;
        double rate;
    } cases[] = {
        {"check --json -" + RAW_SIZE, "clip.rgb", "standard input", 25},
        {"check --json clip.rgb" + RAW_SIZE, "/dev/null", "clip.rgb", 25},
        {"check --json -" + RAW_SIZE + " --rate 30000/1001", "clip.rgb", "standard input",
         30000 / 1001.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        stdin_from = c.stdin_from;
        EXPECT_EQ(vesk(c.args), 1) << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), FRAMES + 1) << out;
        for (uint32_t i = 0; i < FRAMES; i++) {
            EXPECT_EQ(lines[i]["file"], c.file);
            EXPECT_EQ(lines[i]["frame"], i);
            EXPECT_NEAR(lines[i]["time"].get<double>(), i / c.rate, 1e-9);
            EXPECT_EQ(lines[i]["unsafe_pixels"], pngs[i]["unsafe_pixels"]) << i;
            EXPECT_EQ(lines[i]["pixels"], pngs[i]["pixels"]) << i;
        }
        EXPECT_EQ(lines.back()["summary"]["frames"], FRAMES);
        EXPECT_EQ(lines.back()["summary"]["colour"], "RGB, no matrix");
    }
    // The tolerance gives the verdict, as for a video.
    stdin_from = "clip.rgb";
    EXPECT_EQ(vesk("check -q -" + RAW_SIZE + " --tolerance 100"), 0) << err;
}

TEST_F(VideoCli, BareFramesRunToStandardOutputAsThePngsRun) {
    stdin_from = "clip.rgb";
    for (const char *target : {"", " --in-place"}) {
        SCOPED_TRACE(target);
        std::vector<json> runs;
        const Bytes expected = png_runs(target, runs);
        stdout_to = "fixed.rgb";
        EXPECT_EQ(vesk(std::string("run - -o -") + RAW_SIZE + target), 0) << err;
        const std::string written = slurp(path("fixed.rgb"));
        EXPECT_TRUE(Bytes(written.begin(), written.end()) == expected);
        // Every line on stderr: the colour line, a line a frame, the summary.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), FRAMES + 2) << err;
        EXPECT_NE(err.find("frames written to standard output"), std::string::npos) << err;
        // The same frames into a video file, whose lines count what the PNGs' runs did.
        stdout_to = "stdout";
        fs::remove(path("fixed.mkv"));
        EXPECT_EQ(vesk(std::string("run --json - -o fixed.mkv") + RAW_SIZE + target), 0) << err;
        const std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), FRAMES + 1) << out;
        for (uint32_t i = 0; i < FRAMES; i++) {
            EXPECT_EQ(lines[i]["changed_pixels"], runs[i]["changed_pixels"]) << i;
            EXPECT_EQ(lines[i]["unsafe_pixels"], runs[i]["unsafe_pixels"]) << i;
        }
        EXPECT_TRUE(decoded("fixed.mkv") == expected);
    }
}

TEST_F(VideoCli, BareRgbaFramesKeepTheirAlphaAsRgbaPngsDo) {
    // The frames with an alpha channel of their own, as bare rgba and as RGBA PNGs.
    Bytes raw;
    for (uint32_t i = 0; i < FRAMES; i++) {
        const Bytes rgb = frame_pixels(i);
        vesk::host::Raster r;
        r.width = W;
        r.height = H;
        r.channels = 4;
        for (size_t p = 0; p < size_t(W) * H; p++) {
            r.pixels.insert(r.pixels.end(), rgb.begin() + 3 * p, rgb.begin() + 3 * p + 3);
            r.pixels.push_back(uint8_t(p * 7 + i * 50));
        }
        std::string error;
        ASSERT_TRUE(
            vesk::host::save_png(path("rgba" + std::to_string(i) + ".png").string(), r, error))
            << error;
        raw.insert(raw.end(), r.pixels.begin(), r.pixels.end());
    }
    std::ofstream(path("clip.rgba"), std::ios::binary)
        .write(reinterpret_cast<const char *>(raw.data()), std::streamsize(raw.size()));
    const std::vector<json> pngs = png_checks("rgba");
    stdin_from = "clip.rgba";
    EXPECT_EQ(vesk("check --json -" + RAW_SIZE + " --pix-fmt rgba"), 1) << err;
    const std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), FRAMES + 1) << out;
    for (uint32_t i = 0; i < FRAMES; i++)
        EXPECT_EQ(lines[i]["unsafe_pixels"], pngs[i]["unsafe_pixels"]) << i;

    for (const char *target : {"", " --in-place"}) {
        SCOPED_TRACE(target);
        std::vector<json> runs;
        const Bytes expected = png_runs(target, runs, "rgba");
        ASSERT_EQ(expected.size(), raw.size());
        stdout_to = "fixed.rgba";
        EXPECT_EQ(vesk(std::string("run - -o -") + RAW_SIZE + " --pix-fmt rgba" + target), 0)
            << err;
        stdout_to = "stdout";
        const std::string written = slurp(path("fixed.rgba"));
        EXPECT_TRUE(Bytes(written.begin(), written.end()) == expected);
    }
}

TEST_F(VideoCli, AShortLastFrameIsAnErrorAfterTheWholeFramesBeforeIt) {
    const std::string whole = slurp(path("clip.rgb"));
    const size_t frame = size_t(W) * H * 3;
    std::ofstream(path("short.rgb"), std::ios::binary) << whole.substr(0, whole.size() - 100);
    std::ofstream(path("empty.rgb"), std::ios::binary);
    const std::string message = "vesk: standard input: last frame is " +
                                std::to_string(frame - 100) + " bytes, a 40x30 rgb24 frame is " +
                                std::to_string(frame);
    stdin_from = "short.rgb";
    EXPECT_EQ(vesk("check --json -" + RAW_SIZE), 2);
    EXPECT_EQ(err, message + "\n");
    const std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), FRAMES) << out; // the whole frames, then the error
    EXPECT_EQ(lines[FRAMES - 2]["frame"], FRAMES - 2);
    EXPECT_EQ(lines.back()["status"], 2);

    // A run streams the whole frames, then says that they are not all.
    stdout_to = "fixed.rgb";
    EXPECT_EQ(vesk("run -q - -o -" + RAW_SIZE), 2);
    EXPECT_EQ(slurp(path("fixed.rgb")).size(), (FRAMES - 1) * frame);
    const std::string last = message + " (the frames written to standard output are incomplete)\n";
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;

    // No bytes at all are no frames: nothing was checked.
    stdout_to = "stdout";
    for (const char *command : {"check -q -", "run -q - -o fixed.mkv"}) {
        SCOPED_TRACE(command);
        stdin_from = "empty.rgb";
        EXPECT_EQ(vesk(command + RAW_SIZE), 2);
        EXPECT_EQ(err, "vesk: standard input: no frames: the input is empty\n");
        EXPECT_FALSE(fs::exists(path("fixed.mkv")));
    }
}

TEST_F(VideoCli, BareFrameOptionsAreCheckedBeforeAnyWork) {
    stdin_from = "clip.rgb";
    const struct {
        std::string args, message;
    } cases[] = {
        {"check - --raw 0x30", "--raw: '0x30' is not a frame size"},
        {"check - --raw 40x", "--raw: '40x' is not a frame size"},
        {"check - --raw 40x30x2", "--raw: '40x30x2' is not a frame size"},
        {"check - --raw 40x30 --pix-fmt bgr24", "--pix-fmt"},
        {"check - --pix-fmt rgba", "--pix-fmt requires --raw"},
        {"check - --rate 25", "--rate requires --raw"},
        {"check - --raw 40x30 --rate 0", "--rate: '0' is not a frame rate"},
        {"check - --raw 40x30 --max-pixels 1199", "more than the limit of 1199"},
        {"check clip.rgb frame0.png --raw 40x30", "--raw: describes one input"},
        {"run clip.rgb -o . --raw 40x30", "--raw: describes one input"},
        {"run - -o - --raw 40x30 --json", "--json would print"},
        {"run - -o - --raw 40x30 --codec png", "no --codec"},
        {"run - -o out.png --raw 40x30", "out.png: unknown output extension"},
        {"run clip.mkv -o -", "-o - writes bare frames of a --raw input"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        stdout_to = "out.rgb";
        EXPECT_EQ(vesk(c.args), 2);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // No frame; only the error object that --json asks for.
        const std::string written = slurp(path("out.rgb"));
        EXPECT_TRUE(written.empty() || written.rfind("{\"error\":", 0) == 0) << written;
    }
}

} // namespace
