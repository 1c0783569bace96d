// Video reading and writing on small clips that the ffmpeg command makes here from frames
// written by the test: lossless RGB clips, flat YUV clips with and without colour tags, and a
// clip with audio and subtitles. The output is read back with FFmpeg's libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "host/video/signal_levels.h"
#include "host/video/video_files.h"
#include "tests/file_bytes.h"
#include "tests/temp_dir.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace {

using namespace vesk::host;
namespace fs = std::filesystem;

// ---- fixtures -----------------------------------------------------------------------------

// Runs the ffmpeg command quietly; the test fails when it is missing or refuses.
void ffmpeg(const std::string &args) {
    // Arguments pass through the shell, so callers put paths in single quotes. -y lets a later
    // pass of a loop overwrite its earlier output, and -nostdin keeps ffmpeg from waiting on the
    // terminal.
    const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args;
    const int rc = std::system(command.c_str());
    // A fatal assertion returns from this helper alone. The calling test is marked failed but runs
    // on, so its own assertions on the output must stop it.
    ASSERT_EQ(rc, 0) << command << "\n(ffmpeg is needed for these fixtures: scripts/setup.sh)";
}

// Frame i of a clip: every pixel differs from its neighbours and from the other frames'.
Bytes rgb_frame(uint32_t w, uint32_t h, uint32_t i) {
    Bytes f(size_t(w) * h * 3);
    // Unsigned wrap-around and the cast to a byte are intended. In frame 0, byte 0 is 0 and byte 1
    // is (2654435761 >> 7) + 91, which is 78 modulo 256; in frame 1 the same bytes are 37 and 115.
    // The readers' tests call this again to get the expected bytes, so it must stay a pure
    // function of its arguments.
    for (size_t p = 0; p < f.size(); p++)
        f[p] = uint8_t((p * 2654435761u >> 7) + i * 37 + (p % 3) * 91);
    return f;
}

// The defaults give 12 frames at 25 a second, 0.48 s. Expected counts, ranges and the length of
// the audio tone elsewhere in these tests are worked out from these numbers.
struct Clip {
    uint32_t width = 64, height = 48, frames = 12;
    int rate = 25;
};

// Raw frames carry no header, so ffmpeg has to be told layout, size and rate. These are input
// options and must stand before the -i they describe.
std::string clip_args(const Clip &c) {
    return "-f rawvideo -pix_fmt rgb24 -s " + std::to_string(c.width) + "x" +
           std::to_string(c.height) + " -r " + std::to_string(c.rate);
}

// A clip of rgb_frame()s; `codec` is ffmpeg's output options for its video stream.
std::string make_rgb_clip(const TempDir &dir, const std::string &name, const Clip &c,
                          const std::string &codec) {
    // The frames are joined without padding or separators, as the rawvideo input expects: 12
    // default frames make 12 * 64 * 48 * 3 = 110592 bytes.
    Bytes raw;
    for (uint32_t i = 0; i < c.frames; i++) {
        Bytes f = rgb_frame(c.width, c.height, i);
        raw.insert(raw.end(), f.begin(), f.end());
    }
    // The raw source stays in the directory beside the clip, under the clip's full name plus
    // ".rgb". Some tests open it again as bare video, so this naming is part of what they rely on.
    write_bytes(dir / (name + ".rgb"), raw);
    // ffmpeg picks the container from the extension in `name`, so the name decides as much as
    // `codec` does about what is tested.
    const std::string out = dir / name;
    ffmpeg(clip_args(c) + " -i '" + dir / (name + ".rgb") + "' " + codec + " '" + out + "'");
    return out;
}

// A frame that owns its bytes, so it can be compared after the reader that made it is gone.
struct Decoded {
    int64_t index;
    int64_t pts;
    double time;
    Bytes pixels;
};

// Every frame of the range, each decoded into memory of its own that the test checks it was
// given; false + error as next() reported it.
bool decode_all(const std::string &path, const VideoReadOptions &opt, std::vector<Decoded> &out,
                std::string &error, VideoInfo *info = nullptr) {
    // A new reader for each call makes every decode start from the file alone, with nothing
    // carried over from an earlier one.
    VideoReader reader;
    if (!reader.open(path, opt, error))
        return false;
    // Copied before the first frame is read, so the tests check what open() alone established.
    if (info != nullptr)
        *info = reader.info();
    // next() returns 1 for a frame, 0 at the end and a negative number on failure. Frames read
    // before a failure stay in `out`, which the damage test depends on.
    for (;;) {
        // Declared inside the loop so that each frame gets a buffer of its own; moving it into
        // `out` hands the buffer over without copying the pixels.
        Decoded d;
        const uint8_t *given = nullptr;
        VideoFrame f;
        // The reader asks for storage once it knows the frame's size. The address handed out is
        // remembered to prove below that the pixels were put there and not in some buffer of the
        // reader's.
        const int rc = reader.next(
            [&](uint32_t w, uint32_t h, uint32_t channels) {
                d.pixels.resize(size_t(w) * h * channels);
                given = d.pixels.data();
                return d.pixels.data();
            },
            f, error);
        // Both endings leave here: 0 becomes true, a clean end, and a negative code becomes false
        // with `error` filled in.
        if (rc <= 0)
            return rc == 0;
        EXPECT_EQ(f.pixels.pixels, given);
        EXPECT_EQ(f.pixels.channels, 3u);
        d.index = f.index;
        d.pts = f.pts;
        d.time = f.time;
        out.push_back(std::move(d));
    }
}

// A stream's packets as a muxer keeps them: time stamps in microseconds and the bytes.
struct PacketRecord {
    AVMediaType type;
    int64_t pts, dts, duration;
    Bytes data;
    // The defaulted comparison covers the three times and the bytes, so two packet lists are equal
    // only when order, timing and content all agree.
    bool operator==(const PacketRecord &) const = default;
};

// The packets of the file's best stream of `type`, or with AVMEDIA_TYPE_UNKNOWN of every
// stream, in the order the file holds them.
std::vector<PacketRecord> packets_of(const std::string &path, AVMediaType type) {
    std::vector<PacketRecord> out;
    AVFormatContext *f = nullptr;
    if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0)
        return out;
    avformat_find_stream_info(f, nullptr);
    const bool every = type == AVMEDIA_TYPE_UNKNOWN;
    const int s = every ? 0 : av_find_best_stream(f, type, -1, -1, nullptr, 0);
    AVPacket *p = av_packet_alloc();
    const AVRational us{1, 1000000};
    while (s >= 0 && av_read_frame(f, p) >= 0) {
        if (every || p->stream_index == s) {
            const AVStream *st = f->streams[p->stream_index];
            const AVRational tb = st->time_base;
            out.push_back({st->codecpar->codec_type, av_rescale_q(p->pts, tb, us),
                           av_rescale_q(p->dts, tb, us), av_rescale_q(p->duration, tb, us),
                           Bytes(p->data, p->data + p->size)});
        }
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&f);
    return out;
}

// ---- reading ------------------------------------------------------------------------------

struct LosslessCase {
    // `name` is also the file name, so its extension selects the container; `pixel_format` is the
    // decoder's own format that the reader should report, not the RGB it delivers.
    const char *name, *codec, *pixel_format;
    bool count_in_container;
};

// Exact equality is possible because none of these clips leaves RGB: reading only reorders bytes
// or planes. Any matrix or rounding step on the way would show as a changed byte.
TEST(VideoReader, LosslessRgbClipsDecodeBitForBitWithTheirFacts) {
    const LosslessCase cases[] = {
        {"ffv1.mkv", "-c:v ffv1", "bgr0", false},
        {"png.mov", "-c:v png", "rgb24", true},
        {"utvideo.avi", "-c:v utvideo -pix_fmt gbrp", "gbrp", true},
    };
    TempDir dir;
    const Clip c;
    for (const LosslessCase &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = make_rgb_clip(dir, k.name, c, k.codec);
        std::vector<Decoded> frames;
        std::string error;
        VideoInfo info;
        ASSERT_TRUE(decode_all(path, {}, frames, error, &info)) << error;
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.rate_num, c.rate);
        EXPECT_EQ(info.rate_den, 1);
        // The time base is a divisor further down, so zero is ruled out first.
        EXPECT_GT(info.time_base_den, 0);
        EXPECT_EQ(info.pixel_format, k.pixel_format);
        EXPECT_EQ(info.frame_count, c.frames);
        // The count is 12 in every case; what differs is whether the reader says it is an
        // estimate, as it must where the container does not store one.
        EXPECT_EQ(info.frame_count_estimated, !k.count_in_container);
        // 12 frames at 25 a second last 0.48 s. The millisecond of slack allows for containers
        // that store times in whole milliseconds.
        EXPECT_NEAR(info.duration, double(c.frames) / c.rate, 0.001);
        EXPECT_EQ(info.colour.used_matrix, "rgb");
        EXPECT_EQ(info.colour.describe(), "RGB, no matrix");
        // Fatal, because the loop below indexes `frames` up to the clip's count.
        ASSERT_EQ(frames.size(), c.frames);
        for (uint32_t i = 0; i < c.frames; i++) {
            EXPECT_EQ(frames[i].index, int64_t(i));
            EXPECT_NEAR(frames[i].time, double(i) / c.rate, 1e-9);
            // pts and time must tell the same moment: in a time base of 1/1000, frame 3 would have
            // pts 120 and time 0.12.
            EXPECT_NEAR(double(frames[i].pts) * info.time_base_num / info.time_base_den,
                        frames[i].time, 1e-12);
            // Compared inside EXPECT_TRUE so that a mismatch names the frame instead of printing
            // thousands of bytes.
            EXPECT_TRUE(frames[i].pixels == rgb_frame(c.width, c.height, i)) << "frame " << i;
        }
    }
}

