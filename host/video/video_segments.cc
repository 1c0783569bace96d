// Decoding one clip on several decoders at once: one thread reads the packets and cuts them into
// segments at keyframes from which a decoder alone gives exactly the frames that one decoder
// over the whole clip gives; each segment goes whole to one of the decoders' threads, and the
// frames come out in any order with the indexes that one decoder gives them. Every segment's
// frames are held to what its packets promised (their count and time stamps, in order); where
// they differ, or anything else is unsure, one decoder takes over from the first frame in doubt.
#include "host/video/video_glue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <thread>

extern "C" {
#include <libavcodec/codec_desc.h>
}

namespace vesk::host {

namespace {

// A segment shorter than this goes on to the next keyframe: a decoder opened for every frame of
// an intra-only clip would cost more than it decodes.
constexpr size_t SHORTEST_SEGMENT = 8;
// A segment longer than this (two seconds or so), or larger, is left to one decoder with
// threads of its own: its packets would wait in memory, and its frames on one decoder's pace,
// which holds back every frame after it (measured: a 91-frame segment cost a third).
constexpr size_t LONGEST_SEGMENT = 64;
constexpr size_t LARGEST_SEGMENT = size_t(256) << 20;
// Segments read ahead of the decoders.
constexpr std::ptrdiff_t SEGMENTS_AHEAD = 2;

enum class Codec { Unsupported, KeyframesCut, H264, Hevc };

Codec codec_kind(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_H264: return Codec::H264;
    case AV_CODEC_ID_HEVC: return Codec::Hevc;
    // Their keyframes start afresh: open GOPs show as frames before the keyframe.
    case AV_CODEC_ID_FFV1:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_VP8:
    case AV_CODEC_ID_VP9: return Codec::KeyframesCut;
    default: {
        const AVCodecDescriptor *d = avcodec_descriptor_get(id);
        return d != nullptr && (d->props & AV_CODEC_PROP_INTRA_ONLY) ? Codec::KeyframesCut
                                                                     : Codec::Unsupported;
    }
    }
}

// Whether a NAL unit of the packet is of a type that `wanted` accepts: length-prefixed units
// (as MP4 and Matroska hold them, `length_size` bytes) or, with length_size 0, start codes.
template <typename Wanted>
bool any_nal(const uint8_t *p, size_t size, int length_size, Wanted wanted) {
    if (length_size > 0) {
        size_t at = 0;
        while (at + size_t(length_size) <= size) {
            size_t n = 0;
            for (int i = 0; i < length_size; i++)
                n = n << 8 | p[at + size_t(i)];
            at += size_t(length_size);
            if (n == 0 || n > size - at)
                return false;
            if (wanted(p + at, n))
                return true;
            at += n;
        }
        return false;
    }
    for (size_t i = 0; i + 3 < size; i++)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && wanted(p + i + 3, size - i - 3))
            return true;
    return false;
}

// The NAL length size of the stream's extradata (avcC, hvcC), or 0 for start codes.
int nal_length_size(Codec codec, const AVCodecParameters *par) {
    const uint8_t *x = par->extradata;
    const int n = par->extradata_size;
    if (x == nullptr || n < 7 || x[0] != 1)
        return 0;
    if (codec == Codec::H264)
        return (x[4] & 3) + 1;
    return n >= 23 ? (x[21] & 3) + 1 : 0;
}

// A picture that nothing before it is needed for: an H.264 IDR; in HEVC an IDR or a clean
// random access picture, whose leading pictures show up as frames before it.
bool starts_afresh(Codec codec, int length_size, const AVPacket *p) {
    if (!(p->flags & AV_PKT_FLAG_KEY))
        return false;
    if (codec == Codec::H264)
        return any_nal(p->data, size_t(p->size), length_size,
                       [](const uint8_t *u, size_t) { return (u[0] & 0x1f) == 5; });
    if (codec == Codec::Hevc)
        return any_nal(p->data, size_t(p->size), length_size, [](const uint8_t *u, size_t) {
            const int type = (u[0] >> 1) & 0x3f;
            return type >= 16 && type <= 21;
        });
    return true;
}

} // namespace

