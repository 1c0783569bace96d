// vesk check and vesk run on video files and on bare frames, end to end, on a few frames of
// lossless RGB video made here with the ffmpeg command: each frame's result equals that of the
// same frame as a PNG, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The sizes are small so that a frame's numbers can be worked out by hand: 40 x 30 is 1200 pixels,
// or 3600 bytes of packed RGB, and the five frames make a clip.rgb of 18000 bytes. Several
// expectations below spell out 1200, 1199 or 40x30 as text, so a change here has to be carried
// over to them.
constexpr uint32_t W = 40, H = 30, FRAMES = 5;

// Frame 0 is mid grey, which is safe; the others are noise, some of it unsafe, and differ.
Bytes frame_pixels(uint32_t i) {
    // Widening W first makes the whole product a size_t. The fill value 128 is what frame 0 keeps.
    Bytes f(size_t(W) * H * 3, 128);
    // The frame index goes into the seed, so frames get different noise, yet the same index gives
    // the same bytes in any run. Tests can therefore call this again instead of keeping the
    // pixels.
    uint32_t x = i * 2654435761u + 7;
    // The test of i sits in the loop condition, so for frame 0 the body does not run at all and
    // the grey fill stays.
    for (size_t p = 0; i > 0 && p < f.size(); p++) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a linear congruential generator modulo
        // 2^32 repeat after very short periods.
        f[p] = uint8_t(x >> 24);
    }
    return f;
}