// YUV to RGB of one pixel by the matrix's definition, before rounding.
void yuv_to_rgb(double kr, double kb, bool full, int y, int u, int v, double rgb[3]) {
    // Limited range puts luma in 16 to 235, 219 steps, and chroma in 224 steps around 128, so both
    // are stretched to the 255 scale. Luma 100 becomes 84 * 255 / 219 = 97.8, while in full range
    // it stays 100.
    const double yn = full ? y : (y - 16) * 255.0 / 219;
    const double cb = full ? u - 128 : (u - 128) * 255.0 / 224;
    const double cr = full ? v - 128 : (v - 128) * 255.0 / 224;
    const double kg = 1 - kr - kb;
    rgb[0] = yn + 2 * (1 - kr) * cr;
    rgb[2] = yn + 2 * (1 - kb) * cb;
    // Luma is defined as kr*R + kg*G + kb*B, so green is what remains once red and blue are known;
    // both must be computed first. Nothing is clamped, so inputs should be colours that land
    // within 0 to 255.
    rgb[1] = (yn - kr * rgb[0] - kb * rgb[2]) / kg;
}

// The `assumed` flags tell a value read from the file's tags from one the reader chose itself.
// `described` is the full sentence, so a change in its wording has to be made here too.
struct MatrixCase {
    uint32_t width, height;
    const char *tags; // ffmpeg's output options
    const char *used_matrix;
    bool full_range, matrix_assumed, range_assumed;
    const char *described;
};

// The two tagged cases give each size the matrix that it would not get by default, so a reader
// that ignored the tags and went by the row count would fail them.
TEST(VideoReader, UntaggedYuvTakesItsMatrixFromTheFrameSizeAndSaysSo) {
    const MatrixCase cases[] = {
        {640, 480, "", "bt601", false, true, true,
         "BT.601 matrix assumed (untagged, below 720 rows), limited range assumed"},
        {1280, 720, "", "bt709", false, true, true,
         "BT.709 matrix assumed (untagged, 720 rows or more), limited range assumed"},
        {640, 480, "-colorspace bt709 -color_range tv", "bt709", false, false, false,
         "BT.709 matrix, limited range"},
        {1280, 720, "-colorspace smpte170m -color_range pc", "bt601", true, false, false,
         "BT.601 matrix, full range"},
    };
    // In limited range these give a red of about 180.8 under BT.601 and 191.0 under BT.709. A gap
    // of ten is well beyond the tolerance of 1 used below, so the wrong matrix cannot pass.
    const int y = 100, u = 90, v = 180; // far apart under the two matrices
    TempDir dir;
    for (const MatrixCase &k : cases) {
        SCOPED_TRACE(std::to_string(k.height) + " rows " + k.tags);
        // yuv444p keeps all three planes at full size, so one length serves for each and no chroma
        // resampling affects the result.
        const size_t plane = size_t(k.width) * k.height;
        Bytes raw;
        // The planes follow each other in the order Y, U, V. Together they are exactly one frame,
        // which is why a single decoded frame is expected later.
        for (int value : {y, u, v})
            raw.insert(raw.end(), plane, uint8_t(value));
        write_bytes(dir / "flat.yuv", raw);
        const std::string path = dir / "flat.mkv";
        ffmpeg("-f rawvideo -pix_fmt yuv444p -s " + std::to_string(k.width) + "x" +
               std::to_string(k.height) + " -i '" + dir / "flat.yuv" + "' -c:v ffv1 " + k.tags +
               " '" + path + "'");
        std::vector<Decoded> frames;
        std::string error;
        VideoInfo info;
        ASSERT_TRUE(decode_all(path, {}, frames, error, &info)) << error;
        EXPECT_EQ(info.colour.used_matrix, k.used_matrix);
        EXPECT_EQ(info.colour.used_range, k.full_range ? "pc" : "tv");
        EXPECT_EQ(info.colour.matrix_assumed, k.matrix_assumed);
        EXPECT_EQ(info.colour.range_assumed, k.range_assumed);
        EXPECT_EQ(info.colour.describe(), k.described);
        // Each matrix is fixed by its red and blue weights; green's weight is what is left of 1.
        const bool bt709 = std::string(k.used_matrix) == "bt709";
        double want[3];
        yuv_to_rgb(bt709 ? 0.2126 : 0.299, bt709 ? 0.0722 : 0.114, k.full_range, y, u, v, want);
        ASSERT_EQ(frames.size(), 1u);
        const Bytes &px = frames[0].pixels;
        // Samples about 97 bytes spread over the frame. For both sizes the step leaves 1 when
        // divided by 3 (9502 and 28504), so the samples go through red, green and blue in turn.
        for (size_t p = 0; p < px.size(); p += 1 + px.size() / 97)
            EXPECT_NEAR(px[p], want[p % 3], 1.0) << "byte " << p;
    }
}

