// The video reader's state, which its units share (reader_*.cc, bare_frames.cc, video_reader.cc
// and, for decoding in segments, segment_*.cc): the source as opened, which a writer reads too,
// and the decoding under way.
#ifndef VESK_HOST_VIDEO_READER_STATE_H
#define VESK_HOST_VIDEO_READER_STATE_H

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/video/ffmpeg_log.h"
#include "host/video/ffmpeg_owned.h"
#include "host/video/video_colour.h"
#include "host/video/video_files.h"

namespace vesk::host {

struct MemoryInput {
    const uint8_t *data = nullptr;
    size_t size = 0, pos = 0;
};

// The source as the reader opened it, set by open() and only read after: the container (its
// streams, metadata and chapters), its video stream and how that stream's frames become RGB.
struct VideoSource {
    std::string path; // as messages name it
    VideoReadOptions opt;
    VideoInfo info;
    MemoryInput memory; // the bytes read, when they are no file
    IoPtr memory_io;    // reads them, for as long as the container is open
    InputPtr format;
    int stream = -1;
    AVRational time_base{0, 1}, rate{0, 1};
    int64_t start_pts = 0;
    StreamColour colour;
    uint32_t channels = 3; // of the frames given: 4 for bare rgba with keep_alpha, or see
                           // alpha_of_video
};

struct VideoReader::Impl : VideoSource {
    bool from_stdin = false;
    std::atomic<int> decode_errors{0}; // logged by the decoder, on any of its threads
    std::optional<ErrorCount> counting;
    CodecPtr decoder;
    // A YUV to RGB converter for one source format and count of threads, used by one thread
    // at a time.
    struct Converter {
        ScalerPtr sws;
        AVPixelFormat from = AV_PIX_FMT_NONE;
        unsigned threads = 0;
    };
    Converter own; // next()'s, on the reader's threads
    // convert()'s, each taken by one conversion and given back after it.
    mutable std::mutex spare_lock;
    mutable std::vector<Converter> spare_converters;
    PacketPtr packet;
    FramePtr frame;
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
    bool from_seek = false;                 // decoding began at a seek, not at the first frame
    // The time stamps of the frames from the first, in presentation order, read from the
    // packets before a seek: every frame shown before seek_target is among them.
    std::vector<int64_t> known_pts;
    int64_t range_end = 0; // of a range by time with a duration: the first time stamp after it
    int errors_seen = 0;
    // Where the stream ended, to tell a file cut short: the last frame decoded, the end of the
    // last video packet read in the file, and the finding.
    int64_t end_index = -1, end_pts = AV_NOPTS_VALUE, packet_end = -1;
    // Where the video packets read whole end, by their time stamps and durations (a last frame
    // may last longer than the rate says).
    int64_t packets_until = AV_NOPTS_VALUE;
    int64_t sent_pts = AV_NOPTS_VALUE; // of the last video packet sent to the decoder
    // The time stamps of the video packets sent whose frames the decoder has not given yet.
    // Once it refuses a packet, each frame it passes over (the refused one, those that needed
    // it) is given as damaged in its place, and decoding goes on; a decoded frame that such a
    // frame comes before waits in `frame`, and one given late (told as damaged already) is
    // dropped.
    std::set<int64_t> unshown;
    bool refused = false;
    bool frame_waiting = false;
    // The time stamp of the first video packet that the demuxer could not read whole (which
    // is left out of the decoding), AV_NOPTS_VALUE while there is none.
    int64_t incomplete_pts = AV_NOPTS_VALUE;
    bool incomplete = false;
    std::string cut;

    // Other streams' packets, with opt.other_streams. In a range they are held until the video
    // frames around them tell whether they fall in it; then, or at once for a whole clip, they
    // wait to be passed.
    std::deque<PacketPtr> held, passed;
    int64_t range_first_pts = AV_NOPTS_VALUE;

    // Decoding on several decoders at once (segments.h), once asked for.
    struct Segments;
    struct EndSegments {
        void operator()(Segments *s) const;
    };
    std::unique_ptr<Segments, EndSegments> segments;
    int64_t given_below = 0; // next_any()'s on one decoder: every frame below it given

