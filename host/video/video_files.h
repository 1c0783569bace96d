// The host's video files, through FFmpeg's libraries: a reader that decodes one video stream
// frame by frame to 8-bit RGB, as a display shows it, and a writer that encodes fixed frames
// into a new file while every other stream of the source passes through as it was.
//
// Pixels are those of image_files.h: 8 bits a channel, rows top to bottom without gaps. The
// reader decodes into memory that the caller's PixelStorage gives, frame by frame, and keeps no
// pointer to it after the call. Functions that can fail return false (or -1) and set `error`
// to one line reading "PATH: reason". Writing is all or nothing, as for images: a temporary
// file beside the output, renamed over it at the end; after a failure the output is as it was.
// Bare frames (RawVideo) come from a file or from standard input ("-") and go to standard output
// ("-"), which is written as the frames come: after a failure there, what was written is
// incomplete, and the failure says so.
//
// A run is one loop that the caller owns: it reads a frame, works on it and writes it, and hands
// the writer the source's other packets that the reading came to; neither end calls the other.
//
// Units: the reader's open, decoding, conversion, bare frames, seeks and other streams' packets
// (reader_*.cc, bare_frames.cc, video_reader.cc, its state in reader_state.h), decoding in
// segments (segment_*.cc, segments.h), frame ranges (video_range.cc), the writer (video_write.cc,
// video_encoder.cc, stream_copies.cc, video_output.h), and what both use of FFmpeg: its owned
// objects (ffmpeg_owned.h), its log (ffmpeg_log.*), colour (video_colour.*) and scaling
// (video_scale.*).
#ifndef VESK_HOST_VIDEO_FILES_H
#define VESK_HOST_VIDEO_FILES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/image/image_files.h"

struct AVFrame;
struct AVPacket;