// The conversion's rows shared out over threads give the bytes of one thread, for every kind
// of source that it converts: 8 and 10 bits, 4:2:0, 4:2:2 and 4:4:4, limited and full range,
// BT.601 and BT.709, RGB, and sizes whose chroma ends in half a sample at the right and bottom.
TEST(VideoReader, ThreadsChangeNoByte) {
    TempDir dir;
    struct Case {
        const char *name;
        uint32_t width, height;
        std::string codec;
    };
    const std::string ffv1 = "-c:v ffv1 -pix_fmt ";
    const Case cases[] = {
        {"mpeg4 yuv420p", 320, 240, "-c:v mpeg4 -pix_fmt yuv420p"},
        {"yuv420p odd", 321, 241, ffv1 + "yuv420p"},
        {"yuv422p", 320, 240, ffv1 + "yuv422p"},
        {"yuv444p full bt709", 320, 240,
         ffv1 + "yuv444p -color_range pc -colorspace bt709 -vf scale=out_range=pc"},
        {"yuv420p10le odd full", 319, 243, ffv1 + "yuv420p10le -color_range pc"},
        {"yuv422p10le", 320, 240, ffv1 + "yuv422p10le"},
        {"yuv444p10le bt709", 320, 240, ffv1 + "yuv444p10le -colorspace bt709"},
        {"gbrp", 320, 240, ffv1 + "gbrp"},
        {"bgr0", 321, 241, ffv1 + "bgr0"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Clip c;
        c.width = k.width, c.height = k.height, c.frames = 3;
        const std::string path = make_rgb_clip(dir, "clip.mkv", c, k.codec);
        std::vector<Decoded> one, many;
        std::string error;
        VideoReadOptions opt;
        opt.threads = 1;
        ASSERT_TRUE(decode_all(path, opt, one, error)) << error;
        opt.threads = 5;
        ASSERT_TRUE(decode_all(path, opt, many, error)) << error;
        ASSERT_EQ(one.size(), c.frames);
        ASSERT_EQ(many.size(), c.frames);
        for (size_t i = 0; i < one.size(); i++)
            EXPECT_TRUE(one[i].pixels == many[i].pixels) << "frame " << i;
    }
}

// Frames decoded on the reader's thread and converted on others, a few at once, as the pool's
// threads convert them, each thread with its rows shared out to a count of its own: the bytes
// and places that next() gives, within a range too, and for bare frames.
TEST(VideoReader, FramesConvertedOnOtherThreadsEqualNextsBytes) {
    // The plan is to read the clip once with next() as the reference, then again with
    // next_decoded() followed by convert() on three threads, and to compare the two frame by
    // frame.
    TempDir dir;
    Clip c;
    c.width = 320, c.height = 240, c.frames = 8;
    const std::string yuv = make_rgb_clip(dir, "yuv.mkv", c, "-c:v mpeg4 -pix_fmt yuv420p");
    const std::string bare = dir / "yuv.mkv.rgb"; // the frames the clip was made from
    struct Case {
        const char *name;
        std::string path;
        const char *range;
        // Marks bare frames, which have no header: the reader must then be given their size and
        // rate.
        bool raw;
    };
    // Of the 8 frames, "2:6" selects 4 and "1:" selects the last 7, so both ranges start past
    // frame 0 and would expose numbering that restarts at the range.
    const Case cases[] = {
        {"yuv", yuv, "", false},
        {"yuv range", yuv, "2:6", false},
        {"bare rgb24", bare, "1:", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        VideoReadOptions opt;
        opt.threads = 4;
        if (k.raw)
            opt.raw = RawVideo{c.width, c.height, false, "25"};
        std::string error;
        // An empty text means that no range was asked for. It is not handed to the parser; the
        // default range stands for the whole clip.
        if (*k.range != '\0') {
            ASSERT_TRUE(parse_frame_range(k.range, opt.range, error)) << error;
        }
        std::vector<Decoded> whole;
        ASSERT_TRUE(decode_all(k.path, opt, whole, error)) << error;
        ASSERT_FALSE(whole.empty());

        VideoReader reader;
        ASSERT_TRUE(reader.open(k.path, opt, error)) << error;
        // All decoded frames are held at once, after decoding has finished. They must therefore
        // stay valid while later ones are read.
        std::vector<DecodedFrame> decoded;
        for (;;) {
            DecodedFrame d;
            const int rc = reader.next_decoded(d, error);
            // Stops on failure, so that past this point 0 means the end and anything else is a
            // frame.
            ASSERT_GE(rc, 0) << error;
            if (rc == 0)
                break;
            decoded.push_back(std::move(d));
        }
        ASSERT_EQ(decoded.size(), whole.size());
        // Both result lists get their full size before the threads start. Each thread writes only
        // its own elements and neither vector grows, so no lock is needed.
        std::vector<Decoded> split(decoded.size());
        std::vector<std::string> errors(decoded.size());
        std::vector<std::thread> threads;
        // Thread t takes every third frame from t on: with 8 frames these are 0, 3, 6, then 1, 4,
        // 7, then 2, 5. `t` is captured by value because the loop variable changes; the rest is
        // captured by reference and must outlive the join below.
        for (size_t t = 0; t < 3; t++)
            threads.emplace_back([&, t] {
                for (size_t i = t; i < decoded.size(); i += 3) {
                    VideoFrame f;
                    Decoded &d = split[i];
                    // The three threads call convert() on one reader at the same time, with 1, 2
                    // and 3 as the last argument, so differing row splits must still give equal
                    // bytes. A failure is only noted in `errors`, and the main thread checks it
                    // after the join.
                    if (!reader.convert(
                            decoded[i],
                            [&](uint32_t w, uint32_t h, uint32_t channels) {
                                d.pixels.resize(size_t(w) * h * channels);
                                return d.pixels.data();
                            },
                            f, errors[i], unsigned(t) + 1))
                        continue;
                    d.index = f.index;
                    d.pts = f.pts;
                    d.time = f.time;
                }
            });
        // The results may be read only after every thread has finished, and the joins also keep
        // the captured locals alive until then.
        for (std::thread &t : threads)
            t.join();
        for (size_t i = 0; i < whole.size(); i++) {
            SCOPED_TRACE("frame " + std::to_string(whole[i].index));
            EXPECT_EQ(errors[i], "");
            EXPECT_EQ(split[i].index, whole[i].index);
            EXPECT_EQ(split[i].pts, whole[i].pts);
            // The times are compared exactly, without tolerance: both ways of reading must arrive
            // at the same double.
            EXPECT_EQ(split[i].time, whole[i].time);
            EXPECT_TRUE(split[i].pixels == whole[i].pixels);
        }
    }
}

TEST(VideoReader, FrameRangesParseAsFfmpegsTrimCountsThem) {
    // `end` is exclusive and -1 means no end, so "5:" runs to the last frame. Where `ok` is false
    // the two numbers are placeholders that are not looked at.
    struct Case {
        const char *text;
        bool ok;
        int64_t first, end;
    } cases[] = {
        {"3:7", true, 3, 7},
        {"5:", true, 5, -1},
        {":3", true, 0, 3},
        {":", true, 0, -1},
        {"7:3", false, 0, 0},
        {"4:4", false, 0, 0},
        {"a:b", false, 0, 0},
        {"3", false, 0, 0},
        {"1:2:3", false, 0, 0},
        {"-1:4", false, 0, 0},
        {"99999999999999999999:", false, 0, 0},
    };
    // The refusals cover a reversed range, an empty one ("4:4"), text that is not a number, a
    // missing or extra colon, a negative start, and a number too large for 64 bits.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        FrameRange r;
        std::string error;
        ASSERT_EQ(parse_frame_range(k.text, r, error), k.ok) << error;
        if (k.ok) {
            EXPECT_FALSE(r.by_time);
            EXPECT_EQ(r.first, k.first);
            EXPECT_EQ(r.end, k.end);
        } else {
            // The message must quote the offending text, so that the user can see which argument
            // was refused.
            EXPECT_NE(error.find(k.text), std::string::npos) << error;
        }
    }
}

// The start timecode comes from wherever a file tags it, and each frame's is counted from it
// as FFmpeg counts, drop-frame included.
TEST(VideoReader, TimecodesFromTheTaggedStartOrFromZero) {
    TempDir dir;
    struct Case {
        const char *name, *rate, *options; // ffmpeg's, for the clip's tag
        const char *start;                 // the tag as read
        int64_t index;
        const char *at;
    } cases[] = {
        {"tc.mov", "30000/1001", "-timecode '01:00:00;00'", "01:00:00;00", 1800, "01:01:00;02"},
        {"tc.mkv", "25", "-metadata:s:v:0 timecode=10:00:00:00", "10:00:00:00", 25, "10:00:01:00"},
        {"tc.mxf", "25", "-timecode 09:59:59:24", "09:59:59:24", 1, "10:00:00:00"},
        {"none.mkv", "25", "", "", 50, "00:00:02:00"},
        {"none.mp4", "30000/1001", "", "", 0, "00:00:00;00"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = dir / k.name;
        ffmpeg(std::string("-f lavfi -i testsrc2=s=64x48:r=") + k.rate + " -frames:v 3 " +
               k.options + " '" + path + "'");
        VideoReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(path, VideoReadOptions{}, error)) << error;
        EXPECT_EQ(reader.info().timecode, k.start);
        EXPECT_EQ(timecode_at(reader.info(), k.index), k.at);
    }
    VideoInfo unknown_rate;
    EXPECT_EQ(timecode_at(unknown_rate, 0), "");
}

// The levels read the decoded Y'CbCr itself: super-white and colours outside the RGB gamut
// are found where an 8-bit RGB conversion would clip them away, at any depth and range.
TEST(SignalLevels, SuperWhiteAndOutOfGamutColoursOnTheDecodedSignal) {
    struct Case {
        const char *what;
        AVPixelFormat format;
        bool full_range;
        int y, cb, cr; // 8-bit codes, scaled to the depth
        bool luma_out, rgb_out;
        double luma; // percent
    } cases[] = {
        {"nominal white", AV_PIX_FMT_YUV444P, false, 235, 128, 128, false, false, 100},
        {"super-white 254", AV_PIX_FMT_YUV444P, false, 254, 128, 128, true, true, 108.676},
        {"103 % is in", AV_PIX_FMT_YUV444P, false, 241, 128, 128, false, false, 102.740},
        {"below black", AV_PIX_FMT_YUV444P, false, 13, 128, 128, true, false, -1.370},
        {"red chroma on black", AV_PIX_FMT_YUV444P, false, 16, 128, 240, false, true, 0},
        {"full-range white", AV_PIX_FMT_YUVJ444P, true, 255, 128, 128, false, false, 100},
        {"10-bit super-white", AV_PIX_FMT_YUV420P10LE, false, 254, 128, 128, true, true, 108.676},
        {"semi-planar", AV_PIX_FMT_NV12, false, 254, 128, 128, true, true, 108.676},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::unique_ptr<AVFrame, FreeFrame> f(av_frame_alloc());
        f->format = k.format;
        f->width = 4;
        f->height = 2;
        ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
        for (AVBufferRef *b : f->buf) // FFmpeg's line writer ors into what is there
            if (b != nullptr)
                std::fill_n(b->data, b->size, uint8_t(0));
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(k.format);
        const int shift = d->comp[0].depth - 8;
        const int codes[3] = {k.y << shift, k.cb << shift, k.cr << shift};
        for (int c = 0; c < 3; ++c) {
            const int w = c == 0 ? 4 : AV_CEIL_RSHIFT(4, d->log2_chroma_w);
            const int h = c == 0 ? 2 : AV_CEIL_RSHIFT(2, d->log2_chroma_h);
            std::vector<uint16_t> line(size_t(w), uint16_t(codes[c]));
            for (int row = 0; row < h; ++row)
                av_write_image_line2(line.data(), f->data, f->linesize, d, 0, row, c, w, 2);
        }
        StreamColour colour;
        colour.matrix = AVCOL_SPC_BT709;
        colour.full_range = k.full_range;
        LevelCounts m;
        ASSERT_TRUE(measure_levels(*f, colour, m));
        EXPECT_EQ(m.pixels, 8u);
        EXPECT_EQ(m.luma_out, k.luma_out ? 8u : 0u);
        EXPECT_EQ(m.rgb_out, k.rgb_out ? 8u : 0u);
        EXPECT_NEAR(m.luma_high, k.luma, 0.001);
    }
    std::unique_ptr<AVFrame, FreeFrame> rgb(av_frame_alloc());
    rgb->format = AV_PIX_FMT_GBRP;
    rgb->width = rgb->height = 2;
    ASSERT_EQ(av_frame_get_buffer(rgb.get(), 0), 0);
    LevelCounts m;
    EXPECT_FALSE(measure_levels(*rgb, StreamColour{}, m)) << "RGB is within both by construction";
}

// The figures of every pixel, one at a time, through FFmpeg's line reader, of BT.709 limited
// range: what any faster reading must give, bit for bit.
LevelCounts levels_pixel_by_pixel(const AVFrame &f) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f.format));
    const double step = double(1 << (d->comp[0].depth - 8)), kr = 0.2126, kb = 0.0722;
    const double black = 16 * step, white = 235 * step, mid = 128 * step, span = 224 * step;
    LevelCounts m;
    m.rgb_low = m.luma_low = 1e9;
    m.rgb_high = m.luma_high = -1e9;
    for (int row = 0; row < f.height; ++row)
        for (int x = 0; x < f.width; ++x) {
            uint16_t v[3];
            for (int c = 0; c < 3; ++c)
                av_read_image_line2(&v[c], const_cast<const uint8_t **>(f.data), f.linesize, d,
                                    c == 0 ? x : x >> d->log2_chroma_w,
                                    c == 0 ? row : row >> d->log2_chroma_h, c, 1, 0, 2);
            const double luma = (v[0] - black) / (white - black);
            const double pb = (v[1] - mid) / span, pr = (v[2] - mid) / span;
            const double r = luma + 2 * (1 - kr) * pr, b = luma + 2 * (1 - kb) * pb;
            const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
            const double lo = 100 * std::min({r, g, b}), hi = 100 * std::max({r, g, b});
            m.rgb_low = std::min(m.rgb_low, lo);
            m.rgb_high = std::max(m.rgb_high, hi);
            m.luma_low = std::min(m.luma_low, 100 * luma);
            m.luma_high = std::max(m.luma_high, 100 * luma);
            m.rgb_out += lo < RGB_GAMUT_LOW || hi > RGB_GAMUT_HIGH;
            m.luma_out += 100 * luma < LUMA_RANGE_LOW || 100 * luma > LUMA_RANGE_HIGH;
        }
    m.pixels = uint64_t(f.width) * uint64_t(f.height);
    return m;
}

