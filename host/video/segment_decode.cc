// Decoding the released segments, each whole on one decoder of its own: its frames held to what
// its packets promised, placed in the range, and queued for the giving, a few at a time.
#include "host/video/segments.h"

#include <algorithm>

namespace vesk::host {

SegmentDecoder::SegmentDecoder(const VideoReader::Impl &in, SegmentFlight &flight, unsigned threads,
                               size_t waiting)
    : in_(in), flight_(flight), threads_(threads), waiting_(std::max<size_t>(waiting, 1)) {}

void SegmentDecoder::run() {
    for (;;) {
        SharedSegment s;
        {
            std::unique_lock<std::mutex> hold(flight_.lock);
            flight_.changed.wait(
                hold, [&] { return flight_.stopping || flight_.first_untaken() != nullptr; });
            if (flight_.stopping)
                return;
            s = flight_.first_untaken();
            s->taken = true;
        }
        decode(*s);
        std::lock_guard<std::mutex> hold(flight_.lock);
        s->done = true;
        flight_.changed.notify_all();
    }
}

// Ends the segment with a failure at `index`; doubt instead when the segment holds frames
// outside the range, where one decoder may pass over what a segment alone cannot.
void SegmentDecoder::failed(Segment &s, int64_t index, const std::string &reason) {
    if (s.at_edge) {
        std::lock_guard<std::mutex> hold(flight_.lock);
        s.doubt_from = s.base, s.doubt_pts = s.min_pts();
    } else {
        end_with(s, index,
                 in_.path + ": damaged video data at frame " + std::to_string(index) + reason);
    }
}

// Ends the segment with `error`, at frame `index` (-1: none in particular).
void SegmentDecoder::end_with(Segment &s, int64_t index, const std::string &error) {
    std::lock_guard<std::mutex> hold(flight_.lock);
    s.error = error;
    if (index >= 0)
        s.error_at = index;
}

void SegmentDecoder::doubt(Segment &s, int64_t index) {
    std::lock_guard<std::mutex> hold(flight_.lock);
    s.doubt_from = index;
    const int64_t j = index - s.base;
    if (j >= 0 && j < int64_t(s.pts.size()))
        s.doubt_pts = s.pts[size_t(j)];
}

void SegmentDecoder::decode(Segment &s) {
    if (s.unsure) {
        doubt(s, s.base);
        return;
    }
    std::atomic<int> errors{0};
    const ErrorCount counting(&errors, &errors);
    CodecPtr d(avcodec_alloc_context3(in_.decoder->codec));
    FramePtr frame(av_frame_alloc());
    if (d == nullptr || frame == nullptr ||
        avcodec_parameters_to_context(d.get(), in_.format->streams[in_.stream]->codecpar) < 0) {
        end_with(s, -1, in_.path + ": not enough memory");
        return;
    }
    d->pkt_timebase = in_.time_base;
    VideoReader::Impl::set_threads(d.get(), threads_);
    d->err_recognition = in_.decoder->err_recognition;
    d->opaque = &errors;
    if (const int rc = avcodec_open2(d.get(), in_.decoder->codec, nullptr); rc < 0) {
        failed(s, s.base, ": " + ffmpeg_reason(rc));
        return;
    }
    if (decode_packets(s, d.get(), frame.get(), errors) && s.decoded != int64_t(s.packets.size()))
        doubt(s, s.base + s.decoded);
    // Its packets are done with; its frames may wait a while yet.
    s.packets.clear();
}

// The segment's packets and then its end into the decoder, and every frame out: false when the
// segment ended before its last frame (a failure, doubt, or the flight stopping).
bool SegmentDecoder::decode_packets(Segment &s, AVCodecContext *d, AVFrame *frame,
                                    std::atomic<int> &errors) {
    int seen = 0;
    int64_t sent_pts = AV_NOPTS_VALUE;
    Refused refused;
    for (size_t i = 0; i <= s.packets.size(); i++) {
        AVPacket *p = i < s.packets.size() ? s.packets[i].get() : nullptr;
        int64_t shown = AV_NOPTS_VALUE;
        if (p != nullptr)
            sent_pts = p->pts, shown = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        int rc = avcodec_send_packet(d, p);
        if (p != nullptr)
            av_packet_unref(p); // the decoder keeps what it needs of it
        // A refused packet's frame is damaged, as one decoder tells it, and the rest go on.
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF && shown != AV_NOPTS_VALUE) {
            refused.insert(shown);
            seen = errors;
        } else if (rc < 0 && rc != AVERROR(EAGAIN)) {
            // At the frame of the packet that failed, as one decoder tells it.
            failed(s, in_.frame_at(sent_pts, s.base + s.decoded), ": " + ffmpeg_reason(rc));
            return false;
        }
        while ((rc = avcodec_receive_frame(d, frame)) == 0)
            if (!take_frame(s, frame, errors, seen, refused))
                return false;
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
            failed(s, in_.frame_at(sent_pts, s.base + s.decoded), ": " + ffmpeg_reason(rc));
            return false;
        }
    }
    return give_refused(s, refused, 0, true);
}