class VideoCli : public CommandTest {
  protected:
    // The lines of text, without a video's events ("clip.mkv event 1 of 2: ..."), which come
    // between its frames and its summary.
    static std::vector<std::string> text_lines(const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find(" event ") == std::string::npos || line.find(" of ") == std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // The order matters: the raw file is written first, the video is encoded from it, and the PNGs
    // are decoded from the video. The PNGs thus hold what a decoder gets out of clip.mkv.
    void SetUp() override {
        CommandTest::SetUp();
        std::ofstream raw(path("clip.rgb"), std::ios::binary);
        for (uint32_t i = 0; i < FRAMES; i++) {
            const Bytes f = frame_pixels(i);
            raw.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
        }
        // The stream must be flushed and closed before ffmpeg, a separate process, opens the file;
        // otherwise the tail of the last frame could still sit in the buffer.
        raw.close();
        // The bytes stay exact because FFV1 is lossless and bgr0 merely reorders the 8-bit RGB
        // samples, with no YUV conversion to round them. The -r 25 stands before -i, so it sets
        // the rate of the raw input and puts frame i at i / 25 seconds.
        ffmpeg("-f rawvideo -pix_fmt rgb24 -s " + std::to_string(W) + "x" + std::to_string(H) +
               " -r 25 -i clip.rgb -c:v ffv1 -level 3 -pix_fmt bgr0 clip.mkv");
        // frame0.png, frame1.png, ...: the frames as still images.
        ffmpeg("-i clip.mkv -pix_fmt rgb24 -start_number 0 frame%d.png");
    }

    // Runs the ffmpeg command in the test's folder; the test fails when it refuses.
    void ffmpeg(const std::string &args) {
        // The shell changes into the test's folder first, so args can use bare file names. With
        // -nostdin ffmpeg leaves the test's standard input alone, and with -y it replaces an
        // existing file, which decoded() needs when it is called more than once in a test.
        const std::string command =
            "cd '" + dir_.string() + "' && ffmpeg -hide_banner -loglevel error -nostdin -y " + args;
        // A failing ASSERT returns from this helper alone, and the caller carries on with its next
        // statement. ASSERT also requires a function returning void, which is why the helpers that
        // return values use EXPECT.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // What ffprobe prints with `args` (its input, quoted, and options) of `entries` (its
    // -show_entries), as CSV lines.
    std::string probe(const std::string &args, const std::string &entries) {
        const std::string command = "cd '" + dir_.string() +
                                    "' && ffprobe -v error -of csv -show_entries " + entries + " " +
                                    args + " > probe.txt";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return slurp(path("probe.txt"));
    }

    std::string frame_png(uint32_t i) const { return "frame" + std::to_string(i) + ".png"; }

    // A file that does not load marks the test as failed but still returns the raster, so callers
    // go on to compare whatever it holds.
    vesk::host::Raster load(const std::string &name) {
        vesk::host::Raster r;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_TRUE(vesk::host::load_image(path(name).string(), {}, r, warnings, error)) << error;
        return r;
    }

    // The frames of a video as packed RGB, one after the other.
    Bytes decoded(const std::string &name) {
        // The same decoded.rgb is overwritten by each call; the bytes are returned by value, so
        // two results can be held and compared.
        ffmpeg("-i '" + name + "' -f rawvideo -pix_fmt rgb24 decoded.rgb");
        const std::string bytes = slurp(path("decoded.rgb"));
        return Bytes(bytes.begin(), bytes.end());
    }

    // What vesk check --json says of each frame as a PNG of its own.
    std::vector<json> png_checks(const std::string &png = "frame") {
        // The exit status is left unchecked because it depends on the frame: an unsafe one makes
        // the check return 1. If no JSON was printed, the parse throws and the test fails there.
        // The argument png is the name's prefix, so "rgba" reads rgba0.png onwards.
        std::vector<json> each;
        for (uint32_t i = 0; i < FRAMES; i++) {
            vesk("check --json " + png + std::to_string(i) + ".png");
            each.push_back(json::parse(out));
        }
        return each;
    }

    // The frames with alpha(pixel, frame) as rgba0.png, rgba1.png, ... and as clip.rgba, whose
    // bytes are returned.
    Bytes rgba_frames(const std::function<uint8_t(size_t, uint32_t)> &alpha) {
        Bytes raw;
        for (uint32_t i = 0; i < FRAMES; i++) {
            const Bytes rgb = frame_pixels(i);
            vesk::host::Raster r;
            r.width = W;
            r.height = H;
            r.channels = 4;
            for (size_t p = 0; p < size_t(W) * H; p++) {
                r.pixels.insert(r.pixels.end(), rgb.begin() + 3 * p, rgb.begin() + 3 * p + 3);
                r.pixels.push_back(alpha(p, i));
            }
            std::string error;
            EXPECT_TRUE(
                vesk::host::save_png(path("rgba" + std::to_string(i) + ".png").string(), r, error))
                << error;
            raw.insert(raw.end(), r.pixels.begin(), r.pixels.end());
        }
        std::ofstream(path("clip.rgba"), std::ios::binary)
            .write(reinterpret_cast<const char *>(raw.data()), std::streamsize(raw.size()));
        return raw;
    }

    // The pixels of each frame's PNG fixed by a run with `args`, one after the other, and the
    // runs' JSON.
    Bytes png_runs(const std::string &args, std::vector<json> &runs,
                   const std::string &png = "frame") {
        Bytes fixed;
        for (uint32_t i = 0; i < FRAMES; i++) {
            const std::string name = "fixed" + std::to_string(i) + ".png";
            const int status =
                vesk("run --json " + args + " " + png + std::to_string(i) + ".png -o " + name);
            runs.push_back(json::parse(out));
            EXPECT_EQ(status, runs.back()["still_unsafe_pixels"] == 0 ? 0 : 1) << err;
            const vesk::host::Raster r = load(name);
            fixed.insert(fixed.end(), r.pixels.begin(), r.pixels.end());
        }
        return fixed;
    }
};

TEST_F(VideoCli, CheckGivesEachFrameTheResultOfItsPng) {
    const std::vector<json> pngs = png_checks();
    EXPECT_EQ(vesk("check --json clip.mkv"), 1) << err;
    const std::vector<json> lines = json_lines_but_events(out);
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
    const json &summary = lines.back();
    EXPECT_EQ(summary["inputs"], FRAMES);
    EXPECT_EQ(summary["failing"], failing);
    EXPECT_EQ(summary["worst"]["frame"], worst);
    EXPECT_EQ(summary["colour"], "RGB, no matrix");

    // In words: the colour line once, a line a frame, the summary.
    EXPECT_EQ(vesk("check clip.mkv --quiet"), 1) << err;
    const std::vector<std::string> text = text_lines(out);
    ASSERT_EQ(text.size(), FRAMES + 2) << out;
    EXPECT_EQ(text[0],
              "clip.mkv: RGB, no matrix; no timecode in the file, counted from 00:00:00:00");
    EXPECT_EQ(text[1].rfind("clip.mkv frame 0 (0.000 s, 00:00:00:00): 0 of 1200 pixels unsafe", 0),
              0u)
        << text[1];
    EXPECT_NE(text.back().find(std::to_string(FRAMES) + " frames checked, " +
                               std::to_string(failing) + " failing, 1 event, worst frame " +
                               std::to_string(worst)),
              std::string::npos)
        << text.back();
    // Frames 1 to 4 fail in a row: one event, its line between the frames and the summary.
    EXPECT_NE(out.find("\nclip.mkv event 1 of 1: frames 1-4 (0.040 s to 0.160 s, 00:00:00:01 to "
                       "00:00:00:04), 4 frames, 0.160 s; worst frame " +
                       std::to_string(worst) + " ("),
              std::string::npos)
        << out;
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
        const std::vector<json> lines = json_lines_but_events(out);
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
        const std::vector<json> lines = json_lines_but_events(out);
        ASSERT_EQ(lines.size(), c.frames.size() + 1) << out;
        for (size_t k = 0; k < c.frames.size(); k++) {
            EXPECT_EQ(lines[k]["frame"], c.frames[k]);
            EXPECT_EQ(lines[k]["unsafe_pixels"], pngs[c.frames[k]]["unsafe_pixels"]);
        }
        EXPECT_EQ(lines.back()["inputs"], c.frames.size());
    }
    // A run writes the frames of the range only, as the same range by index.
    EXPECT_EQ(vesk("run -q clip.mkv -o by_time.mkv --start 0.08"), 1) << err;
    EXPECT_EQ(vesk("run -q clip.mkv -o by_index.mkv --frames 2:"), 1) << err;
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
        const std::vector<json> all = json_lines_but_events(out);
        ASSERT_EQ(all.size(), whole.size() + 1) << clip;
        ASSERT_EQ(vesk("run -q " + name + " -o all.mkv"), 1) << err;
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
                const std::vector<json> lines = json_lines_but_events(out);
                ASSERT_EQ(lines.size(), want.size() + 1) << jobs;
                for (size_t k = 0; k < want.size(); k++) {
                    EXPECT_EQ(lines[k]["frame"], want[k]) << jobs;
                    EXPECT_EQ(lines[k]["time"], all[want[k]]["time"]) << jobs;
                    EXPECT_EQ(lines[k]["unsafe_pixels"], all[want[k]]["unsafe_pixels"]) << jobs;
                }
                EXPECT_EQ(lines.back()["inputs"], want.size());
            }
            fs::remove(path("part.mkv"));
            ASSERT_EQ(vesk("run -q " + name + " " + s.args + " -o part.mkv"), 1) << err;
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
    const std::vector<std::string> text = text_lines(out);
    ASSERT_EQ(text.size(), 5u) << out; // the colour, three frames, the summary
    for (size_t i = 1; i < text.size(); i++)
        EXPECT_NE(text[i].find(" at 100/40 IRE"), std::string::npos) << text[i];
    EXPECT_EQ(vesk("check -q --json clip.mkv --frames :3" + limits), 1) << err;
    std::vector<json> lines = json_lines_but_events(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    for (json &j : lines) {
        EXPECT_EQ(j["composite_limit"], 100.0) << j;
        EXPECT_EQ(j["chroma_limit"], 40.0) << j;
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
    std::vector<json> lines = json_lines_but_events(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_TRUE(lines.back().contains("worst"));
    EXPECT_TRUE(lines.back()["worst"].is_null()) << out;
    EXPECT_EQ(vesk("check -q --frames :1 clip.mkv"), 0) << err;
    EXPECT_NE(out.find("1 frame checked, 0 failing, no worst frame"), std::string::npos) << out;
    // --failing leaves out the lines of the frames that pass.
    EXPECT_EQ(vesk("check --json --frames :2 clip.mkv --failing"), 1) << err;
    lines = json_lines_but_events(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0]["frame"], 1) << out;
    // One input and one frame are counted in the singular.
    EXPECT_EQ(vesk("check -q clip.mkv --frames :1 -j 1"), 0) << err;
    EXPECT_EQ(out.find("1 frames checked"), std::string::npos) << out; // not "50.1 frames per"
    EXPECT_EQ(vesk("run -q --frames :1 clip.mkv -o fixed.mkv"), 0) << err;
    EXPECT_NE(out.find("no worst frame"), std::string::npos) << out;
    // With unsafe pixels, the worst is named.
    EXPECT_EQ(vesk("check --json --frames :2 clip.mkv"), 1) << err;
    lines = json_lines_but_events(out);
    EXPECT_EQ(lines.back()["worst"]["frame"], 1) << out;
}

// Frames spread over several plug-in processes come back in frame order, each with the result
// that one process gives it.
TEST_F(VideoCli, ManyJobsGiveTheResultsOfOneInFrameOrder) {
    // Every line but the summary, whose time differs.
    auto frame_lines = [&](const std::string &args) {
        EXPECT_LE(vesk(args), 1) << args << err;
        std::vector<json> lines = json_lines_but_events(out);
        EXPECT_EQ(lines.size(), FRAMES + 1) << out;
        lines.pop_back();
        for (json &line : lines)
            line.erase("output"); // each run writes a file of its own
        return lines;
    };
    const std::vector<json> checked = frame_lines("check --json clip.mkv --jobs 1");
    ASSERT_EQ(vesk("run --json clip.mkv -o one.mkv --jobs 1"), 1) << err;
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

// --levels judges the decoded signal itself, beside the composite check: super-white luma (254,
// R'G'B' at 108.7 % too), which 8-bit RGB clips to a safe white, and chroma outside the RGB
// gamut on black, whose luma is in range, fail their own checks by the tolerance; a clip within
// both passes; 10 bits measure as 8; any number of jobs gives the same lines.
TEST_F(VideoCli, LevelsJudgeTheDecodedSignalBesideTheCompositeCheck) {
    const std::string lavfi = "-f lavfi -i color=c=";
    const std::string size = ":s=64x48:r=25 -frames:v 5 -c:v ffv1 -vf ";
    ffmpeg(lavfi + "white" + size + "lutyuv=y=254 -pix_fmt yuv420p white.mkv");
    ffmpeg(lavfi + "white" + size + "lutyuv=y=1016 -pix_fmt yuv420p10le white10.mkv");
    ffmpeg(lavfi + "black" + size + "lutyuv=u=200 -pix_fmt yuv444p blue.mkv");
    ffmpeg(lavfi + "gray" + size + "null -pix_fmt yuv420p grey.mkv");
    constexpr uint64_t PIXELS = 64 * 48;
    // The composite check alone passes them all.
    for (const char *clip : {"white.mkv", "white10.mkv", "blue.mkv", "grey.mkv"})
        EXPECT_EQ(vesk(std::string("check -q --tolerance 1 ") + clip), 0) << clip << out << err;

    struct Case {
        const char *clip;
        int status;
        uint64_t rgb_out, luma_out;
        std::vector<std::string> failed; // the event's checks
    };
    const Case cases[] = {
        {"white.mkv", 1, PIXELS, PIXELS, {"rgb_gamut", "luma_range"}},
        {"white10.mkv", 1, PIXELS, PIXELS, {"rgb_gamut", "luma_range"}},
        {"blue.mkv", 1, PIXELS, 0, {"rgb_gamut"}},
        {"grey.mkv", 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clip);
        const std::string args = std::string("check --json -q --tolerance 1 --levels ") + c.clip;
        ASSERT_EQ(vesk(args + " --jobs 1"), c.status) << err;
        std::vector<json> lines = json_lines(out);
        ASSERT_EQ(lines.size(), 5u + (c.status != 0) + 1) << out;
        for (size_t i = 0; i < 5; i++) {
            const json &f = lines[i];
            EXPECT_EQ(f["unsafe_pixels"], 0) << f;
            EXPECT_EQ(f["rgb_gamut"]["outside_pixels"], c.rgb_out) << f;
            EXPECT_EQ(f["luma_range"]["outside_pixels"], c.luma_out) << f;
            EXPECT_EQ(f["rgb_gamut"]["verdict"], c.rgb_out ? "fail" : "pass") << f;
            EXPECT_EQ(f["luma_range"]["verdict"], c.luma_out ? "fail" : "pass") << f;
            EXPECT_EQ(f["verdict"], c.status ? "fail" : "pass") << f;
            EXPECT_EQ(f["status"], c.status) << f;
            EXPECT_EQ(f["levels_note"], nullptr);
        }
        if (c.status != 0) {
            EXPECT_EQ(lines[5]["type"], "event");
            EXPECT_EQ(lines[5]["failing_frames"], 5);
            EXPECT_EQ(lines[5]["failed_checks"], json(c.failed));
        }
        const json &s = lines.back();
        EXPECT_EQ(s["failing"], c.status ? 5 : 0);
        EXPECT_EQ(s["composite_failing"], 0);
        EXPECT_EQ(s["rgb_gamut_failing"], c.rgb_out ? 5 : 0);
        EXPECT_EQ(s["luma_range_failing"], c.luma_out ? 5 : 0);
        lines.pop_back(); // its time differs
        for (const char *jobs : {" --jobs 8", " --jobs 3"}) {
            EXPECT_EQ(vesk(args + jobs), c.status) << err;
            std::vector<json> many = json_lines(out);
            ASSERT_FALSE(many.empty());
            many.pop_back();
            EXPECT_EQ(many, lines) << jobs;
        }
    }
    // The figures in words, on each frame's line, on the event's and in the summary.
    EXPECT_EQ(vesk("check -q --tolerance 1 --levels white.mkv"), 1) << err;
    EXPECT_NE(out.find("frame 0 (0.000 s, 00:00:00:00): 0 of 3072 pixels unsafe (0 %): pass at 1 "
                       "%; peaks within the limits; RGB gamut: 3072 outside -5..105 % (R'G'B' from "
                       "108.7 to 108.7 %), fail "
                       "at 1 %; luma range: 3072 outside -1..103 % (Y' from 108.7 to 108.7 %), "
                       "fail at 1 %\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("5 frames, 0.200 s, failing RGB gamut, luma range; worst"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("5 frames checked, 5 failing (composite 0, RGB gamut 5, luma range 5)"),
              std::string::npos)
        << out;
    EXPECT_EQ(vesk("check -q --levels blue.mkv"), 1) << err;
    EXPECT_NE(out.find("; luma range: 0 outside -1..103 % (Y' from 0.0 to 0.0 %), pass at 0 %\n"),
              std::string::npos)
        << out;
}

// RGB frames, bare frames and images hold both ranges by construction: --levels says so once
// and the lines are those without it, but for the note their JSON carries; a run refuses it.
TEST_F(VideoCli, LevelsOfRgbSourcesHoldByConstruction) {
    struct Case {
        const char *input, *file, *what; // the text's note is "file: what: ..."
        bool timed;                      // a summary that says its time
    };
    const std::string size = " --raw " + std::to_string(W) + "x" + std::to_string(H);
    const Case cases[] = {
        {"clip.mkv", "clip.mkv: ", "RGB frames", true},
        {"clip.rgb", "clip.rgb: ", "bare RGB frames", true},
        {"frame1.png", "frame1.png: ", "RGB pixels", false},
        {"frame0.png frame1.png", "", "RGB pixels", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        const std::string args = std::string("check -q --jobs 2 ") + c.input +
                                 (std::string(c.input) == "clip.rgb" ? size : "");
        const int status = vesk(args + " --json");
        std::vector<json> without = json_lines(out);
        EXPECT_EQ(vesk(args + " --json --levels"), status) << err;
        std::vector<json> with = json_lines(out);
        ASSERT_EQ(with.size(), without.size()) << out;
        for (size_t i = 0; i < with.size(); i++) {
            if (with[i]["type"] == "event" || with[i]["type"] == "error")
                continue;
            EXPECT_EQ(with[i].at("levels_note"),
                      std::string(c.what) + ": the RGB gamut and luma range hold by construction")
                << with[i];
            if (with[i]["type"] == "result") {
                EXPECT_EQ(with[i].at("rgb_gamut"), nullptr);
                EXPECT_EQ(with[i].at("luma_range"), nullptr);
            }
            for (json *j : {&with[i], &without[i]})
                for (const char *timed : {"seconds", "inputs_per_second", "levels_note"})
                    j->erase(timed);
            EXPECT_EQ(with[i], without[i]);
        }
        EXPECT_EQ(vesk(args), status) << err;
        const std::string plain = out;
        EXPECT_EQ(vesk(args + " --levels"), status) << err;
        const std::string said =
            std::string(c.file) + c.what + ": the RGB gamut and luma range hold by construction\n";
        ASSERT_NE(out.find(said), std::string::npos) << out;
        EXPECT_EQ(out.find(said), out.rfind(said)) << "said once";
        // An image's line is that without the note.
        if (!c.timed) {
            EXPECT_EQ(out.substr(0, out.find(said)) + out.substr(out.find(said) + said.size()),
                      plain);
        }
    }
    EXPECT_EQ(vesk("run clip.mkv -o out.mkv --levels"), 2);
    EXPECT_NE(err.find("--levels is taken by vesk check"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path("out.mkv")));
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
        std::vector<json> lines = json_lines_but_events(out);
        if (!lines.empty() && lines.back()["type"] == "summary")
            for (const char *timed : {"seconds", "inputs_per_second"})
                lines.back().erase(timed);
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

// The peaks of unsafe frames come from the measure's plug-in, which is not the check's: it is
// kept on each job's thread from frame to frame, not started anew for each frame (the frames
// here are one band each). A wrapper in its place logs every start, and the peaks are those
// that the plug-in gives when it is installed as it is.
TEST_F(VideoCli, TheMeasuringPlugInIsKeptFromFrameToFrame) {
    ffmpeg("-f lavfi -i testsrc2=size=40x30:rate=25 -frames:v 12 -c:v ffv1 many.mkv");
    const fs::path plugins = path("plugins");
    fs::create_directories(plugins);
    fs::create_symlink(VESK_TEST_PLUGIN, plugins / "vesk-plugin");
    const fs::path wrapper = plugins / "vesk-strict-plugin";
    std::ofstream(wrapper) << "#!/bin/sh\necho \"$1\" >> '" << path("starts").string()
                           << "'\nexec '" << VESK_TEST_STRICT_PLUGIN << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        fs::remove(path("starts"));
        ASSERT_EQ(vesk("check many.mkv --jobs " + std::string(jobs),
                       "VESK_PLUGIN_PATH='" + plugins.string() + "'"),
                  1)
            << err;
        const std::vector<std::string> wrapped = text_lines(out);
        ASSERT_EQ(vesk("check many.mkv --jobs " + std::string(jobs)), 1) << err;
        const std::vector<std::string> installed = text_lines(out);
        // Each frame's line, with its peaks; the summary says how long the check took.
        ASSERT_EQ(wrapped.size(), 14u) << out;
        for (size_t i = 0; i + 1 < wrapped.size(); i++)
            EXPECT_EQ(wrapped[i], installed[i]);
        EXPECT_NE(wrapped[5].find("; peaks "), std::string::npos) << wrapped[5];
        std::istringstream starts(slurp(path("starts")));
        int runs = 0;
        for (std::string arg; std::getline(starts, arg);)
            runs += arg == "-run";
        EXPECT_GE(runs, 1);
        EXPECT_LE(runs, std::stoi(jobs));
    }
}

// A run decodes a whole clip without other streams on several decoders, as a check does, and
// takes their frames in the clip's order: the lines, the frames written and their packets'
// times and bytes are those of a run on one decoder. FFV1 with a keyframe every third frame,
// and H.264 with B-frames and a keyframe every fifth.
TEST_F(VideoCli, ARunOnSeveralDecodersWritesWhatARunOnOneWrites) {
    ffmpeg("-f lavfi -i testsrc2=size=40x30:rate=25 -frames:v 40 -vf noise=alls=60:allf=t "
           "-c:v ffv1 -level 3 -g 3 -pix_fmt yuv420p long.mkv");
    std::vector<std::string> inputs = {"long.mkv"};
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '") == 0) {
        ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 40 -vf noise=alls=40:allf=t "
               "-c:v libx264 -g 5 -bf 2 -pix_fmt yuv420p long.mp4");
        inputs.push_back("long.mp4");
    }
    // The lines but the summary's time, and the video packets as ffmpeg copies them.
    auto run = [&](const std::string &input, const char *jobs, Bytes &frames,
                   std::string &packets) {
        fs::remove(path("out.mkv"));
        EXPECT_EQ(vesk("run --json -q " + input + " -o out.mkv --jobs " + jobs), 1) << err;
        std::vector<json> lines = json_lines_but_events(out);
        if (!lines.empty() && lines.back()["type"] == "summary")
            for (const char *timed : {"seconds", "inputs_per_second"})
                lines.back().erase(timed);
        frames = decoded("out.mkv");
        ffmpeg("-i out.mkv -map 0:v -c copy -f framemd5 packets.txt");
        packets = slurp(path("packets.txt"));
        return lines;
    };
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input);
        Bytes one_frames, several_frames;
        std::string one_packets, several_packets;
        const std::vector<json> one = run(input, "1", one_frames, one_packets);
        const std::vector<json> several = run(input, "6", several_frames, several_packets);
        ASSERT_EQ(one.size(), 41u) << out;
        EXPECT_EQ(several, one);
        EXPECT_EQ(one_frames.size(), size_t(40) * (input == "long.mkv" ? 40 * 30 : 64 * 48) * 3);
        EXPECT_TRUE(several_frames == one_frames);
        EXPECT_EQ(several_packets, one_packets);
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
        {"crash", "", 2, "crashed"},
        {"hang", " --timeout 0.5", 2, "did not finish within 0.5 seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string faulty = "VESK_PLUGIN_PATH='" + std::string(VESK_TEST_FAULTY_DIR) +
                                   "' VESK_FAULT=" + c.fault +
                                   " VESK_FAULT_RED=" + std::to_string(frame_pixels(struck)[0]);
        EXPECT_EQ(vesk(std::string("check --json -q clip.mkv --jobs 2") + c.options, faulty), 2)
            << err;
        const std::vector<json> lines = json_lines_but_events(out);
        ASSERT_EQ(lines.size(), FRAMES + 1) << out;
        for (uint32_t i = 0; i < FRAMES; i++) {
            EXPECT_EQ(lines[i]["frame"], i);
            EXPECT_EQ(lines[i]["verdict"], i == struck ? "error" : "pass") << lines[i];
        }
        EXPECT_NE(lines[struck].value("error", "").find(c.message), std::string::npos)
            << lines[struck];
        EXPECT_EQ(lines.back()["unusable"], 1);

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
        const int status = vesk("run --json --in-place " + frame_png(i) + " -o " + fixed);
        png_runs.push_back(json::parse(out));
        EXPECT_EQ(status, png_runs.back()["still_unsafe_pixels"] == 0 ? 0 : 1) << err;
        const vesk::host::Raster r = load(fixed);
        ASSERT_EQ(r.channels, 3u);
        expected.insert(expected.end(), r.pixels.begin(), r.pixels.end());
    }
    // A new layer over a frame is written flattened, which is what in place gives.
    for (const char *target : {"", " --in-place"}) {
        SCOPED_TRACE(target);
        fs::remove(path("fixed.mkv"));
        EXPECT_EQ(vesk(std::string("run --json clip.mkv -o fixed.mkv") + target), 1) << err;
        const std::vector<json> lines = json_lines_but_events(out);
        ASSERT_EQ(lines.size(), FRAMES + 1) << out;
        for (uint32_t i = 0; i < FRAMES; i++) {
            EXPECT_EQ(lines[i]["changed_pixels"], png_runs[i]["changed_pixels"]) << i;
            EXPECT_EQ(lines[i]["unsafe_pixels"], png_runs[i]["unsafe_pixels"]) << i;
        }
        EXPECT_EQ(lines.back()["output"], "fixed.mkv");
        EXPECT_TRUE(decoded("fixed.mkv") == expected);
    }
    // Another encoder, by name; a range writes only its frames.
    EXPECT_EQ(vesk("run -q clip.mkv -o part.mov --codec png --frames 2:4"), 1) << err;
    EXPECT_TRUE(decoded("part.mov") ==
                Bytes(expected.begin() + 2 * W * H * 3, expected.begin() + 4 * W * H * 3));
}

// A clip whose frames last 1/30 s and 2/30 s in turn: a run keeps each frame's time and how
// long it lasts, and so the time the clip ends at, in a range too. Matroska's muxer (libavformat
// 59) gives video blocks the track's one duration, so there the times and the end are what
// show; in QuickTime a range's edit list shortens its last frame as read, so that range's
// samples are read as stored.
TEST_F(VideoCli, ARunKeepsHowLongEachFrameLasts) {
    ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 12 -vf "
           "'setpts=(N+floor(N/2))/(30*TB)' -c:v mpeg4 -bf 0 -q:v 2 -vsync vfr vfr.mp4");
    // Each packet's time and duration in milliseconds, from ffprobe's CSV lines.
    struct Packet {
        long pts, duration;
        bool operator==(const Packet &) const = default;
    };
    auto packets = [&](const std::string &name, const std::string &options = "") {
        std::vector<Packet> got;
        std::istringstream rows(
            probe(options + " '" + name + "'", "packet=pts_time,duration_time"));
        for (std::string row; std::getline(rows, row);) {
            const size_t a = row.find(','), b = row.find(',', a + 1);
            got.push_back({std::lround(std::stod(row.substr(a + 1, b - a - 1)) * 1000),
                           std::lround(std::stod(row.substr(b + 1)) * 1000)});
        }
        return got;
    };
    const std::vector<Packet> source = packets("vfr.mp4");
    ASSERT_EQ(source.size(), 12u);
    ASSERT_EQ(source[1], (Packet{33, 67})); // the fixture's frames differ
    ASSERT_EQ(source[2], (Packet{100, 33}));
    struct Case {
        const char *output, *options;
        size_t first, end;
        bool times, durations;
        const char *probing = "";
    } cases[] = {
        {"vfr.mov", "--codec png", 0, 12, true, true},
        {"part.mov", "--codec png --frames 3:8", 3, 8, false, true, "-ignore_editlist 1"},
        {"vfr.mkv", "", 0, 12, true, false},
        {"part.mkv", "--frames 3:8", 3, 8, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        // Judged by what the plain fix leaves unsafe; the timing is what is tested here.
        ASSERT_LE(vesk("run -q vfr.mp4 -o " + std::string(c.output) + " " + c.options), 1) << err;
        const std::vector<Packet> written = packets(c.output, c.probing);
        ASSERT_EQ(written.size(), c.end - c.first);
        for (size_t i = 0; i < written.size(); i++) {
            const Packet &want = source[c.first + i];
            if (c.times) {
                EXPECT_EQ(written[i].pts, want.pts) << i;
            }
            if (c.durations) {
                EXPECT_EQ(written[i].duration, want.duration) << i;
            }
        }
        const std::string format = probe("'" + std::string(c.output) + "'", "format=duration");
        const Packet &last = source[c.end - 1];
        EXPECT_NEAR(std::stod(format.substr(format.find(',') + 1)) * 1000,
                    double(last.pts + last.duration), 1.5)
            << format;
    }
}

// The start time code is kept, moved to the first frame written: as the video's tag, which
// QuickTime and MP4 hold as a time code track and Matroska as a TIMECODE tag, with nothing
// left out. The library counts the drop frames of 29.97 frames a second.
TEST_F(VideoCli, ARunKeepsTheStartTimeCodeOfItsFirstFrame) {
    ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=30000/1001 -t 4 -c:v mpeg4 "
           "-timecode '01:00:00;00' drop.mov");
    // Two frames short of a minute that drops its first two numbers.
    ffmpeg("-i drop.mov -c copy -timecode '00:00:59;28' minute.mov");
    ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -t 2 -c:v ffv1 -metadata:s:v "
           "timecode=00:59:59:20 whole.mkv");
    struct Case {
        const char *input, *output, *options, *timecode;
    } cases[] = {
        {"drop.mov", "whole.mov", "", "01:00:00;00"},
        {"drop.mov", "part.mov", "--frames 85:95", "01:00:02;25"},
        {"drop.mov", "part.mp4", "--frames 85:95", "01:00:02;25"},
        {"drop.mov", "part.mkv", "--frames 85:95", "01:00:02;25"},
        {"minute.mov", "minute.mkv", "--frames 85:95", "00:01:02;25"},
        {"drop.mov", "time.mkv", "--start 2 --duration 0.5", "01:00:02;00"},
        {"whole.mkv", "part25.mkv", "--frames 10:20", "01:00:00:05"},
        {"whole.mkv", "part25.mov", "--frames 10:20", "01:00:00:05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        const std::string out_file = c.output;
        const bool matroska = out_file.ends_with(".mkv");
        const std::string codec = matroska ? "" : " --codec png";
        // The plain fix leaves some of testsrc2's colours unsafe: that is the run's verdict.
        ASSERT_LE(
            vesk("run -q " + std::string(c.input) + " -o " + out_file + " " + c.options + codec), 1)
            << err;
        EXPECT_EQ(err.find("left out"), std::string::npos) << err;
        const std::string tags =
            probe("'" + out_file + "'", "stream=codec_type:stream_tags=timecode");
        const std::string tc = c.timecode;
        if (matroska) {
            EXPECT_EQ(tags, "stream,video," + tc + "\n");
        } else {
            // The video's tag and the track that the muxer made of it.
            EXPECT_EQ(tags, "stream,video," + tc + "\nstream,data," + tc + "\n");
        }
    }
}

TEST_F(VideoCli, AVideoIsKnownByItsBytesAsWellAsItsName) {
    fs::copy_file(path("clip.mkv"), path("clip.data"));
    EXPECT_EQ(vesk("check --json --frames 0:1 clip.data"), 0) << err;
    EXPECT_EQ(json_lines_but_events(out).size(), 2u) << out;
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
                const std::vector<json> lines = json_lines_but_events(out);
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
                const json &summary = lines.back();
                // Every frame has its line, the damaged ones among the unusable.
                EXPECT_EQ(summary["inputs"], lines.size() - 1);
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

// A packet that its decoder refuses is the one frame that could not be checked, in its place
// among the others, which are all checked to the end: with the same lines, counts and summary
// on one decoder and on several. FFV1 refuses a frame whose last slice's size points outside
// it; MPEG-4 a B-frame whose header is overwritten, which shows before frames decoded earlier.
TEST_F(VideoCli, ARefusedPacketIsOneFrameThatCouldNotBeChecked) {
    ffmpeg("-f lavfi -i testsrc2=size=40x30:rate=25 -frames:v 40 -vf noise=alls=60:allf=t "
           "-c:v ffv1 -level 3 -g 1 -pix_fmt bgr0 ffv1.mkv");
    ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 40 -c:v mpeg4 -bf 2 -g 12 "
           "mpeg4.mkv");
    // The bytes of packet k of a clip (in decoding order), where they are in the file.
    auto packet_at = [&](const std::string &clip, int k, size_t &end) {
        auto first = [&](int n) {
            ffmpeg("-i " + clip + " -map 0:v -c copy -frames:v " + std::to_string(n) +
                   " -f rawvideo packets.bin");
            return n == 0 ? std::string() : slurp(path("packets.bin"));
        };
        const std::string before = k == 0 ? "" : first(k),
                          bytes = first(k + 1).substr(before.size());
        const std::string file = slurp(path(clip));
        const size_t at = file.find(bytes);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(file.find(bytes, at + 1), std::string::npos);
        end = at + bytes.size();
        return file;
    };
    size_t end = 0;
    std::string ffv1 = packet_at("ffv1.mkv", 20, end);
    ffv1.replace(end - 7, 3, "\xff\xff\xff"); // the size before the last slice's checksum
    std::ofstream(path("refused.mkv"), std::ios::binary) << ffv1;
    std::string mpeg4 = packet_at("mpeg4.mkv", 17, end);
    const size_t size = 33; // the B-frame's packet, as this encoder makes it
    ASSERT_EQ(mpeg4.substr(end - size, 3), std::string("\0\0\1", 3));
    mpeg4.replace(end - size, 8, std::string(8, '\xff'));
    std::ofstream(path("refused_b.mkv"), std::ios::binary) << mpeg4;
    const struct {
        const char *input;
        int frame;
    } cases[] = {{"refused.mkv", 20}, {"refused_b.mkv", 16}};
    for (const auto &c : cases) {
        std::vector<json> one;
        for (const char *jobs : {"1", "2", "8"}) {
            SCOPED_TRACE(c.input + std::string(" --jobs ") + jobs);
            EXPECT_EQ(
                vesk("check --json --tolerance 100 --jobs " + std::string(jobs) + " " + c.input),
                2);
            EXPECT_EQ(err, "");
            std::vector<json> lines = json_lines_but_events(out);
            ASSERT_EQ(lines.size(), 41u) << out;
            for (size_t i = 0; i < 40; i++) {
                EXPECT_EQ(lines[i]["frame"], i);
                EXPECT_EQ(lines[i].contains("error"), int(i) == c.frame) << lines[i];
            }
            EXPECT_EQ(lines[size_t(c.frame)]["error"],
                      c.input + std::string(": damaged video data at frame ") +
                          std::to_string(c.frame) + ": it could not be checked");
            json &summary = lines.back();
            EXPECT_EQ(summary["inputs"], 40);
            EXPECT_EQ(summary["unusable"], 1);
            for (const char *timed : {"seconds", "inputs_per_second"})
                summary.erase(timed);
            if (one.empty())
                one = lines;
            EXPECT_EQ(lines, one);
            // A run cannot fix that frame, and stops there.
            EXPECT_EQ(vesk("run -q --jobs " + std::string(jobs) + " " + c.input + " -o out.mkv"),
                      2);
            EXPECT_EQ(err, std::string("vesk: ") + c.input + ": damaged video data at frame " +
                               std::to_string(c.frame) + "\n");
            EXPECT_FALSE(fs::exists(path("out.mkv")));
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
        EXPECT_EQ(vesk("run -q " + std::string(input) + " -o out.mkv"), whole ? 1 : 2);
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
    // The list and the folder must exist before the loop: the list names the clip for --from, and
    // an existing folder as output is what makes a run a batch. No mask.png is made, so the
    // refusal of --mask has to come without reading one.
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
        const std::vector<json> lines = json_lines_but_events(out);
        ASSERT_EQ(lines.size(), FRAMES + 1) << out;
        for (uint32_t i = 0; i < FRAMES; i++) {
            EXPECT_EQ(lines[i]["file"], c.file);
            EXPECT_EQ(lines[i]["frame"], i);
            EXPECT_NEAR(lines[i]["time"].get<double>(), i / c.rate, 5e-7); // to the microsecond
            EXPECT_EQ(lines[i]["unsafe_pixels"], pngs[i]["unsafe_pixels"]) << i;
            EXPECT_EQ(lines[i]["pixels"], pngs[i]["pixels"]) << i;
        }
        EXPECT_EQ(lines.back()["inputs"], FRAMES);
        EXPECT_EQ(lines.back()["colour"], "RGB, no matrix");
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
        EXPECT_EQ(vesk(std::string("run - -o -") + RAW_SIZE + target), 1) << err;
        const std::string written = slurp(path("fixed.rgb"));
        EXPECT_TRUE(Bytes(written.begin(), written.end()) == expected);
        // Every line on stderr: the colour line, a line a frame, the summary.
        EXPECT_EQ(text_lines(err).size(), FRAMES + 2) << err;
        EXPECT_NE(err.find("frames written to standard output"), std::string::npos) << err;
        // The same frames into a video file, whose lines count what the PNGs' runs did. A safe
        // frame comes first and the others differ: the buffers that a process's check passes
        // write again carry no frame's count into the next, on one process or several.
        stdout_to = "stdout";
        for (const char *jobs : {" --jobs 1", " --jobs 4"}) {
            SCOPED_TRACE(jobs);
            fs::remove(path("fixed.mkv"));
            EXPECT_EQ(vesk(std::string("run --json - -o fixed.mkv") + RAW_SIZE + target + jobs), 1)
                << err;
            const std::vector<json> lines = json_lines_but_events(out);
            ASSERT_EQ(lines.size(), FRAMES + 1) << out;
            for (uint32_t i = 0; i < FRAMES; i++)
                for (const char *count : {"changed_pixels", "unsafe_pixels", "still_unsafe_pixels"})
                    EXPECT_EQ(lines[i][count], runs[i][count]) << i << " " << count;
            EXPECT_TRUE(decoded("fixed.mkv") == expected);
        }
    }
}

// With one job a frame's counting, its check pass included, runs beside the next frame's
// pass on a spare process: frames that alternate between every pixel unsafe and a few give
// each process's kept buffers very different counts to carry over, and any frame's bytes or
// counts taken for another's would show. Each frame gives what its PNG gives.
TEST_F(VideoCli, PipelinedBareFramesGiveWhatThePngsGiveWhenEveryOtherIsAllUnsafe) {
    constexpr uint32_t N = 6;
    Bytes clip;
    for (uint32_t i = 0; i < N; i++) {
        Bytes f = frame_pixels(i + 1);
        for (size_t p = 0; i % 2 == 0 && p < size_t(W) * H; p++) { // bright yellows
            f[3 * p] = 255;
            f[3 * p + 1] = uint8_t(255 - (p + i) % 24);
            f[3 * p + 2] = uint8_t((7 * p) % 24);
        }
        vesk::host::Raster r;
        r.width = W;
        r.height = H;
        r.channels = 3;
        r.pixels = f;
        std::string error;
        ASSERT_TRUE(
            vesk::host::save_png(path("alt" + std::to_string(i) + ".png").string(), r, error))
            << error;
        clip.insert(clip.end(), f.begin(), f.end());
    }
    std::ofstream(path("alt.rgb"), std::ios::binary)
        .write(reinterpret_cast<const char *>(clip.data()), std::streamsize(clip.size()));
    for (uint32_t i = 0; i < N; i += 2) {
        vesk("check --json alt" + std::to_string(i) + ".png");
        ASSERT_EQ(json::parse(out)["unsafe_pixels"], W * H) << "frame " << i << " is all unsafe";
    }
    for (const char *target : {"", " --in-place"}) {
        SCOPED_TRACE(target);
        Bytes expected;
        std::vector<json> runs;
        for (uint32_t i = 0; i < N; i++) {
            const std::string fixed = "alt-fixed" + std::to_string(i) + ".png";
            vesk(std::string("run --json ") + target + " alt" + std::to_string(i) + ".png -o " +
                 fixed);
            runs.push_back(json::parse(out));
            const vesk::host::Raster r = load(fixed);
            expected.insert(expected.end(), r.pixels.begin(), r.pixels.end());
        }
        stdin_from = "alt.rgb";
        for (const char *jobs : {" --jobs 1", " --jobs 2"}) {
            SCOPED_TRACE(jobs);
            stdout_to = "fixed.rgb";
            EXPECT_EQ(vesk(std::string("run - -o -") + RAW_SIZE + target + jobs), 1) << err;
            const std::string written = slurp(path("fixed.rgb"));
            EXPECT_TRUE(Bytes(written.begin(), written.end()) == expected);
            stdout_to = "stdout";
            fs::remove(path("fixed.mkv"));
            EXPECT_EQ(vesk(std::string("run --json - -o fixed.mkv") + RAW_SIZE + target + jobs), 1)
                << err;
            const std::vector<json> lines = json_lines_but_events(out);
            ASSERT_EQ(lines.size(), N + 1) << out;
            for (uint32_t i = 0; i < N; i++)
                for (const char *count : {"changed_pixels", "unsafe_pixels", "still_unsafe_pixels"})
                    EXPECT_EQ(lines[i][count], runs[i][count]) << i << " " << count;
        }
    }
}

TEST_F(VideoCli, BareRgbaFramesKeepTheirAlphaAsRgbaPngsDo) {
    // The frames with an alpha channel of their own, as bare rgba and as RGBA PNGs.
    const Bytes raw = rgba_frames([](size_t p, uint32_t i) { return uint8_t(p * 7 + i * 50); });
    const std::vector<json> pngs = png_checks("rgba");
    stdin_from = "clip.rgba";
    EXPECT_EQ(vesk("check --json -" + RAW_SIZE + " --pix-fmt rgba"), 1) << err;
    const std::vector<json> lines = json_lines_but_events(out);
    ASSERT_EQ(lines.size(), FRAMES + 1) << out;
    for (uint32_t i = 0; i < FRAMES; i++)
        EXPECT_EQ(lines[i]["unsafe_pixels"], pngs[i]["unsafe_pixels"]) << i;

    for (const char *target : {"", " --in-place"}) {
        SCOPED_TRACE(target);
        std::vector<json> runs;
        const Bytes expected = png_runs(target, runs, "rgba");
        ASSERT_EQ(expected.size(), raw.size());
        stdout_to = "fixed.rgba";
        EXPECT_EQ(vesk(std::string("run - -o -") + RAW_SIZE + " --pix-fmt rgba" + target), 1)
            << err;
        stdout_to = "stdout";
        const std::string written = slurp(path("fixed.rgba"));
        EXPECT_TRUE(Bytes(written.begin(), written.end()) == expected);
    }
}

// Frames with alpha, as bare rgba and as lossless video files that hold their alpha: each
// frame counts what its RGBA PNG counts, the unsafe colour under its fully transparent pixels
// apart, and the summary adds those up.
TEST_F(VideoCli, FramesWithAlphaCountOnlyWhatShows) {
    const uint8_t alphas[] = {0, 1, 128, 255};
    rgba_frames([&alphas](size_t p, uint32_t i) { return alphas[(p + i) % 4]; });
    uint64_t transparent = 0;
    const std::vector<json> pngs = png_checks("rgba");
    for (const json &png : pngs)
        transparent += png.value("unsafe_transparent_pixels", 0u);
    ASSERT_GT(transparent, 0u) << "the fixture hides unsafe colour";
    const std::string from_raw = "-f rawvideo -pix_fmt rgba -s " + std::to_string(W) + "x" +
                                 std::to_string(H) + " -r 25 -i clip.rgba ";
    ffmpeg(from_raw + "-c:v png alpha-png.mkv");
    ffmpeg(from_raw + "-c:v ffv1 -level 3 -pix_fmt bgra alpha-ffv1.mkv");

    const struct {
        std::string args, stdin_from;
    } cases[] = {
        {"check --json -" + RAW_SIZE + " --pix-fmt rgba", "clip.rgba"},
        {"check --json alpha-png.mkv", "/dev/null"},
        {"check --json alpha-ffv1.mkv --jobs 3", "/dev/null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        stdin_from = c.stdin_from;
        EXPECT_EQ(vesk(c.args), 1) << err;
        const std::vector<json> lines = json_lines_but_events(out);
        ASSERT_EQ(lines.size(), FRAMES + 1) << out;
        for (uint32_t i = 0; i < FRAMES; i++) {
            EXPECT_EQ(lines[i]["unsafe_pixels"], pngs[i]["unsafe_pixels"]) << i;
            EXPECT_EQ(lines[i].value("unsafe_transparent_pixels", 0u),
                      pngs[i].value("unsafe_transparent_pixels", 0u))
                << i;
        }
        EXPECT_EQ(lines.back().value("unsafe_transparent_pixels", 0u), transparent);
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
    const std::vector<json> lines = json_lines_but_events(out);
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
    // The limit of 1199 is one below the 1200 pixels of a 40x30 frame, so it tests the exact
    // boundary. The --json case is refused because the JSON lines and the frames would share
    // standard output.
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
        // Standard output goes to a file so that the test can look for stray frame bytes in it
        // after the refusal.
        stdout_to = "out.rgb";
        EXPECT_EQ(vesk(c.args), 2);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // No frame; only the error object that --json asks for.
        const std::string written = slurp(path("out.rgb"));
        EXPECT_TRUE(written.empty() || written.rfind("{\"error\":", 0) == 0) << written;
    }
}

} // namespace