// Frames of noise over every code, of odd sizes, read straight from their planes or through
// the line reader, on one thread or several, give the figures of each pixel measured alone.
TEST(SignalLevels, EveryLayoutAndAnyThreadsGiveThePixelByPixelFigures) {
    uint32_t seed = 12345;
    for (AVPixelFormat format :
         {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P10LE,
          AV_PIX_FMT_YUV422P10BE, AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_NV12, AV_PIX_FMT_YUYV422,
          AV_PIX_FMT_P010LE, AV_PIX_FMT_YUVA420P}) {
        SCOPED_TRACE(av_get_pix_fmt_name(format));
        std::unique_ptr<AVFrame, FreeFrame> f(av_frame_alloc());
        f->format = format;
        f->width = 37;
        f->height = 51;
        ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
        for (int c = 0; c < d->nb_components; ++c) {
            const int w = c == 0 || c == 3 ? f->width : AV_CEIL_RSHIFT(f->width, d->log2_chroma_w);
            const int h =
                c == 0 || c == 3 ? f->height : AV_CEIL_RSHIFT(f->height, d->log2_chroma_h);
            std::vector<uint16_t> line(static_cast<size_t>(w));
            for (int row = 0; row < h; ++row) {
                for (uint16_t &v : line) {
                    seed = seed * 1664525u + 1013904223u;
                    v = uint16_t((seed >> 8) & ((1u << d->comp[c].depth) - 1));
                }
                av_write_image_line2(line.data(), f->data, f->linesize, d, 0, row, c, w, 2);
            }
        }
        StreamColour colour;
        colour.matrix = AVCOL_SPC_BT709;
        const LevelCounts want = levels_pixel_by_pixel(*f);
        EXPECT_GT(want.rgb_out, 0u);
        EXPECT_GT(want.luma_out, 0u);
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            LevelCounts m;
            ASSERT_TRUE(measure_levels(*f, colour, m, threads));
            EXPECT_EQ(m.pixels, want.pixels);
            EXPECT_EQ(m.rgb_out, want.rgb_out);
            EXPECT_EQ(m.luma_out, want.luma_out);
            EXPECT_EQ(m.rgb_low, want.rgb_low);
            EXPECT_EQ(m.rgb_high, want.rgb_high);
            EXPECT_EQ(m.luma_low, want.luma_low);
            EXPECT_EQ(m.luma_high, want.luma_high);
        }
    }
}

// A clip's decoded frames measure before conversion: its super-white is found, though the
// RGB the check sees clips it to 255.
TEST(SignalLevels, AClipsFramesMeasureBeforeTheyAreConverted) {
    TempDir dir;
    const std::string path = dir / "white.mkv";
    ffmpeg("-f lavfi -i color=c=white:s=64x48:r=25 -frames:v 2 -vf lutyuv=y=254 -pix_fmt "
           "yuv420p -c:v ffv1 '" +
           path + "'");
    VideoReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, VideoReadOptions{}, error)) << error;
    DecodedFrame frame;
    ASSERT_EQ(reader.next_decoded(frame, error), 1) << error;
    LevelCounts m;
    ASSERT_TRUE(reader.levels(frame, m));
    EXPECT_EQ(m.luma_out, 64u * 48u);
    EXPECT_NEAR(m.luma_high, 108.676, 0.001);
}