namespace vesk::host {

// Frees an FFmpeg frame: the decoded frames below own theirs (ffmpeg_owned.h owns the rest).
struct FreeFrame {
    void operator()(AVFrame *frame) const;
};

// The frames to work on. By index: first .. end - 1, so "10:20" is ten frames, as FFmpeg's
// trim filter counts (end_frame is the first frame dropped). By time: the frames whose time
// (below) is at least `start` and less than start + duration, as -ss and -t select them.
struct FrameRange {
    bool by_time = false;
    int64_t first = 0, end = -1;     // end -1: to the last frame
    double start = 0, duration = -1; // seconds; duration -1: to the last frame
    bool whole() const { return by_time ? start <= 0 && duration < 0 : first <= 0 && end < 0; }
};

// "A:B", "A:" or ":B" (frame indices, B excluded); false + error (no path) on anything else.
bool parse_frame_range(const std::string &text, FrameRange &range, std::string &error);
// A range by time from start and duration in seconds (duration < 0: to the end).
FrameRange time_range(double start, double duration);

// How the decoded YUV became RGB. The tags are FFmpeg's names of what the stream says
// ("unknown" when it says nothing); the used matrix and range are what decoding applied.
struct VideoColour {
    std::string matrix, range, transfer, primaries; // as tagged
    std::string used_matrix;                        // "bt601", "bt709", "bt2020", ...; "rgb"
    std::string used_range;                         // "tv" (limited) or "pc" (full)
    bool matrix_assumed = false, range_assumed = false;
    // One line for the command to print, such as "BT.709 matrix assumed (untagged, 720 rows
    // or more), limited range assumed".
    std::string describe() const;
};

struct VideoInfo {
    uint32_t width = 0, height = 0;
    int rate_num = 0, rate_den = 1;           // frames per second; 0/1 when unknown
    int time_base_num = 0, time_base_den = 1; // of the video stream's time stamps
    int64_t frame_count = -1;                 // -1 when unknown
    bool frame_count_estimated = false;       // from the duration and rate, not the container
    double duration = -1;                     // seconds; -1 when unknown
    double start_time = 0;                    // seconds: the first frame's time
    std::string container, codec, pixel_format;
    // The first frame's timecode as the file tags it, "01:00:00;00"; "" when it tags none.
    std::string timecode;
    int timecode_rate_num = 0, timecode_rate_den = 1; // the rate the tagged timecode counts at
    VideoColour colour;
    double frame_rate() const { return rate_num > 0 ? double(rate_num) / rate_den : 0; }
    // One frame's duration at that rate; 0 when the rate is unknown.
    double frame_seconds() const { return rate_num > 0 ? 1 / frame_rate() : 0; }
};

// The SMPTE timecode of the frame at `index`, counted from the tagged start or, where there is
// none, from 00:00:00:00 (drop-frame at 29.97 and 59.94); "" when the rate does not allow one.
std::string timecode_at(const VideoInfo &info, int64_t index);

// The levels of a decoded frame's own signal, before any conversion to 8-bit RGB clips it: the
// RGB gamut and the luma range as EBU R 103 sets them.
// The range limits, in percent of the nominal black-to-white range.
constexpr double RGB_GAMUT_LOW = -5, RGB_GAMUT_HIGH = 105;
constexpr double LUMA_RANGE_LOW = -1, LUMA_RANGE_HIGH = 103;

struct LevelCounts {
    uint64_t pixels = 0;   // luma samples measured
    uint64_t rgb_out = 0;  // pixels with any of R', G', B' outside the gamut
    uint64_t luma_out = 0; // pixels with Y' outside its range
    // The lowest and highest component and luma met, in percent.
    double rgb_low = 0, rgb_high = 0, luma_low = 0, luma_high = 0;
};

// How many frames `range` selects of the stream, for a progress bar: -1 when the stream's frame
// count is unknown (or, for a range by time, its rate). As estimated as the count itself.
int64_t frames_in_range(const VideoInfo &info, const FrameRange &range);

// Bare frames, one after the other with nothing between them, of a size, pixel format and rate
// that nothing in the bytes says. A last frame cut short is an error that names its bytes.
struct RawVideo {
    uint32_t width = 0, height = 0; // 0: not bare frames
    bool rgba = false;              // rgba, else rgb24
    std::string rate = "25";        // frames per second, "25" or "30000/1001", for time stamps
    bool given() const { return width > 0; }
    const char *pixel_format() const { return rgba ? "rgba" : "rgb24"; }
};

struct VideoReadOptions {
    uint64_t max_pixels = 256ull << 20; // checked on the stream and on every frame
    unsigned threads = 0; // decoding and RGB conversion threads; 0: FFmpeg's choice (every core)
    FrameRange range;
    RawVideo raw;            // given: the input is bare frames, "-" standard input
    bool keep_alpha = false; // frames of bare rgba stay RGBA (storage gets 4 channels)
    // Frames of a video whose pixel format has alpha come as RGBA too (with keep_alpha).
    bool alpha_of_video = false;
    // Keeps the other streams' packets for pass_packets(), as a writer copies them; else they
    // are dropped as they are read.
    bool other_streams = false;
};

// One decoded frame. index counts from 0 in presentation order; pts is in the stream's time
// base and time is pts in seconds. Frames without a time stamp get one from their index.
struct VideoFrame {
    int64_t index = 0;
    int64_t pts = 0;
    double time = 0;
    RasterView pixels;    // RGB, where the storage put them
    int64_t duration = 0; // as the source's packet gave it, in the time base; 0 when unknown
};

class DecodedFrame;
struct VideoSource; // reader_state.h

// Takes one packet of a stream of the source other than its video (audio, subtitles, data) and
// may take its contents; false + error (a whole message) to stop.
using PacketSink = std::function<bool(AVPacket *packet, std::string &error)>;

class VideoReader {
  public:
    VideoReader();
    ~VideoReader();
    VideoReader(const VideoReader &) = delete;
    VideoReader &operator=(const VideoReader &) = delete;