bool SegmentDecoder::give_refused(Segment &s, Refused &refused, int64_t below, bool all) {
    while (!refused.empty() && (all || *refused.begin() < below)) {
        const int64_t pts = *refused.begin();
        refused.erase(refused.begin());
        const int64_t j = s.decoded++;
        const int64_t index = s.base + j;
        if (j >= int64_t(s.pts.size()) || pts != s.pts[size_t(j)]) {
            doubt(s, index);
            return false;
        }
        bool before = false, after = false;
        in_.place(pts, index, before, after);
        if (before || after) {
            s.passed = j + 1;
            if (after)
                return false;
            continue;
        }
        DecodedFrame out;
        VideoReader::Impl::hand_over(out, nullptr, index, pts, double(pts) * av_q2d(in_.time_base));
        if (!queue(s, j, std::move(out)))
            return false;
    }
    return true;
}

// A frame out of the segment's decoder: false when the segment ends here.
bool SegmentDecoder::take_frame(Segment &s, AVFrame *frame, std::atomic<int> &errors, int &seen,
                                Refused &refused) {
    const int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && !give_refused(s, refused, pts, false)) {
        av_frame_unref(frame);
        return false;
    }
    const int64_t j = s.decoded++;
    const int64_t index = s.base + j;
    if (j >= int64_t(s.pts.size()) || pts != s.pts[size_t(j)]) {
        av_frame_unref(frame);
        doubt(s, index);
        return false;
    }
    bool before = false, after = false;
    in_.place(pts, index, before, after);
    if (before || after) {
        seen = errors;
        av_frame_unref(frame);
        s.passed = j + 1;
        return !after;
    }
    // A damaged frame is given without its picture, and the frames after it go on.
    const bool damaged = VideoReader::Impl::damaged(frame, errors, seen);
    seen = errors;
    if (const std::string wrong = in_.size_error(index, frame); !damaged && !wrong.empty()) {
        av_frame_unref(frame);
        end_with(s, index, wrong);
        return false;
    }
    FramePtr picture(damaged ? nullptr : av_frame_alloc());
    if (damaged)
        av_frame_unref(frame);
    else if (picture == nullptr) {
        av_frame_unref(frame);
        end_with(s, index, in_.path + ": not enough memory");
        return false;
    }
    if (picture != nullptr)
        av_frame_move_ref(picture.get(), frame);
    DecodedFrame out;
    VideoReader::Impl::hand_over(out, std::move(picture), index, pts,
                                 double(pts) * av_q2d(in_.time_base));
    return queue(s, j, std::move(out));
}

bool SegmentDecoder::queue(Segment &s, int64_t j, DecodedFrame out) {
    std::unique_lock<std::mutex> hold(flight_.lock);
    flight_.changed.wait(hold, [&] { return flight_.stopping || s.ready.size() < waiting_; });
    if (flight_.stopping)
        return false;
    s.ready.push_back(std::move(out));
    s.passed = j + 1;
    flight_.changed.notify_all();
    return true;
}

} // namespace vesk::host