TEST(VideoReader, FramesInARangeForTheProgressBar) {
    // Filled in by hand: the count is worked out from these facts and the range alone, with no
    // file behind it.
    VideoInfo info;
    info.rate_num = 25;
    info.frame_count = 12;
    FrameRange r37, from5, past;
    r37.first = 3, r37.end = 7;
    from5.first = 5;
    past.first = 10, past.end = 40;
    // Open or overlong ends are cut to the clip: 10 to 40 leaves frames 10 and 11. Times select
    // frames that start inside the span: 0.2 s for 0.2 s gives frames 5 to 9, from 0.3 s on gives
    // 8 to 11, and 0.5 s lies past the last frame at 0.44 s.
    const struct {
        FrameRange range;
        int64_t frames;
    } cases[] = {
        {FrameRange{}, 12},
        {r37, 4},
        {from5, 7},
        {past, 2},
        {time_range(0.2, 0.2), 5},
        {time_range(0.3, -1), 4},
        {time_range(0.5, 1), 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(frames_in_range(info, k.range), k.frames)
            << k.range.first << ":" << k.range.end << " " << k.range.start << "+"
            << k.range.duration;
    // With the length unknown the answer is unknown as well, even for a range whose two ends are
    // given, since the clip might stop before them.
    info.frame_count = -1;
    EXPECT_EQ(frames_in_range(info, r37), -1);
}

TEST(VideoReader, RangesGiveExactlyTheirFramesFromAKeyframeBefore) {
    TempDir dir;
    const Clip c;
    // Inter frames with B-frames and a keyframe every 4: a range starting between keyframes
    // decodes from the one before and drops what precedes its first frame.
    // Bare frames (the clip's source) are read straight into the frames' memory, in a range
    // too.
    RawVideo bare;
    bare.width = c.width;
    bare.height = c.height;
    // The last entry is the raw source that the first entry leaves behind, so the two must keep
    // the same base name.
    const std::pair<std::string, RawVideo> paths[] = {
        {make_rgb_clip(dir, "ffv1.mkv", c, "-c:v ffv1"), {}},
        {make_rgb_clip(dir, "mpeg4.mkv", c, "-c:v mpeg4 -g 4 -bf 2 -q:v 4"), {}},
        {make_rgb_clip(dir, "mpeg4.mp4", c, "-c:v mpeg4 -g 4 -bf 2 -q:v 4"), {}},
        {dir / "ffv1.mkv.rgb", bare},
    };
    struct Case {
        const char *name;
        FrameRange range;
        // `end` is already cut to the clip here, unlike the end inside `range`, so the expected
        // size is simply end - first.
        int64_t first, end; // the frames expected
    };
    FrameRange by_index;
    std::vector<Case> cases;
    // The pairs cover a start between keyframes, a start at 0, an open end, an end exactly at the
    // clip's length, and one far beyond it. {11, 40} leaves only frame 11.
    for (auto [a, b] : {std::pair<int64_t, int64_t>{3, 7}, {0, 2}, {5, -1}, {6, 12}, {11, 40}}) {
        by_index.first = a;
        by_index.end = b;
        cases.push_back({"frames", by_index, a, b < 0 || b > 12 ? 12 : b});
    }
    // At 25 frames a second, 0.2 s is exactly frame 5 and the span ends before frame 10 at 0.4 s.
    cases.push_back({"seconds", time_range(0.2, 0.2), 5, 10});
    // 0.3 s falls between frame 7 at 0.28 s and frame 8 at 0.32 s; the first frame not before the
    // start is taken, so 8.
    cases.push_back({"seconds", time_range(0.3, -1), 8, 12});
    for (const auto &[path, raw] : paths) {
        std::vector<Decoded> whole;
        std::string error;
        VideoReadOptions all;
        all.raw = raw;
        ASSERT_TRUE(decode_all(path, all, whole, error)) << error;
        ASSERT_EQ(whole.size(), 12u);
        // Bare frames pass through no codec, so they can be checked against the generator itself,
        // and their pts simply counts frames.
        if (raw.given())
            for (uint32_t i = 0; i < c.frames; i++) {
                EXPECT_EQ(whole[i].pts, i);
                EXPECT_TRUE(whole[i].pixels == rgb_frame(c.width, c.height, i)) << i;
            }
        for (const Case &k : cases) {
            SCOPED_TRACE(path + ", " + k.name + " " + std::to_string(k.first) + ".." +
                         std::to_string(k.end));
            // Starts from the whole-clip options so that the raw description, which bare frames
            // need, is kept beside the range.
            VideoReadOptions opt = all;
            opt.range = k.range;
            std::vector<Decoded> part;
            ASSERT_TRUE(decode_all(path, opt, part, error)) << error;
            ASSERT_EQ(part.size(), size_t(k.end - k.first));
            for (size_t i = 0; i < part.size(); i++) {
                // Indexes and pts are those of the whole clip and do not restart at the range: the
                // first frame of 3:7 is still number 3. Pixels are compared with the full decode
                // because MPEG-4 is lossy; they would differ if decoding had started without the
                // reference frames.
                const Decoded &want = whole[size_t(k.first) + i];
                EXPECT_EQ(part[i].index, want.index);
                EXPECT_EQ(part[i].pts, want.pts);
                EXPECT_TRUE(part[i].pixels == want.pixels) << "frame " << want.index;
            }
        }
    }
}

// What next_any() gives on several decoders (or one), converted and put in frame order (the
// frames it voids dropped), the damaged frames it told of, in order, and how the read ended:
// 0, or -1 with `error`, and the reader's cut().
struct AnyOrder {
    std::vector<Decoded> frames;
    std::vector<int64_t> damaged;
    int end = 0;
    std::string error, cut;
};

AnyOrder decode_in_segments(const std::string &path, const VideoReadOptions &opt,
                            unsigned decoders = 3) {
    AnyOrder r;
    VideoReader reader;
    if (!reader.open(path, opt, r.error)) {
        r.end = -1;
        return r;
    }
    reader.decode_in_segments(decoders, 1, 2);
    // Taken all at once, the frames of later segments come while earlier ones decode.
    std::vector<DecodedFrame> given;
    int64_t floor = 0;
    for (;;) {
        DecodedFrame d;
        const int rc = reader.next_any(d, r.error);
        if (rc == 2 || rc < 0) {
            std::erase_if(given, [&](const DecodedFrame &g) { return g.index >= d.index; });
        }
        if (rc == 2 || rc < 0)
            std::erase_if(r.damaged, [&](int64_t i) { return i >= d.index; });
        if (rc == 2) {
            floor = d.index; // those given from there on come again
            continue;
        }
        if (rc <= 0) {
            r.end = rc;
            r.cut = reader.cut();
            break;
        }
        if (rc == 3) {
            EXPECT_FALSE(d.has_picture());
            EXPECT_EQ(r.error, path + ": damaged video data at frame " + std::to_string(d.index));
            EXPECT_GE(d.index, floor);
            r.damaged.push_back(d.index);
            floor = reader.lowest_to_come();
            continue;
        }
        // Every frame below what was said to come has been given already.
        EXPECT_GE(d.index, floor);
        floor = reader.lowest_to_come();
        given.push_back(std::move(d));
    }
    for (DecodedFrame &d : given) {
        Decoded out;
        VideoFrame f;
        std::string error;
        EXPECT_TRUE(reader.convert(
            d,
            [&](uint32_t w, uint32_t h, uint32_t channels) {
                out.pixels.resize(size_t(w) * h * channels);
                return out.pixels.data();
            },
            f, error))
            << error;
        out.index = f.index;
        out.pts = f.pts;
        out.time = f.time;
        r.frames.push_back(std::move(out));
    }
    std::sort(r.frames.begin(), r.frames.end(),
              [](const Decoded &a, const Decoded &b) { return a.index < b.index; });
    std::sort(r.damaged.begin(), r.damaged.end());
    return r;
}

// The pipeline's status is grep's, so a missing ffmpeg also counts as no encoder. The spaces
// around the name keep "libx264" from matching a longer name such as "libx264rgb".
bool have_encoder(const char *name) {
    const std::string command =
        "ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' " + std::string(name) + " '";
    return std::system(command.c_str()) == 0;
}

// Segments of a clip decoded on decoders of their own give the frames, indexes, times and bytes
// that one decoder gives, in a range too, whether the clip's GOPs are closed (FFV1, H.264 with
// IDR pictures and B-frames) or open (MPEG-4 and x264's open GOPs, whose leading pictures need
// the segment before).
TEST(VideoReader, SegmentsOnSeveralDecodersGiveWhatOneDecoderGives) {
    TempDir dir;
    Clip c;
    // Longer than the default so that each clip holds several keyframe intervals to share out; at
    // 25 a second it lasts 1.6 s.
    c.frames = 40;
    std::vector<std::string> clips = {
        make_rgb_clip(dir, "ffv1.mkv", c, "-c:v ffv1 -g 3 -pix_fmt yuv420p"),
        make_rgb_clip(dir, "mpeg4.mkv", c, "-c:v mpeg4 -g 9 -bf 2 -q:v 4"),
        make_rgb_clip(dir, "mpeg4.mp4", c,
                      "-c:v mpeg4 -g 9 -bf 2 -q:v 4 -flags +cgop -sc_threshold 1000000000"),
    };
    // Not every ffmpeg build has this encoder, so the H.264 clips are added only where they can be
    // made and the test still runs without them.
    if (have_encoder("libx264")) {
        clips.push_back(make_rgb_clip(dir, "h264.mkv", c, "-c:v libx264 -g 10 -bf 3 -crf 30"));
        clips.push_back(make_rgb_clip(dir, "h264.mp4", c,
                                      "-c:v libx264 -crf 30 -x264-params "
                                      "keyint=10:min-keyint=1:bframes=3:open-gop=1"));
    }
    FrameRange crossing;
    // Frame 7 is no multiple of the keyframe intervals 3, 9 and 10, so the range begins inside a
    // group of pictures and must decode frames that it does not give.
    crossing.first = 7;
    crossing.end = 33;
    // 0.5 s for 0.8 s runs up to 1.3 s, which takes in frames 13 at 0.52 s to 32 at 1.28 s.
    const FrameRange ranges[] = {FrameRange{}, crossing, time_range(0.5, 0.8)};
    for (const std::string &clip : clips)
        for (const FrameRange &range : ranges) {
            SCOPED_TRACE(clip + (range.whole() ? "" : range.by_time ? " by time" : " 7:33"));
            VideoReadOptions opt;
            opt.range = range;
            std::vector<Decoded> one;
            std::string error;
            ASSERT_TRUE(decode_all(clip, opt, one, error)) << error;
            // Two empty results would agree with each other and prove nothing.
            ASSERT_FALSE(one.empty());
            const AnyOrder several = decode_in_segments(clip, opt);
            ASSERT_EQ(several.end, 0) << several.error;
            ASSERT_EQ(several.frames.size(), one.size());
            for (size_t i = 0; i < one.size(); i++) {
                SCOPED_TRACE("frame " + std::to_string(one[i].index));
                EXPECT_EQ(several.frames[i].index, one[i].index);
                EXPECT_EQ(several.frames[i].pts, one[i].pts);
                EXPECT_EQ(several.frames[i].time, one[i].time);
                EXPECT_TRUE(several.frames[i].pixels == one[i].pixels);
            }
        }
}

// A clip of `frames` rgb_frame()s made with `codec` into `clip`, and its video packets.
std::vector<PacketRecord> clip_packets(const TempDir &dir, const std::string &name, uint32_t frames,
                                       const std::string &codec, std::string &clip) {
    Clip c;
    c.frames = frames;
    clip = make_rgb_clip(dir, name, c, codec);
    return packets_of(clip, AVMEDIA_TYPE_VIDEO);
}

// What several decoders gave to the end: the frames and damage that one gave.
void expect_as_one(const AnyOrder &several, const AnyOrder &one) {
    EXPECT_EQ(several.end, 0) << several.error;
    EXPECT_EQ(several.damaged, one.damaged);
    ASSERT_EQ(several.frames.size(), one.frames.size());
    for (size_t i = 0; i < one.frames.size(); i++) {
        EXPECT_EQ(several.frames[i].index, one.frames[i].index);
        EXPECT_TRUE(several.frames[i].pixels == one.frames[i].pixels) << one.frames[i].index;
    }
}

// Damage in a later segment's packet: that frame is told as damaged, without a picture, and
// every other frame comes, the same on one decoder and on several.
TEST(VideoReader, DamageIsOneFrameOnOneDecoderOrSeveral) {
    TempDir dir;
    std::string clip;
    const std::vector<PacketRecord> packets =
        clip_packets(dir, "clip.mkv", 40, "-c:v ffv1 -level 3 -g 3 -slices 4", clip);
    ASSERT_EQ(packets.size(), 40u);
    Bytes damaged = read_bytes(clip);
    const Bytes &hit = packets[29].data;
    const auto at = std::search(damaged.begin(), damaged.end(), hit.begin(), hit.end());
    ASSERT_NE(at, damaged.end());
    for (size_t i = hit.size() / 2; i < hit.size() / 2 + 16; i++)
        at[std::ptrdiff_t(i)] ^= 0x5a;
    write_bytes(dir / "damaged.mkv", damaged);

    // next() stops there.
    std::vector<Decoded> whole;
    std::string error;
    ASSERT_FALSE(decode_all(dir / "damaged.mkv", {}, whole, error));
    EXPECT_EQ(error, dir / "damaged.mkv" + ": damaged video data at frame 29");
    EXPECT_EQ(whole.size(), 29u);
    const AnyOrder one = decode_in_segments(dir / "damaged.mkv", {}, 1);
    EXPECT_EQ(one.end, 0) << one.error;
    EXPECT_EQ(one.damaged, std::vector<int64_t>{29});
    ASSERT_EQ(one.frames.size(), 39u);
    for (unsigned decoders : {2u, 3u, 8u}) {
        SCOPED_TRACE(decoders);
        expect_as_one(decode_in_segments(dir / "damaged.mkv", {}, decoders), one);
    }
}

// A packet the decoder refuses (an H.264 NAL length past its end) is told at its own frame as
// damaged, however many frames the decoder held back or which decoder had it, and the frames
// after it come to the end: the same frames on one decoder or several.
TEST(VideoReader, ARefusedPacketIsToldAtItsFrameOnOneDecoderOrSeveral) {
    if (!have_encoder("libx264"))
        GTEST_SKIP() << "no libx264";
    TempDir dir;
    std::string clip;
    const std::vector<PacketRecord> packets =
        clip_packets(dir, "clip.mp4", 50, "-c:v libx264 -g 10 -crf 30", clip);
    ASSERT_EQ(packets.size(), 50u);
    for (const size_t hit : {size_t(30), size_t(34)}) { // a segment's first frame, and a later
        SCOPED_TRACE(hit);
        Bytes damaged = read_bytes(clip);
        const Bytes &bytes = packets[hit].data;
        const auto at = std::search(damaged.begin(), damaged.end(), bytes.begin(), bytes.end());
        ASSERT_NE(at, damaged.end());
        std::fill(at, at + 4, uint8_t(0x7f));
        write_bytes(dir / "refused.mp4", damaged);
        const AnyOrder one = decode_in_segments(dir / "refused.mp4", {}, 1);
        EXPECT_EQ(one.end, 0) << one.error;
        // Among the damaged, with the frames that needed it and those decoded while the
        // decoder told of what it missed; each frame once, in its place.
        const int64_t refused = packets[hit].pts * 25 / 1000000;
        EXPECT_NE(std::find(one.damaged.begin(), one.damaged.end(), refused), one.damaged.end());
        std::vector<int64_t> every = one.damaged;
        for (const Decoded &d : one.frames)
            every.push_back(d.index);
        std::sort(every.begin(), every.end());
        ASSERT_EQ(every.size(), 50u);
        for (size_t i = 0; i < every.size(); i++)
            EXPECT_EQ(every[i], int64_t(i));
        expect_as_one(decode_in_segments(dir / "refused.mp4", {}, 3), one);
    }
}

// A file that ends before its container says it should: the frames before the cut come, and
// then the end, with the cut told, on one decoder or several; the whole file tells none.
TEST(VideoReader, AFileCutShortEndsWithItsCut) {
    TempDir dir;
    Clip c;
    c.frames = 30;
    struct Case {
        std::string clip;
        size_t keep; // bytes kept of it; 0: half
        const char *says;
    };
    std::vector<Case> cases = {
        {make_rgb_clip(dir, "clip.mkv", c, "-c:v ffv1 -level 3 -g 1"), 0,
         "where its container says it lasts 1.200 s"},
        {make_rgb_clip(dir, "header.mkv", c, "-c:v ffv1 -level 3 -g 1"), 0,
         "the file is cut: it ends before its first frame, where its container says it lasts "
         "1.200 s"},
        {make_rgb_clip(dir, "clip.y4m", c, "-pix_fmt yuv444p"), 0,
         "in the middle of the frame after it"},
    };
    // Only the header of the Matroska file: up to its first frame's packet.
    const std::vector<PacketRecord> packets = packets_of(cases[1].clip, AVMEDIA_TYPE_VIDEO);
    const Bytes header = read_bytes(cases[1].clip);
    cases[1].keep = size_t(
        std::search(header.begin(), header.end(), packets[0].data.begin(), packets[0].data.end()) -
        header.begin());
    if (have_encoder("libx264"))
        cases.push_back({make_rgb_clip(dir, "clip.mp4", c, "-c:v libx264 -movflags +faststart"), 0,
                         "where its container holds 30 frames"});
    for (const Case &k : cases) {
        SCOPED_TRACE(k.clip);
        const AnyOrder whole = decode_in_segments(k.clip, {});
        ASSERT_EQ(whole.end, 0) << whole.error;
        EXPECT_EQ(whole.frames.size(), 30u);
        EXPECT_EQ(whole.cut, "");
        Bytes bytes = read_bytes(k.clip);
        bytes.resize(k.keep > 0 ? k.keep : bytes.size() / 2);
        const std::string cut = dir / ("cut-" + fs::path(k.clip).filename().string());
        write_bytes(cut, bytes);
        for (unsigned decoders : {1u, 3u}) {
            SCOPED_TRACE(decoders);
            const AnyOrder r = decode_in_segments(cut, {}, decoders);
            ASSERT_EQ(r.end, 0) << r.error;
            EXPECT_LT(r.frames.size(), 30u);
            for (size_t i = 0; i < r.frames.size(); i++)
                EXPECT_TRUE(r.frames[i].pixels == whole.frames[i].pixels) << i;
            EXPECT_EQ(r.cut.rfind(cut + ": the file is cut", 0), 0u) << r.cut;
            EXPECT_NE(r.cut.find(k.says), std::string::npos) << r.cut;
            if (!r.frames.empty()) {
                EXPECT_NE(r.cut.find("after frame " + std::to_string(r.frames.size() - 1)),
                          std::string::npos)
                    << r.cut;
            }
        }
    }
}

TEST(VideoReader, RefusesWhatItCannotReadInOneLine) {
    TempDir dir;
    const Clip c;
    // Version 3, as the writer makes it: its slices carry checksums.
    const std::string clip = make_rgb_clip(dir, "clip.mkv", c, "-c:v ffv1 -level 3");
    write_bytes(dir / "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    Bytes noise(5000);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = uint8_t(i * 7919 >> 3);
    write_bytes(dir / "noise.mkv", noise);
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.2 '" + dir / "tone.wav" +
           "'");
    // Damage in the frames' data, past the headers: the slices' checksums find it.
    Bytes damaged = read_bytes(clip);
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; i++)
        damaged[i] ^= 0x5a;
    write_bytes(dir / "damaged.mkv", damaged);
    Bytes cut = read_bytes(clip);
    cut.resize(200);
    write_bytes(dir / "cut.mkv", cut);
    // An elementary stream whose frames change size part way.
    Bytes sizes;
    for (const char *size : {"64x48", "32x32"}) {
        ffmpeg("-f lavfi -i testsrc=s=" + std::string(size) +
               ":r=25 -frames:v 3 -c:v mpeg4 -f m4v '" + dir / "part.m4v" + "'");
        Bytes part = read_bytes(dir / "part.m4v");
        sizes.insert(sizes.end(), part.begin(), part.end());
    }
    write_bytes(dir / "sizes.m4v", sizes);
    // A header naming frames larger than FFmpeg's image buffers take.
    const std::string big = "YUV4MPEG2 W60000 H60000 F25:1 Ip A1:1 C420jpeg\nFRAME\nabcdefgh";
    write_bytes(dir / "big.y4m", Bytes(big.begin(), big.end()));

    struct Case {
        std::string path;
        uint64_t max_pixels;
        const char *reason;
    } cases[] = {
        {dir / "notes.txt", 1u << 28, "not a video file"},
        {dir / "noise.mkv", 1u << 28, "not a video file, or a damaged one"},
        {dir / "missing.mkv", 1u << 28, "cannot open: no such file or directory"},
        {dir / "tone.wav", 1u << 28, "no video stream in the file (it holds 1 audio stream)"},
        {dir / "damaged.mkv", 1u << 28, "damaged video data at frame "},
        {dir / "cut.mkv", 1u << 28, "damaged or truncated video file"},
        {dir / "sizes.m4v", 1u << 28, "frame 3 is 32 x 32, not the stream's 64 x 48"},
        {clip, 1000, "64 x 48 pixels exceeds the limit of 1000 pixels"},
        {dir / "big.y4m", 1u << 28,
         "frames of 60000 x 60000 pixels are too large (10800000000 bytes a frame in RGB); frames "
         "of up to about 268 million pixels can be read"},
        {dir / "big.y4m", uint64_t(1) << 40, "frames of 60000 x 60000 pixels are too large"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        VideoReadOptions opt;
        opt.max_pixels = k.max_pixels;
        std::vector<Decoded> frames;
        std::string error;
        EXPECT_FALSE(decode_all(k.path, opt, frames, error));
        EXPECT_EQ(error.rfind(k.path + ": " + k.reason, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(VideoReader, StorageThatGivesNoMemoryEndsTheRead) {
    TempDir dir;
    const std::string clip = make_rgb_clip(dir, "clip.mkv", Clip{}, "-c:v ffv1");
    VideoReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(clip, {}, error)) << error;
    VideoFrame f;
    EXPECT_EQ(reader.next([](uint32_t, uint32_t, uint32_t) { return nullptr; }, f, error), -1);
    EXPECT_EQ(error, clip + ": not enough memory for frame 0");
    // Converted apart from the decoding, the same, with the frame's own number.
    ASSERT_TRUE(reader.open(clip, {}, error)) << error;
    DecodedFrame d;
    ASSERT_EQ(reader.next_decoded(d, error), 1) << error;
    ASSERT_EQ(reader.next_decoded(d, error), 1) << error;
    EXPECT_FALSE(reader.convert(
        d, [](uint32_t, uint32_t, uint32_t) { return nullptr; }, f, error));
    EXPECT_EQ(error, clip + ": not enough memory for frame 1");
}

// ---- writing ------------------------------------------------------------------------------

// The clip with a FLAC tone and two subtitles, for what passes through.
std::string make_clip_with_audio(const TempDir &dir, const Clip &c) {
    std::ofstream(dir / "subs.srt") << "1\n00:00:00,000 --> 00:00:00,200\nfirst\n\n"
                                       "2\n00:00:00,240 --> 00:00:00,440\nsecond\n\n";
    const std::string video = make_rgb_clip(dir, "video.mkv", c, "-c:v ffv1");
    const std::string path = dir / "av.mkv";
    ffmpeg("-i '" + video + "' -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.52 -i '" +
           dir / "subs.srt" + "' -map 0:v -map 1:a -map 2:s -c:v copy -c:a flac -c:s srt '" + path +
           "'");
    return path;
}

// Writes `out` as a run does, in one loop: each frame that `next` gives (1, or 0 at the end, or
// -1 + error), and after each read the other streams' packets that the reading came to.
bool write_frames(VideoReader &reader, const std::string &out, const VideoWriteOptions &wopt,
                  const std::function<int(VideoFrame &, std::string &)> &next,
                  std::vector<std::string> &warnings, std::string &error) {
    return write_video(
        out, reader, wopt,
        [&](VideoWriter &writer, std::string &err) {
            const PacketSink to_writer = [&](AVPacket *p, std::string &e) {
                return writer.pass(p, e);
            };
            for (;;) {
                VideoFrame f;
                const int rc = next(f, err);
                if (!reader.pass_packets(to_writer, err))
                    return false;
                if (rc <= 0)
                    return rc == 0;
                if (!writer.write(f, err))
                    return false;
            }
        },
        warnings, error);
}

// Every frame of the source through `fix`, into `out`.
bool write_fixed(const std::string &in, const std::string &out, const VideoReadOptions &ropt,
                 const VideoWriteOptions &wopt, const std::function<void(Bytes &)> &fix,
                 std::vector<Bytes> &written, std::string &error) {
    VideoReadOptions with_others = ropt;
    with_others.other_streams = true;
    VideoReader reader;
    if (!reader.open(in, with_others, error))
        return false;
    Bytes buffer;
    std::vector<std::string> warnings;
    return write_frames(
        reader, out, wopt,
        [&](VideoFrame &f, std::string &err) {
            const int rc = reader.next(
                [&](uint32_t w, uint32_t h, uint32_t ch) {
                    buffer.resize(size_t(w) * h * ch);
                    return buffer.data();
                },
                f, err);
            if (rc == 1) {
                fix(buffer);
                written.push_back(buffer);
            }
            return rc;
        },
        warnings, error);
}

// A step of 15 bytes is five RGB pixels. The buffer's size is a multiple of 3, so p + 2 stays
// inside it even at the last pixel.
void blacken_every_fifth(Bytes &b) {
    for (size_t p = 0; p < b.size(); p += 15)
        b[p] = b[p + 1] = b[p + 2] = 0;
}

TEST(VideoWriter, LosslessOutputKeepsFramesTimesAudioAndSubtitles) {
    TempDir dir;
    const Clip c;
    const std::string in = make_clip_with_audio(dir, c);
    struct Case {
        const char *name;
        FrameRange range;
        int64_t first, end;
    };
    FrameRange r37, from5;
    r37.first = 3;
    r37.end = 7;
    from5.first = 5;
    const Case cases[] = {{"whole", FrameRange{}, 0, 12},
                          {"3:7", r37, 3, 7},
                          {"5:", from5, 5, 12},
                          {"0.2 s for 0.2 s", time_range(0.2, 0.2), 5, 10}};
    std::vector<Decoded> source;
    std::string error;
    ASSERT_TRUE(decode_all(in, {}, source, error)) << error;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string out = dir / (std::string(k.name) + "-fixed.mkv");
        VideoReadOptions ropt;
        ropt.range = k.range;
        std::vector<Bytes> written;
        ASSERT_TRUE(write_fixed(in, out, ropt, {}, blacken_every_fifth, written, error)) << error;

        std::vector<Decoded> back;
        VideoInfo info;
        ASSERT_TRUE(decode_all(out, {}, back, error, &info)) << error;
        EXPECT_EQ(info.codec, "ffv1");
        EXPECT_EQ(info.pixel_format, "bgr0");
        EXPECT_EQ(info.colour.matrix, "gbr"); // FFmpeg's name for RGB
        EXPECT_EQ(info.colour.range, "pc");
        ASSERT_EQ(back.size(), size_t(k.end - k.first));
        ASSERT_EQ(written.size(), back.size());
        for (size_t i = 0; i < back.size(); i++) {
            EXPECT_TRUE(back[i].pixels == written[i]) << "frame " << i;
            EXPECT_NEAR(back[i].time, source[size_t(k.first) + i].time, 1e-9);
        }

        // The other streams' packets come out as they went in, those of the range's time.
        const double from = source[size_t(k.first)].time;
        const double to = k.end < 12 ? source[size_t(k.end)].time : 1e9;
        auto in_range = [&](const PacketRecord &p) {
            return p.pts >= from * 1e6 - 0.5 && p.pts < to * 1e6 - 0.5;
        };
        for (AVMediaType type : {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
            SCOPED_TRACE(av_get_media_type_string(type));
            std::vector<PacketRecord> want;
            for (const PacketRecord &p : packets_of(in, type))
                if (in_range(p))
                    want.push_back(p);
            EXPECT_FALSE(want.empty());
            EXPECT_TRUE(packets_of(out, type) == want);
        }
        // And between the frames as the source holds them.
        std::vector<std::pair<AVMediaType, int64_t>> order, want_order;
        for (const PacketRecord &p : packets_of(in, AVMEDIA_TYPE_UNKNOWN))
            if (in_range(p))
                want_order.push_back({p.type, p.pts});
        for (const PacketRecord &p : packets_of(out, AVMEDIA_TYPE_UNKNOWN))
            order.push_back({p.type, p.pts});
        EXPECT_EQ(order, want_order);
    }
}

TEST(VideoWriter, RgbaFramesKeepTheirColoursWithoutTheAlpha) {
    TempDir dir;
    const Clip c;
    const std::string in = make_rgb_clip(dir, "clip.mkv", c, "-c:v ffv1");
    const std::string out = dir / "rgba.mkv";
    VideoReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(in, {}, error)) << error;
    Bytes rgb, rgba;
    std::vector<std::string> warnings;
    ASSERT_TRUE(write_frames(
        reader, out, {},
        [&](VideoFrame &f, std::string &err) {
            const int rc = reader.next(
                [&](uint32_t w, uint32_t h, uint32_t ch) {
                    rgb.resize(size_t(w) * h * ch);
                    return rgb.data();
                },
                f, err);
            if (rc == 1) {
                rgba.clear();
                for (size_t p = 0; p < rgb.size(); p += 3)
                    rgba.insert(rgba.end(), {rgb[p], rgb[p + 1], rgb[p + 2], uint8_t(p * 13)});
                f.pixels = RasterView(c.width, c.height, 4, rgba.data(), rgba.size());
            }
            return rc;
        },
        warnings, error))
        << error;
    std::vector<Decoded> back;
    ASSERT_TRUE(decode_all(out, {}, back, error)) << error;
    ASSERT_EQ(back.size(), c.frames);
    for (uint32_t i = 0; i < c.frames; i++)
        EXPECT_TRUE(back[i].pixels == rgb_frame(c.width, c.height, i)) << "frame " << i;
}

TEST(VideoWriter, AnEncoderByNameGetsFramesInItsPixelFormat) {
    TempDir dir;
    const Clip c;
    const std::string in = make_rgb_clip(dir, "clip.mkv", c, "-c:v ffv1");
    const std::string out = dir / "clip.mov";
    VideoWriteOptions wopt;
    wopt.codec = "prores_ks";
    std::vector<Bytes> written;
    std::string error;
    // Smooth pictures, which a lossy encoder keeps close.
    auto gradient = [&](Bytes &b) {
        // The largest values are 63 * 4 = 252, 47 * 5 = 235 and 40 + 63 + 47 = 150, so no channel
        // wraps round and makes a hard edge that a lossy encoder would blur.
        for (size_t p = 0; p < b.size(); p += 3) {
            const size_t x = p / 3 % c.width, y = p / 3 / c.width;
            b[p] = uint8_t(x * 4), b[p + 1] = uint8_t(y * 5), b[p + 2] = uint8_t(40 + x + y);
        }
    };
    ASSERT_TRUE(write_fixed(in, out, {}, wopt, gradient, written, error)) << error;
    std::vector<Decoded> back;
    VideoInfo info;
    ASSERT_TRUE(decode_all(out, {}, back, error, &info)) << error;
    EXPECT_EQ(info.pixel_format, "yuv444p12le"); // ProRes 4444: the least lost of RGB
    EXPECT_EQ(info.colour.used_matrix, "bt601"); // what the RGB was made into, and tagged
    EXPECT_FALSE(info.colour.matrix_assumed);
    EXPECT_EQ(info.colour.used_range, "tv");
    ASSERT_EQ(back.size(), written.size());
    // Lossy: near the frames, on average.
    for (size_t i = 0; i < back.size(); i++) {
        // The mean difference per byte is used because single bytes may be further off after the
        // colour conversion and the lossy coding.
        double sum = 0;
        for (size_t p = 0; p < written[i].size(); p++)
            sum += std::abs(int(back[i].pixels[p]) - int(written[i][p]));
        EXPECT_LT(sum / double(written[i].size()), 2.0) << "frame " << i;
    }
}

// The lossless output's frames share out among copies of the encoder, more with more threads
// (1, then 2 and 4 copies), and each frame's packet is the one a single encoder on one thread
// gives it in turn (an encoder option of the user's, here the slices it has anyway, keeps the
// one encoder), in the same place with the same times: the output is the same whatever the
// threads.
TEST(VideoWriter, LosslessPacketsAreTheSameOnAnyCountOfThreads) {
    TempDir dir;
    const Clip c{96, 64, 21, 25};
    const std::string in = make_rgb_clip(dir, "clip.mkv", c, "-c:v ffv1");
    std::vector<PacketRecord> one;
    for (unsigned threads : {0u, 1u, 3u, 8u, 16u}) {
        SCOPED_TRACE(threads);
        const std::string out = dir / ("threads" + std::to_string(threads) + ".mkv");
        VideoWriteOptions wopt;
        wopt.threads = std::max(threads, 1u);
        if (threads == 0)
            wopt.codec_options = {{"slices", "4"}};
        std::vector<Bytes> written;
        std::string error;
        ASSERT_TRUE(write_fixed(in, out, {}, wopt, blacken_every_fifth, written, error)) << error;
        const std::vector<PacketRecord> packets = packets_of(out, AVMEDIA_TYPE_VIDEO);
        ASSERT_EQ(packets.size(), size_t(c.frames));
        if (one.empty())
            one = packets;
        for (size_t i = 0; i < packets.size(); i++)
            EXPECT_TRUE(packets[i] == one[i]) << "frame " << i;
    }
}

TEST(VideoWriter, WritesWholeOrNotAtAll) {
    TempDir dir;
    const std::string in = make_rgb_clip(dir, "clip.mkv", Clip{}, "-c:v ffv1");
    write_bytes(dir / "kept.mkv", Bytes{'o', 'l', 'd'});
    const auto before = dir.names();
    struct Case {
        const char *name, *codec, *option;
        int frames_before_failing;
        const char *error;
    } cases[] = {
        {"kept.mkv", "", "", 2, "source: stopped"},
        {"new.mkv", "", "", 0, "source: stopped"},
        {"new.mkv", "no-such-codec", "", 99, "new.mkv: no video encoder named 'no-such-codec'"},
        {"new.mkv", "", "nonsense", 99, "new.mkv: the ffv1 encoder has no option 'nonsense'"},
        {"new.txt", "", "", 99, "new.txt: cannot tell a video container from the file name"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.codec);
        VideoReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(in, {}, error)) << error;
        Bytes buffer;
        int given = 0;
        VideoWriteOptions wopt;
        wopt.codec = k.codec;
        if (*k.option != 0)
            wopt.codec_options.push_back({k.option, "1"});
        std::vector<std::string> warnings;
        EXPECT_FALSE(write_frames(
            reader, dir / k.name, wopt,
            [&](VideoFrame &f, std::string &err) {
                if (given++ == k.frames_before_failing) {
                    err = "source: stopped";
                    return -1;
                }
                return reader.next(
                    [&](uint32_t w, uint32_t h, uint32_t ch) {
                        buffer.resize(size_t(w) * h * ch);
                        return buffer.data();
                    },
                    f, err);
            },
            warnings, error));
        const std::string want = k.error;
        EXPECT_TRUE(error == want || error.rfind(dir / want, 0) == 0) << error;
        EXPECT_EQ(dir.names(), before);
        EXPECT_EQ(read_bytes(dir / "kept.mkv"), (Bytes{'o', 'l', 'd'}));
    }
}

TEST(VideoWriter, StreamsTheContainerCannotHold) {
    TempDir dir;
    const Clip c;
    const std::string with_subtitles = make_clip_with_audio(dir, c);
    const std::string with_timecode =
        make_rgb_clip(dir, "tc.mov", c, "-c:v png -timecode 01:00:00:00");
    // Bytes of no codec as a data stream, beside the video in MPEG-TS.
    write_bytes(dir / "data.bin", Bytes(1000, 0x5a));
    const std::string with_data = dir / "data.ts";
    ffmpeg("-i '" + with_timecode + "' -f data -i '" + dir / "data.bin" +
           "' -map 0:v -map 1 -c:v mpeg4 -c:d copy '" + with_data + "'");
    struct Case {
        std::string in;
        const char *out;
        bool ok;
        const char *message; // the error, or the one warning ("" none)
    } cases[] = {
        {with_data, "data.mkv", true,
         "data stream 1 (bin_data) left out: the matroska container cannot hold it"},
        // The time code is a tag of the video.
        {with_timecode, "tc.mkv", true, ""},
        {with_subtitles, "av.mp4", false,
         "the mp4 container cannot hold subtitle stream 2 (subrip) of the input"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.out);
        VideoReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(k.in, {}, error)) << error;
        Bytes buffer;
        std::vector<std::string> warnings;
        const bool ok = write_frames(
            reader, dir / k.out, {},
            [&](VideoFrame &f, std::string &err) {
                return reader.next(
                    [&](uint32_t w, uint32_t h, uint32_t ch) {
                        buffer.resize(size_t(w) * h * ch);
                        return buffer.data();
                    },
                    f, err);
            },
            warnings, error);
        ASSERT_EQ(ok, k.ok) << error;
        if (ok) {
            ASSERT_EQ(warnings.size(), *k.message != 0 ? 1u : 0u);
            if (!warnings.empty()) {
                EXPECT_EQ(warnings[0], dir / k.out + ": " + k.message);
            }
            std::vector<Decoded> back;
            ASSERT_TRUE(decode_all(dir / k.out, {}, back, error)) << error;
            EXPECT_EQ(back.size(), c.frames);
        } else {
            EXPECT_EQ(error, dir / k.out + ": " + k.message);
            EXPECT_FALSE(fs::exists(dir / k.out));
        }
    }
}

} // namespace
