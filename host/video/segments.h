// Decoding one clip on several decoders at once: one thread reads the packets and cuts them into
// segments at keyframes from which a decoder alone gives exactly the frames that one decoder
// over the whole clip gives (segment_demux.cc, by the rules of segment_cuts.cc); each segment
// goes whole to one of the decoders' threads (segment_decode.cc), and the frames come out in any
// order with the indexes that one decoder gives them (segments.cc). Every segment's frames are
// held to what its packets promised (their count and time stamps, in order); where they differ,
// or anything else is unsure, one decoder takes over from the first frame in doubt.
#ifndef VESK_HOST_VIDEO_SEGMENTS_H
#define VESK_HOST_VIDEO_SEGMENTS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/video/reader_state.h"

namespace vesk::host {

// How a codec's pictures that start afresh are told, if they can be.
enum class Codec { Unsupported, KeyframesCut, H264, Hevc };
Codec codec_kind(AVCodecID id);
// The NAL length size of the stream's extradata (avcC, hvcC), or 0 for start codes.
int nal_length_size(Codec codec, const AVCodecParameters *par);
// A picture that nothing before it is needed for: an H.264 IDR; in HEVC an IDR or a clean
// random access picture, whose leading pictures show up as frames before it.
bool starts_afresh(Codec codec, int length_size, const AVPacket *p);

// Keyframe to keyframe, and what decoding it gave.
struct Segment {
    std::vector<PacketPtr> packets;
    std::vector<int64_t> pts; // of its frames, in presentation order once released
    int64_t base = 0;         // the index of its first frame
    bool at_edge = false;     // holds frames outside the range
    bool unsure = false;      // to be decoded by one decoder from its first frame
    bool taken = false, done = false;
    std::atomic<int64_t> decoded{0}; // frames come out of its decoder, dropped ones too
    std::atomic<int64_t> passed{0};  // of those, the frames given to ready or dropped
    std::deque<DecodedFrame> ready;
    // How it ended: whole, a failure (error) or doubt (from doubt_from on).
    std::string error;
    int64_t error_at = -1; // the frame failed, when one did
    int64_t doubt_from = -1;
    int64_t doubt_pts = AV_NOPTS_VALUE; // of the frame at doubt_from, when known
    int64_t min_pts() const { return pts.empty() ? 0 : pts.front(); }
    bool ended_badly() const { return !error.empty() || doubt_from >= 0; }
};
using SharedSegment = std::shared_ptr<Segment>;

// The segments on their way, which the reading, decoding and giving threads share under one
// lock, and tell each other of through `changed`.
struct SegmentFlight {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<SharedSegment> segments; // released, in order, until every frame is given
    bool stopping = false;
    bool read_all = false;   // the demuxer gave its last segment
    int64_t next_base = 0;   // of the next segment to be released
    int64_t packet_end = -1; // of the last video packet read, in the file
    // The first video packet that could not be read whole, left out (reader_state.h).
    bool incomplete = false;
    int64_t incomplete_pts = AV_NOPTS_VALUE;
    int64_t packets_until = AV_NOPTS_VALUE; // as the reader's

    bool stopped();
    // With the lock held: the segments that no decoder has taken, and the first of them.
    std::ptrdiff_t untaken() const;
    SharedSegment first_untaken() const;
};

// Reads the clip's video packets and releases them in segments, on a thread of its own.
class SegmentCutter {
  public:
    SegmentCutter(const VideoReader::Impl &in, SegmentFlight &flight);
    // Until the file ends, reading fails, the cuts stop holding or the flight stops.
    void run();

  private:
    enum class Next { Read, Finish, Stop };
    Next add(AVPacket *p);
    bool close_open();
    bool pass_held();
    void finish();
    bool release(SharedSegment s, bool first);
    void release_end(const std::string &error, bool doubt);
    bool first_index_after_seek(int64_t pts, int64_t &index) const;

    const VideoReader::Impl &in_;
    SegmentFlight &flight_;
    const Codec codec_;
    const int length_size_;
    // The segment being read, and the one before it, held until this one shows whether the cut
    // between them holds.
    SharedSegment held_, open_;
    bool first_ = true; // no segment released yet
    size_t open_bytes_ = 0;
    std::string error_; // a failure, told after the segments before it
};

// Decodes released segments one after another, on each of the decoders' threads.
class SegmentDecoder {
  public:
    SegmentDecoder(const VideoReader::Impl &in, SegmentFlight &flight, unsigned threads,
                   size_t waiting);
    // Until the flight stops.
    void run();

  private:
    void decode(Segment &s);
    bool decode_packets(Segment &s, AVCodecContext *d, AVFrame *frame, std::atomic<int> &errors);
    // The time stamps of the packets the segment's decoder refused, whose frames are given as
    // damaged in their place: those before `below`, or with `all` every one left.
    using Refused = std::set<int64_t>;
    bool give_refused(Segment &s, Refused &refused, int64_t below, bool all);
    bool take_frame(Segment &s, AVFrame *frame, std::atomic<int> &errors, int &seen,
                    Refused &refused);
    // A frame out of the segment, its j-th, into `ready` as soon as there is room.
    bool queue(Segment &s, int64_t j, DecodedFrame out);
    void failed(Segment &s, int64_t index, const std::string &reason);
    void end_with(Segment &s, int64_t index, const std::string &error);
    void doubt(Segment &s, int64_t index);

    const VideoReader::Impl &in_;
    SegmentFlight &flight_;
    const unsigned threads_;
    const size_t waiting_; // decoded frames a segment holds for the giving, at most
};

struct VideoReader::Impl::Segments {
    Segments(Impl &reader, unsigned decoders, unsigned threads, size_t waiting);
    ~Segments() { stop(); }

    // False when the segments cannot be decoded apart: too few threads could start.
    bool start();
    void stop();
    // As next_any() gives them.
    int next(DecodedFrame &out, std::string &error);
    int64_t lowest_to_come();

  private:
    int end_of(Segment &front, std::unique_lock<std::mutex> &hold, DecodedFrame &out,
               std::string &error);
    bool give_lowest(DecodedFrame &out);
    bool take_over(int64_t from, int64_t from_pts, std::string &error);
    int next_single(DecodedFrame &out, std::string &error);

    Impl &in;
    unsigned decoders; // started: fewer than asked for when threads cannot start
    SegmentFlight flight;
    SegmentCutter cutter;
    SegmentDecoder decoder;
    std::vector<std::thread> workers;
    int64_t given_max = -1, given_max_pts = AV_NOPTS_VALUE;

    // One decoder, after doubt: frames from `single_from` on.
    std::unique_ptr<Impl> single;
    int64_t single_from = 0;
    int64_t single_next = 0; // the index it gives next: those below it are given
    DecodedFrame pending;    // its first frame, when taken to see where it starts
    bool has_pending = false;
};

} // namespace vesk::host

#endif
