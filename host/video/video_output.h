// The output that write_video() writes, which its units share: the container and its I/O over
// the file (video_write.cc), the video encoder (video_encoder.cc) and the copies of the source's
// other streams (stream_copies.cc). Each step that fails returns false + a reason without the
// path.
#ifndef VESK_HOST_VIDEO_OUTPUT_H
#define VESK_HOST_VIDEO_OUTPUT_H

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/video/ffmpeg_owned.h"
#include "host/video/reader_state.h"

namespace vesk::host {

// The FILE that libavformat writes through; Matroska and MP4 seek back to finish their indexes.
struct FileOutput {
    FILE *file = nullptr;
    int err = 0;
};

// The encoder of a name, or of the codec of that name; FFV1 for "".
const AVCodec *find_encoder(const std::string &name);

// A packet out of the encoder, into the file: false + reason to stop.
using PacketWrite = std::function<bool(AVPacket *packet, std::string &reason)>;

// Frames of an encoder that starts every frame afresh (FFV1 with a keyframe every frame),
// encoded on several copies of it at once, each on threads of its own (encoder_lanes.cc). The
// packets come back in the frames' order, each what one encoder given every frame in turn
// gives it.
class EncoderLanes {
  public:
    EncoderLanes() = default;
    ~EncoderLanes();
    EncoderLanes(const EncoderLanes &) = delete;
    EncoderLanes &operator=(const EncoderLanes &) = delete;

    // `first`, opened with `args`, and up to lanes - 1 copies of it, opened alike; at most
    // `window` frames in flight before send() waits for the oldest. A copy that would not open
    // as the first did is left out. False + reason when no thread starts.
    bool start(const AVCodec *codec, AVCodecContext *first, const AVDictionary *args,
               unsigned lanes, size_t window, std::string &reason);
    unsigned lanes() const { return unsigned(workers_.size()); }
    // Frame `index` into the first copy free, and the oldest frames' packets that are ready
    // into `write`.
    bool send(FramePtr frame, int64_t index, const PacketWrite &write, std::string &reason);
    // Every frame's packets, once all are encoded.
    bool finish(const PacketWrite &write, std::string &reason);
    // A frame whose packets are written, to be filled again; null when there is none.
    FramePtr spare();

  private:
    struct Job {
        FramePtr frame;
        int64_t index = 0;
        std::vector<PacketPtr> packets;
        int rc = 0;
        bool done = false;
    };
    void run(AVCodecContext *c);
    bool write_done(const PacketWrite &write, bool all, std::string &reason);

    std::vector<CodecPtr> owned_; // the copies; the first is the output's
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> jobs_; // in the frames' order, until written
    size_t untaken_ = 0;                    // jobs_[untaken_] is the next for a copy to take
    size_t window_ = 1;
    bool stopping_ = false;
    std::vector<FramePtr> spare_;
};

struct VideoOutput {
    VideoOutput(const std::string &p, const VideoSource &source, const VideoWriteOptions &o,
                std::vector<std::string> &w)
        : path(p), in(source), opt(o), warnings(w) {}

    std::string path; // as messages name it
    const VideoSource &in;
    const VideoWriteOptions &opt;
    std::vector<std::string> &warnings;

    FileOutput file;
    IoPtr io; // outlives the container
    OutputPtr format;
    CodecPtr encoder;
    // Frames shared out among copies of the encoder, when it starts each afresh; destroyed
    // before the encoder, which is its first copy.
    std::unique_ptr<EncoderLanes> lanes;
    const PacketWrite write_lane_packet = [this](AVPacket *p, std::string &reason) {
        return write_packet(p, reason);
    };
    ScalerPtr sws;
    AVPixelFormat sws_format = AV_PIX_FMT_NONE;
    FramePtr frame;
    PacketPtr packet;
    AVStream *video = nullptr;
    std::vector<int> map; // input stream -> output stream, -1 left out
    AVColorSpace matrix = AVCOL_SPC_RGB;
    bool full_range = true;
    bool raw = false; // bare frames, of the source's raw pixel format

    // The header waits for the first frame, as the start time code is that frame's; the other
    // streams' packets that come before it wait with it.
    bool started = false;
    std::deque<PacketPtr> early;
    std::string timecode; // the source's start time code, "" for none
    AVRational timecode_rate{0, 1};
    // A frame waits in `frame` until the next one's time stamp tells how long it shows; the
    // last keeps the duration the source gave it.
    bool held = false;
    int64_t held_index = 0, held_duration = 0;
    std::map<int64_t, int64_t> durations; // of the frames sent, by time stamp, until encoded

    // `what` failed, with FFmpeg's reason for `code` when it is < 0; a failure to write the
    // file is said as that, whatever the step.
    bool fail(const std::string &what, int code, std::string &reason);

    // The container, its streams and header, into `f`.
    bool start(FILE *f, const AVCodec *codec, std::string &reason);
    bool open_encoder(const AVCodec *codec, std::string &reason);
    bool add_copies(std::string &reason);
    bool copy_chapters(std::string &reason);
    // The header, with the start time code moved to frame `first` (-1: no frame).
    bool begin(int64_t first, std::string &reason);
    // One frame into the encoder (null: the end), and what it gives out into the file.
    bool encode(const VideoFrame *f, std::string &reason);
    // A packet of another stream of the source, into its copy.
    bool pass(AVPacket *p, std::string &reason);
    // The encoder emptied, the container finished and the file flushed.
    bool finish(std::string &reason);

  private:
    AVPixelFormat encoder_format(const AVCodec *codec) const;
    void describe_frames(AVPixelFormat format);
    bool open_with_options(const AVCodec *codec, std::string &reason);
    bool add_video_stream(std::string &reason);
    bool make_frame(std::string &reason);
    bool new_frame(std::string &reason);
    bool write_packets(std::string &reason);
    bool write_packet(AVPacket *p, std::string &reason);
    unsigned lanes_wanted() const;
    bool start_lanes(const AVCodec *codec, const AVDictionary *args, std::string &reason);
    bool send_held(int64_t duration, std::string &reason);
    bool write_copy(AVPacket *p, std::string &reason);
    std::string timecode_at(int64_t index) const;
    bool write_bare(const RasterView &px, std::string &reason);
    bool flush(std::string &reason);
    int convert(const RasterView &px);
};

} // namespace vesk::host

#endif