    ~Impl();
    bool open(const VideoReadOptions &options, std::string &error);
    bool keeps_packets() const;
    void decode_in_segments(unsigned decoders, unsigned threads, size_t waiting);
    int next_any(DecodedFrame &out, std::string &error);
    int64_t lowest_to_come() const;
    int next(const PixelStorage &storage, VideoFrame &out, std::string &error);
    int next_decoded(DecodedFrame &out, std::string &error);
    // With `converter`, whose conversions run on `threads` threads (0: FFmpeg's choice).
    bool convert(Converter &converter, unsigned threads, DecodedFrame &frame,
                 const PixelStorage &storage, VideoFrame &out, std::string &error) const;
    bool pass_packets(const PacketSink &sink, std::string &error);

    // Where a frame falls: before the range or after it, or (neither) in it.
    void place(int64_t pts, int64_t index, bool &before, bool &after) const;
    // The index of the frame shown at `pts`, up to seek_target: false when that is not known.
    bool index_of(int64_t pts, int64_t &index) const;
    // Whether a decoded frame is damaged: flagged so, or logged of since `seen` errors.
    static bool damaged(const AVFrame *frame, int errors, int seen);
    // The later of `until` and where packet p ends, by its time stamp and duration.
    static int64_t packet_until(int64_t until, const AVPacket *p);
    // The cut, if any, once the stream has ended at end_index, end_pts and packet_end.
    std::string cut_short() const;
    // A decoder's threads: slices only, and one thread for codecs that only conceal damage
    // there, so that damage shows in the same frame however decoding is split.
    static void set_threads(AVCodecContext *decoder, unsigned threads);
    // "PATH: frame N is W x H, not the stream's ..." for a frame of another size, else "".
    std::string size_error(int64_t index, const AVFrame *frame) const;
    // Fills a frame to be converted with `picture`.
    static void hand_over(DecodedFrame &out, FramePtr picture, int64_t index, int64_t pts,
                          double time);

  private:
    bool fail(const std::string &reason, std::string &error) const;
    // open()'s steps.
    bool open_container(std::string &error);
    bool read_from_memory(std::string &error);
    bool raw_input(AVDictionary *&args, const char *&url, std::string &error);
    bool pick_video_stream(std::string &error);
    bool check_frame_size(std::string &error) const;
    bool open_decoder(std::string &error);
    void take_facts();
    // Seeking to a range.
    bool seek_to_range();
    int learn_frames();
    bool seek_before(int64_t back);
    bool restart_from_beginning();
    void reset_decoding();
    int64_t range_ts(double seconds) const;
    void end_range_after(int64_t first_pts);
    // Decoding.
    int feed_decoder(std::string &error);
    int frame_done(DecodedFrame &out, std::string &error);
    int missing_done(DecodedFrame &out, std::string &error);
    int damaged_frame(DecodedFrame &out, int64_t index, int64_t pts, std::string &error);
    int place_after_seek(int64_t &pts, int64_t &index, std::string &error);
    int damaged_at(int code, std::string &error) const;

  public:
    // The index of the frame at `pts` by the rate, else `otherwise`.
    int64_t frame_at(int64_t pts, int64_t otherwise) const;

  private:
    // Other streams' packets.
    int pass_on(AVPacket *p, std::string &error);
    void release_before(int64_t video_pts, bool forward);
    void drop_held();
    // Bare frames.
    bool bare_as_given() const;
    std::string short_last_frame(int64_t got) const;
    int next_raw(const PixelStorage &storage, VideoFrame &out, std::string &error);
    int next_bare(DecodedFrame &out, std::string &error);
    // Conversion.
    // 0, or FFmpeg's error code.
    int make_converter(Converter &converter, unsigned threads, AVPixelFormat from) const;
    bool scale(Converter &converter, unsigned threads, const AVFrame *picture, uint8_t *rgb,
               std::string &error) const;
};

} // namespace vesk::host

#endif