struct VideoReader::Impl::Segments {
    // Keyframe to keyframe, and what decoding it gave.
    struct Segment {
        ~Segment() {
            for (AVPacket *p : packets)
                av_packet_free(&p);
        }
        std::vector<AVPacket *> packets;
        std::vector<int64_t> pts; // of its frames, in presentation order once released
        int64_t base = 0;         // the index of its first frame
        bool at_edge = false;     // holds frames outside the range
        bool unsure = false;      // to be decoded by one decoder from its first frame
        bool taken = false, done = false;
        std::atomic<int64_t> decoded{0}; // frames come out of its decoder, dropped ones too
        std::atomic<int64_t> passed{0};  // of those, the frames given to ready or dropped
        std::deque<DecodedFrame> ready;
        // How it ended: whole, a failure (error) or doubt (from_index on).
        std::string error;
        int64_t error_at = -1; // the frame failed, when one did
        int64_t doubt_from = -1;
        int64_t doubt_pts = AV_NOPTS_VALUE; // of the frame at doubt_from, when known
        int64_t min_pts() const { return pts.empty() ? 0 : pts.front(); }
    };
    using Shared = std::shared_ptr<Segment>;

    Impl &in;
    const unsigned decoders, threads;
    const size_t waiting;
    Codec codec;
    int length_size;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Shared> flight; // released, in order, until every frame is given
    bool stopping = false;
    bool read_all = false; // the demuxer gave its last segment
    int64_t next_base = 0; // of the next segment to be released
    int64_t given_max = -1;
    std::vector<std::thread> workers;

    // One decoder, after doubt: frames from `single_from` on.
    std::unique_ptr<Impl> single;
    int64_t single_from = 0;
    int64_t single_next = 0; // the index it gives next: those below it are given
    DecodedFrame pending;    // its first frame, when taken to see where it starts
    bool has_pending = false;

    Segments(Impl &reader, unsigned k, unsigned t, size_t w)
        : in(reader), decoders(k), threads(t), waiting(std::max<size_t>(w, 1)),
          codec(codec_kind(reader.format->streams[reader.stream]->codecpar->codec_id)),
          length_size(nal_length_size(codec, reader.format->streams[reader.stream]->codecpar)) {}

    ~Segments() { stop(); }

