// What the video reader and writer share: the reader's state, which the writer reaches for the
// source's streams and to take over its other streams' packets, and FFmpeg's failures turned
// into one-line reasons.
#ifndef VESK_HOST_VIDEO_GLUE_H
#define VESK_HOST_VIDEO_GLUE_H

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/video/video_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace vesk::host {

// FFmpeg logs nowhere: its last error-level line on this thread is kept for the reason of a
// failure. Installed once, by the first reader or writer.
void quiet_ffmpeg_log();
// "reason" for an FFmpeg error code, with FFmpeg's own last line when it said more.
std::string ffmpeg_reason(int code);

// The matrices that swscale can apply, by FFmpeg's tag; -1 for one it cannot.
int sws_matrix_of(AVColorSpace space);
// BT.601 below 720 rows, else BT.709: what displays assume of untagged video.
AVColorSpace matrix_for_rows(uint32_t rows);

// Counts the error-level lines that FFmpeg logs for a decoder whose context names `owner` in
// its opaque field, into `counter`, until stop_counting(owner).
void count_errors_of(const void *owner, std::atomic<int> *counter);
void stop_counting(const void *owner);

// Takes one packet of a stream other than the decoded one; false + a whole "PATH: reason".
using PacketSink = std::function<bool(AVPacket *packet, std::string &error)>;

struct MemoryInput {
    const uint8_t *data = nullptr;
    size_t size = 0, pos = 0;
};

struct VideoReader::Impl {
    std::string path; // as messages name it
    bool from_stdin = false;
    VideoReadOptions opt;
    VideoInfo info;

    MemoryInput memory;
    AVIOContext *memory_io = nullptr;
    AVFormatContext *format = nullptr;
    AVCodecContext *decoder = nullptr;
    // A YUV to RGB converter for one source format and count of threads, used by one thread
    // at a time.
    struct Converter {
        SwsContext *sws = nullptr;
        AVPixelFormat from = AV_PIX_FMT_NONE;
        unsigned threads = 0;
    };
    Converter own; // next()'s, on the reader's threads
    // convert()'s, each taken by one conversion and given back after it.
    mutable std::mutex spare_lock;
    mutable std::vector<Converter> spare_converters;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    int stream = -1;
    AVRational time_base{0, 1}, rate{0, 1};
    int64_t start_pts = 0;
    // The stream's tags, each one FFmpeg names or unspecified.
    AVColorSpace tag_space = AVCOL_SPC_UNSPECIFIED;
    AVColorRange tag_range = AVCOL_RANGE_UNSPECIFIED;
    AVColorTransferCharacteristic tag_transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorPrimaries tag_primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED; // applied; AVCOL_SPC_RGB for RGB streams
    bool full_range = false;
    uint32_t channels = 3;      // of the frames given: 4 for bare rgba with keep_alpha
    size_t raw_frame_bytes = 0; // of bare frames
    int64_t packets_read = 0;
    std::vector<uint8_t> skipped; // a bare frame before the range, read to be dropped

    // Decoding state.
    bool seeked = false;      // indices come from time stamps until the first frame
    bool tolerant = false;    // after a seek, until the range's first frame
    bool draining = false;    // the demuxer is done; the decoder gives what it holds
    bool finished = false;    // the range is over
    bool emitted_any = false; // a frame of the range has been given
    int64_t next_index = 0;   // of the next frame decoded, once known
    int64_t last_pts = AV_NOPTS_VALUE;
    int64_t seek_target = 0, seek_back = 0; // in the stream's time base
    std::atomic<int> decode_errors{0};      // logged by the decoder, on any of its threads
    int errors_seen = 0;

    // Other streams' packets. In a range they wait until the video frames around them tell
    // whether they fall in it.
    PacketSink sink;
    std::deque<AVPacket *> held;
    int64_t range_first_pts = AV_NOPTS_VALUE;

    // Decoding on several decoders at once (video_segments.cc), once asked for.
    struct Segments;
    struct EndSegments {
        void operator()(Segments *s) const;
    };
    std::unique_ptr<Segments, EndSegments> segments;
    int64_t given_below = 0; // next_any()'s on one decoder: every frame below it given

    ~Impl();
    bool open(const VideoReadOptions &options, std::string &error);
    void decode_in_segments(unsigned decoders, unsigned threads, size_t waiting);
    int next_any(DecodedFrame &out, std::string &error);
    int64_t lowest_to_come() const;
    int next(const PixelStorage &storage, VideoFrame &out, std::string &error);
    int next_decoded(DecodedFrame &out, std::string &error);
    // With `converter`, whose conversions run on `threads` threads (0: FFmpeg's choice).
    bool convert(Converter &converter, unsigned threads, DecodedFrame &frame,
                 const PixelStorage &storage, VideoFrame &out, std::string &error) const;

  private:
    // Fills a frame to be converted, taking `picture`'s reference.
    static void hand_over(DecodedFrame &out, AVFrame *picture, int64_t index, int64_t pts,
                          double time);
    bool fail(const std::string &reason, std::string &error) const;
    bool raw_input(AVDictionary *&args, const char *&url, std::string &error);
    bool seek_to_range();
    bool seek_before(int64_t back);
    bool restart_from_beginning();
    void reset_decoding();
    int pass_on(AVPacket *p, std::string &error);
    int release_before(int64_t video_pts, bool forward, std::string &error);
    void drop_held();
    void place(int64_t pts, int64_t index, bool &before, bool &after) const;
    int next_raw(const PixelStorage &storage, VideoFrame &out, std::string &error);
    int next_bare(DecodedFrame &out, std::string &error);
    int frame_done(DecodedFrame &out, std::string &error);
    bool make_converter(Converter &converter, unsigned threads, AVPixelFormat from) const;
    bool scale(Converter &converter, unsigned threads, const AVFrame *picture, uint8_t *rgb,
               std::string &error) const;
};

} // namespace vesk::host

#endif