    // Opens the file, picks its main video stream and checks it; false + error for a file that
    // is not a video, is damaged, holds no video stream or one larger than max_pixels. The
    // read position is the range's first frame: from a keyframe before it, decoding forward
    // (on standard input, decoding forward from the first). With opt.raw, "-" is standard input,
    // named "standard input" in messages.
    bool open(const std::string &path, const VideoReadOptions &opt, std::string &error);
    // The same from bytes in memory (fuzzing, tests); `name` stands for the path in messages.
    // The bytes must outlive the reader.
    bool open_bytes(const uint8_t *data, size_t size, const std::string &name,
                    const VideoReadOptions &opt, std::string &error);

    const VideoInfo &info() const;

    // Decodes the next frame of the range into storage(width, height, 3) (4 for kept alpha): 1
    // with `frame` filled, 0 past the range's last frame, -1 + error (damaged data, a frame of
    // another size, storage that gave none; for bare frames, a last frame cut short, or none).
    int next(const PixelStorage &storage, VideoFrame &frame, std::string &error);
    // next() in two halves. next_decoded() decodes the next frame of the range and places it,
    // on the reader's thread, with next()'s results and failures but those of the conversion.
    // convert() then turns it into storage(width, height, channels) and fills `out`: true, or
    // false + error (storage that gave none, a conversion that failed). Any number of threads
    // may convert at once, beside next_decoded(), while the reader is open; each conversion
    // runs on `threads` threads (its rows shared out), and gives the bytes that next() gives.
    // 3: the frame at frame.index is damaged (error says so), and has no picture to convert;
    // the frames after it come on the next calls (next() stops there with -1 instead). A packet
    // that the decoder refuses is such a frame, and so is each frame that the decoder then
    // passes over.
    int next_decoded(DecodedFrame &frame, std::string &error);
    // next_decoded() on several decoders at once, for readers that take frames in any order:
    // each decoder decodes keyframe-to-keyframe segments of its own, cut only where a segment
    // decoded alone gives the frames and bytes that one decoder over the clip gives (closed
    // GOPs, IDR pictures, intra-only codecs), each on `threads` threads. At most `waiting`
    // decoded frames a decoder wait for next_any(). Where that cannot be told (another codec, a
    // frame without a time stamp, a segment whose frames are not those its packets promised),
    // one decoder takes over, giving the frames that next_decoded() gives. Call before the
    // first frame; decoders <= 1, or a reader that keeps the other streams' packets (of a source
    // that has some), is left as it is.
    void decode_in_segments(unsigned decoders, unsigned threads, size_t waiting);
    // The next frame of the range in any order, with next_decoded()'s results and failures,
    // once the frames before a failure have all been given: on -1, frame.index is the frame
    // that failed, and those given from it on are void. 2, with frame.index: the frames given
    // from that index on are void, and come again. Without decode_in_segments(), frames come as
    // next_decoded() gives them.
    int next_any(DecodedFrame &frame, std::string &error);
    // The lowest index that next_any() may still give: every frame below it has been given.
    int64_t lowest_to_come() const;
    // After next...() gave 0, at the end of a range that runs to the end of the file: why the
    // file ends before its container says it should ("PATH: the file is cut: ..."), else "".
    const std::string &cut() const;
    bool convert(DecodedFrame &frame, const PixelStorage &storage, VideoFrame &out,
                 std::string &error, unsigned threads = 1) const;
    // The levels of a decoded frame's own signal, on any thread as convert(): false for a
    // frame with no picture, bare frames, and RGB or grey sources, which are within both
    // ranges by construction. Its rows are measured on `threads` threads.
    bool levels(const DecodedFrame &frame, LevelCounts &out, unsigned threads = 1) const;
    // What the source's frames are when levels() measures none of them, for the line that says
    // they hold both ranges: "RGB frames", "grey frames", "bare RGB frames"; "" when it
    // measures them (frames of the stream's own pixel format).
    std::string unmeasured_levels() const;