    void start() {
        workers.emplace_back([this] { demux(); });
        for (unsigned i = 0; i < decoders; i++)
            workers.emplace_back([this] { decode_segments(); });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread &t : workers)
            t.join();
        workers.clear();
    }

    // Demuxing.

    // A closed segment's frames in presentation order; false when its packets' times cannot
    // say that order (one missing, or two alike).
    static bool order_frames(Segment &s) {
        s.pts.clear();
        for (const AVPacket *p : s.packets) {
            if (p->pts == AV_NOPTS_VALUE)
                return false;
            s.pts.push_back(p->pts);
        }
        std::sort(s.pts.begin(), s.pts.end());
        return std::adjacent_find(s.pts.begin(), s.pts.end()) == s.pts.end();
    }

    // The index one decoder gives the first frame after the reader's seek, as frame_done()
    // takes it; false when that decoder would seek further back.
    bool first_index_after_seek(int64_t pts, int64_t &index) const {
        if (in.rate.num <= 0)
            return false;
        index = av_rescale_q_rnd(pts - in.start_pts, in.time_base, av_inv_q(in.rate),
                                 AV_ROUND_NEAR_INF);
        return !(in.opt.range.by_time ? pts > in.seek_target : index > in.opt.range.first);
    }

    // Hands a segment to the decoders, or drops it when it is wholly before the range; false
    // once it is past the range, when nothing more is to be read.
    bool release(Shared s, bool first) {
        std::unique_lock<std::mutex> hold(lock);
        if (!s->unsure && first && in.seeked && !first_index_after_seek(s->min_pts(), next_base))
            s->unsure = true;
        s->base = next_base;
        if (!s->unsure) {
            next_base += int64_t(s->packets.size());
            bool before = false, after = false, before_last = false, after_last = false;
            in.place(s->pts.front(), s->base, before, after);
            in.place(s->pts.back(), next_base - 1, before_last, after_last);
            if (after)
                return false;
            if (before_last)
                return true;
            s->at_edge = before || after_last;
        }
        // Packets of at most a few segments wait for a decoder.
        changed.wait(hold, [&] {
            return stopping || std::count_if(flight.begin(), flight.end(), [](const Shared &f) {
                                   return !f->taken;
                               }) < SEGMENTS_AHEAD;
        });
        if (stopping)
            return false;
        const bool more = !s->unsure;
        flight.push_back(std::move(s));
        changed.notify_all();
        return more;
    }

    // An ending after the segments released: a failure to read, or doubt at the next frame.
    void release_end(const std::string &error, bool doubt) {
        auto s = std::make_shared<Segment>();
        std::lock_guard<std::mutex> hold(lock);
        if (stopping)
            return;
        s->error = error;
        s->base = next_base;
        s->taken = s->done = true;
        s->doubt_from = doubt ? next_base : -1;
        flight.push_back(std::move(s));
        changed.notify_all();
    }

    // Whether `next` may follow `held` as a segment of its own: its keyframe is shown before
    // its other frames and after every frame of `held`.
    static bool cut_holds(const Segment &held, const Segment &next) {
        return next.pts.front() == next.packets.front()->pts && held.pts.back() < next.pts.front();
    }

    void demux() {
        AVPacket *p = av_packet_alloc();
        // The segment being read, and the one before it, held until this one shows whether
        // the cut between them holds.
        Shared held, open;
        bool first = true;
        auto pass_held = [&] {
            return held == nullptr || release(std::move(held), std::exchange(first, false));
        };
        // Closes `open`: it becomes the one held, or joins it. False once nothing more is to
        // be read.
        auto close_open = [&]() -> bool {
            if (open == nullptr)
                return true;
            if (!order_frames(*open)) {
                // Time stamps that cannot say the order: one decoder from here on.
                open->unsure = true;
                if (pass_held())
                    release(std::move(open), first);
                return false;
            }
            if (held != nullptr && !cut_holds(*held, *open)) {
                held->packets.insert(held->packets.end(), open->packets.begin(),
                                     open->packets.end());
                open->packets.clear();
                open.reset();
                held->unsure = !order_frames(*held);
                return true;
            }
            if (!pass_held())
                return false;
            held = std::move(open);
            return true;
        };
        std::string error;
        size_t open_bytes = 0;
        bool more = p != nullptr;
        if (p == nullptr)
            error = in.path + ": not enough memory";
        while (more) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (stopping)
                    break;
            }
            const int rc = av_read_frame(in.format, p);
            if (rc == AVERROR_EOF)
                break;
            if (rc < 0) {
                // One decoder reads up to the same failure and says it as it does.
                if (open != nullptr)
                    open->unsure = true;
                else
                    error = in.path + ": cannot read the file: " + ffmpeg_reason(rc);
                break;
            }
            if (p->stream_index != in.stream) {
                av_packet_unref(p);
                continue;
            }
            const bool afresh = starts_afresh(codec, length_size, p);
            // After a seek, one decoder copes with what comes before the range; a segment
            // must start afresh.
            if (open == nullptr && held == nullptr && in.seeked && !afresh) {
                av_packet_unref(p);
                release_end("", true);
                more = false;
                break;
            }
            const bool cut =
                open == nullptr || (afresh && open->packets.size() >= SHORTEST_SEGMENT);
            if (cut && !(more = close_open())) {
                av_packet_unref(p);
                break;
            }
            if (cut) {
                open = std::make_shared<Segment>();
                open_bytes = 0;
            }
            if ((open_bytes += size_t(p->size)) > LARGEST_SEGMENT ||
                open->packets.size() >= LONGEST_SEGMENT) {
                av_packet_unref(p);
                open->unsure = true;
                if (!order_frames(*open))
                    open->pts.clear();
                break;
            }
            AVPacket *kept = av_packet_alloc();
            if (kept == nullptr) {
                av_packet_unref(p);
                error = in.path + ": not enough memory";
                break;
            }
            av_packet_move_ref(kept, p);
            open->packets.push_back(kept);
        }
        av_packet_free(&p);
        if (more) {
            if (open != nullptr && open->unsure) {
                if (pass_held())
                    release(std::move(open), first);
            } else if (first && held == nullptr && open != nullptr) {
                // One segment in all: one decoder, with all its threads, is as quick.
                open->unsure = true;
                release(std::move(open), first);
            } else if (close_open() && pass_held() && !error.empty()) {
                release_end(error, false);
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        read_all = true;
        changed.notify_all();
    }

    // Decoding.

    void decode_segments() {
        for (;;) {
            Shared s;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] {
                    return stopping || std::any_of(flight.begin(), flight.end(),
                                                   [](const Shared &f) { return !f->taken; });
                });
                if (stopping)
                    return;
                for (const Shared &f : flight)
                    if (!f->taken) {
                        s = f;
                        break;
                    }
                s->taken = true;
            }
            decode(*s);
            std::lock_guard<std::mutex> hold(lock);
            s->done = true;
            changed.notify_all();
        }
    }

    // Ends the segment with a failure at `index`; doubt instead when the segment holds frames
    // outside the range, where one decoder may pass over what a segment alone cannot.
    void failed(Segment &s, int64_t index, const std::string &reason) {
        std::lock_guard<std::mutex> hold(lock);
        if (s.at_edge)
            s.doubt_from = s.base, s.doubt_pts = s.min_pts();
        else {
            s.error = in.path + ": damaged video data at frame " + std::to_string(index) + reason;
            s.error_at = index;
        }
    }

    void doubt(Segment &s, int64_t index) {
        std::lock_guard<std::mutex> hold(lock);
        s.doubt_from = index;
        const int64_t j = index - s.base;
        if (j >= 0 && j < int64_t(s.pts.size()))
            s.doubt_pts = s.pts[size_t(j)];
    }

    // A frame out of the segment's decoder: false when the segment ends here.
    bool take_frame(Segment &s, AVFrame *frame, std::atomic<int> &errors, int &seen) {
        const int64_t j = s.decoded++;
        const int64_t index = s.base + j;
        const int64_t pts = frame->best_effort_timestamp;
        if (j >= int64_t(s.pts.size()) || pts != s.pts[size_t(j)]) {
            av_frame_unref(frame);
            doubt(s, index);
            return false;
        }
        bool before = false, after = false;
        in.place(pts, index, before, after);
        if (before || after) {
            seen = errors;
            av_frame_unref(frame);
            s.passed = j + 1;
            return !after;
        }
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) ||
            errors != seen) {
            av_frame_unref(frame);
            failed(s, index, "");
            return false;
        }
        if (uint32_t(frame->width) != in.info.width || uint32_t(frame->height) != in.info.height) {
            std::lock_guard<std::mutex> hold(lock);
            s.error_at = index;
            s.error = in.path + ": frame " + std::to_string(index) + " is " +
                      std::to_string(frame->width) + " x " + std::to_string(frame->height) +
                      ", not the stream's " + std::to_string(in.info.width) + " x " +
                      std::to_string(in.info.height);
            av_frame_unref(frame);
            return false;
        }
        AVFrame *picture = av_frame_alloc();
        if (picture == nullptr) {
            av_frame_unref(frame);
            std::lock_guard<std::mutex> hold(lock);
            s.error_at = index;
            s.error = in.path + ": not enough memory";
            return false;
        }
        av_frame_move_ref(picture, frame);
        DecodedFrame out;
        hand_over(out, picture, index, pts, double(pts) * av_q2d(in.time_base));
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return stopping || s.ready.size() < waiting; });
        if (stopping)
            return false;
        s.ready.push_back(std::move(out));
        s.passed = j + 1;
        changed.notify_all();
        return true;
    }

    void decode(Segment &s) {
        if (s.unsure) {
            doubt(s, s.base);
            return;
        }
        const AVCodecParameters *par = in.format->streams[in.stream]->codecpar;
        AVCodecContext *d = avcodec_alloc_context3(in.decoder->codec);
        AVFrame *frame = av_frame_alloc();
        std::atomic<int> errors{0};
        int seen = 0;
        auto end = [&] {
            stop_counting(&errors);
            av_frame_free(&frame);
            avcodec_free_context(&d);
        };
        if (d == nullptr || frame == nullptr || avcodec_parameters_to_context(d, par) < 0) {
            end();
            std::lock_guard<std::mutex> hold(lock);
            s.error = in.path + ": not enough memory";
            return;
        }
        d->pkt_timebase = in.time_base;
        d->thread_count = int(threads);
        d->err_recognition = in.decoder->err_recognition;
        d->opaque = &errors;
        count_errors_of(&errors, &errors);
        int rc = avcodec_open2(d, in.decoder->codec, nullptr);
        if (rc < 0) {
            end();
            failed(s, s.base, ": " + ffmpeg_reason(rc));
            return;
        }
        bool going = true;
        for (size_t i = 0; going && i <= s.packets.size(); i++) {
            rc = avcodec_send_packet(d, i < s.packets.size() ? s.packets[i] : nullptr);
            if (i < s.packets.size())
                av_packet_unref(s.packets[i]); // the decoder keeps what it needs of it
            if (rc < 0 && rc != AVERROR(EAGAIN)) {
                failed(s, s.base + s.decoded, ": " + ffmpeg_reason(rc));
                going = false;
                break;
            }
            while (going && (rc = avcodec_receive_frame(d, frame)) == 0)
                going = take_frame(s, frame, errors, seen);
            if (going && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
                failed(s, s.base + s.decoded, ": " + ffmpeg_reason(rc));
                going = false;
            }
        }
        end();
        if (going && s.decoded != int64_t(s.packets.size()))
            doubt(s, s.base + s.decoded);
        // Its packets are done with; its frames may wait a while yet.
        for (AVPacket *p : s.packets)
            av_packet_free(&p);
        s.packets.clear();
    }

    // Giving the frames.

    bool ended_badly(const Segment &s) const { return !s.error.empty() || s.doubt_from >= 0; }

    int next(DecodedFrame &out, std::string &error) {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (single != nullptr) {
                hold.unlock();
                return next_single(out, error);
            }
            while (!flight.empty() && flight.front()->done && flight.front()->ready.empty() &&
                   !ended_badly(*flight.front()))
                flight.pop_front();
            if (flight.empty() && read_all)
                return 0;
            if (!flight.empty()) {
                Segment &front = *flight.front();
                if (front.done && front.ready.empty()) {
                    if (front.doubt_from < 0) {
                        error = front.error;
                        out.index = front.error_at >= 0 ? front.error_at : front.base;
                        hold.unlock();
                        stop();
                        return -1;
                    }
                    const int64_t from = front.doubt_from, from_pts = front.doubt_pts;
                    hold.unlock();
                    stop();
                    if (!take_over(from, from_pts, error))
                        return -1;
                    if (given_max >= from) {
                        out.index = from;
                        return 2;
                    }
                    hold.lock();
                    continue;
                }
                // The lowest frame waiting, of the segments up to one that ended badly.
                for (const Shared &s : flight) {
                    if (!s->ready.empty()) {
                        out = std::move(s->ready.front());
                        s->ready.pop_front();
                        given_max = std::max(given_max, out.index);
                        changed.notify_all();
                        return 1;
                    }
                    if (ended_badly(*s))
                        break;
                }
            }
            changed.wait(hold);
        }
    }

    // One decoder over the range, as the reader would have been, from frame `from` on: from a
    // keyframe before it when the frame found there is the one expected (its index and time
    // stamp `from_pts`), else over the whole range again, dropping the frames before.
    bool take_over(int64_t from, int64_t from_pts, std::string &error) {
        auto open_one = [&](const VideoReadOptions &opt, std::string &why) {
            auto one = std::make_unique<Impl>();
            one->path = in.path;
            one->from_stdin = in.from_stdin;
            if (in.memory.data != nullptr)
                one->memory = MemoryInput{in.memory.data, in.memory.size, 0};
            return one->open(opt, why) ? std::move(one) : nullptr;
        };
        std::unique_ptr<Impl> one;
        DecodedFrame first;
        bool found = false;
        if (from > 0 && from_pts != AV_NOPTS_VALUE && !in.opt.range.by_time) {
            VideoReadOptions later = in.opt;
            later.range.first = std::max(later.range.first, from);
            std::string why;
            one = open_one(later, why);
            found = one != nullptr && one->next_decoded(first, why) == 1 && first.index == from &&
                    first.pts == from_pts;
            if (!found)
                one.reset();
        }
        if (one == nullptr && (one = open_one(in.opt, error)) == nullptr)
            return false;
        std::lock_guard<std::mutex> hold(lock);
        single = std::move(one);
        single_from = from;
        single_next = from;
        pending = std::move(first);
        has_pending = found;
        return true;
    }

    int next_single(DecodedFrame &out, std::string &error) {
        int rc = 1;
        if (has_pending) {
            has_pending = false;
            out = std::move(pending);
        } else {
            while ((rc = single->next_decoded(out, error)) == 1 && out.index < single_from) {
            }
        }
        if (rc == 1) {
            std::lock_guard<std::mutex> hold(lock);
            single_next = out.index + 1;
        }
        return rc;
    }

    int64_t lowest_to_come() {
        std::lock_guard<std::mutex> hold(lock);
        if (single != nullptr)
            return single_next;
        for (const Shared &s : flight) {
            if (!s->ready.empty())
                return s->ready.front().index;
            if (!(s->done && !ended_badly(*s)))
                return s->base + s->passed;
        }
        return read_all ? std::numeric_limits<int64_t>::max() : next_base;
    }
};

void VideoReader::Impl::EndSegments::operator()(Segments *s) const {
    delete s;
}

void VideoReader::Impl::decode_in_segments(unsigned decoders, unsigned threads, size_t waiting) {
    if (decoders <= 1 || format == nullptr || opt.raw.given() || segments != nullptr ||
        packets_read > 0 || emitted_any ||
        codec_kind(format->streams[stream]->codecpar->codec_id) == Codec::Unsupported)
        return;
    segments.reset(new Segments(*this, decoders, threads, waiting));
    segments->start();
}

int VideoReader::Impl::next_any(DecodedFrame &out, std::string &error) {
    if (segments != nullptr)
        return segments->next(out, error);
    const int rc = next_decoded(out, error);
    if (rc == 1)
        given_below = out.index + 1;
    if (rc < 0)
        out.index = given_below;
    return rc;
}

int64_t VideoReader::Impl::lowest_to_come() const {
    return segments != nullptr ? segments->lowest_to_come() : given_below;
}

} // namespace vesk::host