    // With opt.other_streams, hands `sink` the packets of the source's other streams that the
    // reading has come to and not yet handed, in the order read: each one of a whole clip; of a
    // range, those of its time, once the frames around them have placed them in it. Called after
    // each next() or next_decoded(), whatever it returned, it gives a writer the packets between
    // the frames as the file holds them. False + the sink's error, the rest dropped.
    bool pass_packets(const PacketSink &sink, std::string &error);

    // The source as opened, for a writer to copy: its streams, and how its frames were made.
    const VideoSource &source() const;

    struct Impl; // in reader_state.h

  private:
    std::unique_ptr<Impl> impl_;
};

// A frame decoded and not yet converted to RGB, so that the conversion can run on another
// thread than the decoding: its place as VideoFrame gives it, and its picture, which it holds
// (by reference to the decoder's memory) until converted or destroyed. Moves, never copies.
class DecodedFrame {
  public:
    int64_t index = 0;
    int64_t pts = 0;
    double time = 0;
    int64_t duration = 0;
    // A damaged frame's has none.
    bool has_picture() const { return picture_ != nullptr; }

  private:
    friend class VideoReader;
    friend struct VideoReader::Impl;
    std::unique_ptr<AVFrame, FreeFrame> picture_;
    bool bare_ = false; // bare frames' bytes as read, of the layout given
};

struct VideoWriteOptions {
    // "" for lossless FFV1 in bgr0, else any video encoder FFmpeg has, by its name ("prores_ks")
    // or its codec's ("prores", "h264"); the frames are converted to a pixel format it takes.
    std::string codec;
    std::vector<std::pair<std::string, std::string>> codec_options; // the encoder's AVOptions
    unsigned threads = 0; // encoding threads; 0: FFmpeg's choice
};

struct VideoOutput; // video_output.h

// The output that write_video() opens, which the caller's loop fills: the frames, in order, and
// between them the source's other packets, as the reader's pass_packets() hands them.
class VideoWriter {
  public:
    explicit VideoWriter(VideoOutput &out) : out_(out) {}

    // One frame, RGB or RGBA of the source's size, with its time stamp: false + error ("PATH:
    // reason"), and the output is abandoned.
    bool write(const VideoFrame &frame, std::string &error);
    // A packet of another stream of the source, copied with its time stamps, or left out with
    // its stream; false + error, and the output is abandoned.
    bool pass(AVPacket *packet, std::string &error);
    // The first failure of write() or pass(), "" while there is none.
    const std::string &failure() const { return failure_; }

  private:
    bool failed(const std::string &reason, std::string &error);
    VideoOutput &out_;
    std::string failure_;
};

// Writes the output through `writer`: true once every frame is written, false + error (a whole
// message: the source's failure, or the writer's) to abandon the output.
using WriteLoop = std::function<bool(VideoWriter &writer, std::string &error)>;

// Writes `path` (the container chosen by its extension, as FFmpeg does) with every stream of
// `source`: its video from the frames that `loop` writes, which keep their time stamps (each
// frame lasting until the next one's time, the last as long as the source said), and every
// other stream (audio, subtitles, data, attachments) packet for packet with its time stamps,
// from the packets that the loop passes (open `source` with other_streams for them). The
// default lossless output keeps every decoded pixel: FFmpeg's FFV1 takes 8-bit RGB only packed
// (bgr0), so the frames are stored as bgr0, tagged RGB, full range; RGBA frames lose their
// alpha. The source's start time code is the video stream's "timecode" tag, moved to the first
// frame written (a time code track in QuickTime and MP4, a TIMECODE tag in Matroska), rather
// than a copy of its time code track. Another data stream the container cannot hold is left
// out with a line in `warnings`; an audio or subtitle stream that it cannot hold fails. A
// `path` of "-" writes bare frames of the source's raw pixel format (rgb24 for other sources)
// to standard output as they come.
bool write_video(const std::string &path, const VideoReader &source, const VideoWriteOptions &opt,
                 const WriteLoop &loop, std::vector<std::string> &warnings, std::string &error);

} // namespace vesk::host

#endif
