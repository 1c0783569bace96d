// A range's frames: where each frame falls, and the seek to a keyframe before the first. A frame's
// index is its place among the frames from the first, as FFmpeg's trim counts them, whatever
// their time stamps say: before a seek the packets from the first are read (not decoded) to
// learn which frame is shown when, and where that cannot be told the frames are decoded from the
// first and counted.
#include "host/video/reader_state.h"

#include <algorithm>
#include <cmath>
#include <queue>

namespace vesk::host {

// A time of the range, in seconds from the stream's first frame as -ss and -t count, as a time
// stamp.
int64_t VideoReader::Impl::range_ts(double seconds) const {
    return start_pts + std::llround(seconds / av_q2d(time_base));
}

// A range by time lasts its duration from its first frame, as -t counts.
void VideoReader::Impl::end_range_after(int64_t first_pts) {
    if (opt.range.by_time && opt.range.duration >= 0)
        range_end = first_pts + std::llround(opt.range.duration / av_q2d(time_base));
}

void VideoReader::Impl::place(int64_t pts, int64_t index, bool &before, bool &after) const {
    const FrameRange &r = opt.range;
    if (r.by_time) {
        before = r.start > 0 && pts < range_ts(r.start);
        after = r.duration >= 0 && pts >= range_end;
    } else {
        before = index < r.first;
        after = r.end >= 0 && index >= r.end;
    }
}

bool VideoReader::Impl::index_of(int64_t pts, int64_t &index) const {
    if (known_pts.empty()) {
        // Bare frames: evenly spaced at their rate.
        if (rate.num <= 0)
            return false;
        index = av_rescale_q_rnd(pts - start_pts, time_base, av_inv_q(rate), AV_ROUND_NEAR_INF);
        return true;
    }
    const auto at = std::lower_bound(known_pts.begin(), known_pts.end(), pts);
    if (pts > seek_target || at == known_pts.end() || *at != pts)
        return false;
    index = at - known_pts.begin();
    return true;
}

// Reads the video's packets from the first to learn the time stamp of the range's first frame
// (seek_target) and of every frame shown before it (known_pts). 1 found, 0 the range holds no
// frame, -1 the packets cannot tell (one without a time stamp, two alike, a failure to read).
int VideoReader::Impl::learn_frames() {
    const FrameRange &r = opt.range;
    const int64_t from = r.by_time ? range_ts(r.start) : 0;
    // The r.first + 1 earliest time stamps so far, the latest of them on top.
    std::priority_queue<int64_t> earliest;
    int64_t first = AV_NOPTS_VALUE; // the range's first frame's, as far as read
    bool sure = true, past = false;
    int rc = 0;
    while (sure && !past && (rc = av_read_frame(format.get(), packet.get())) >= 0) {
        const AVPacket *p = packet.get();
        if (p->stream_index == stream && !(p->flags & AV_PKT_FLAG_DISCARD)) {
            sure = p->pts != AV_NOPTS_VALUE;
            known_pts.push_back(p->pts);
            if (!r.by_time) {
                earliest.push(p->pts);
                if (int64_t(earliest.size()) > r.first + 1)
                    earliest.pop();
                if (int64_t(earliest.size()) == r.first + 1)
                    first = earliest.top();
            } else if (p->pts >= from && (first == AV_NOPTS_VALUE || p->pts < first)) {
                first = p->pts;
            }
            // Every packet after this one is shown at or after its decoding time.
            past = first != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && p->dts > first;
        }
        av_packet_unref(packet.get());
    }
    std::sort(known_pts.begin(), known_pts.end());
    if (!sure || (rc < 0 && rc != AVERROR_EOF && first == AV_NOPTS_VALUE) ||
        std::adjacent_find(known_pts.begin(), known_pts.end()) != known_pts.end()) {
        known_pts.clear();
        return -1;
    }
    if (first == AV_NOPTS_VALUE)
        return 0;
    known_pts.erase(std::upper_bound(known_pts.begin(), known_pts.end(), first), known_pts.end());
    seek_target = first;
    if (r.by_time)
        end_range_after(first);
    return 1;
}

// To the keyframe at or before the range's first frame; decoding forward drops what precedes.
bool VideoReader::Impl::seek_to_range() {
    if (opt.range.by_time ? opt.range.start <= 0 : opt.range.first <= 0)
        return true;
    if (opt.raw.given()) {
        if (rate.num == 0)
            return true; // without a rate the first frame's time is unknown: count from 0
        seek_target = opt.range.by_time
                          ? range_ts(opt.range.start)
                          : start_pts + av_rescale_q(opt.range.first, av_inv_q(rate), time_base);
        return seek_before(0);
    }
    switch (learn_frames()) {
    case 0:
        finished = true; // nothing to give
        return true;
    case 1: return seek_before(0);
    default: return restart_from_beginning();
    }
}

// Seeks `back` time-base units before the range's start. Some containers (MP4) seek by
// decoding time, which can land on a keyframe shown after the start: the caller then asks
// again from further back, and from the first frame at last.
bool VideoReader::Impl::seek_before(int64_t back) {
    const int64_t target = seek_target - back;
    if (target <= start_pts ||
        av_seek_frame(format.get(), stream, target, AVSEEK_FLAG_BACKWARD) < 0)
        return restart_from_beginning();
    reset_decoding();
    seeked = true;
    tolerant = true;
    from_seek = true;
    seek_back = back;
    return true;
}

bool VideoReader::Impl::restart_from_beginning() {
    // A transport stream's seek by time lands near a keyframe, not at the first frame: its
    // first byte is.
    const int flags = format->iformat->flags;
    int rc = (flags & AVFMT_TS_DISCONT) && !(flags & AVFMT_NO_BYTE_SEEK)
                 ? avformat_seek_file(format.get(), -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE)
                 : avformat_seek_file(format.get(), stream, INT64_MIN, start_pts, start_pts, 0);
    if (rc < 0)
        rc = av_seek_frame(format.get(), stream, start_pts, AVSEEK_FLAG_BACKWARD);
    reset_decoding();
    from_seek = false;
    return rc >= 0;
}

void VideoReader::Impl::reset_decoding() {
    drop_held();
    unshown.clear();
    refused = false;
    if (frame_waiting)
        av_frame_unref(frame.get());
    frame_waiting = false;
    avcodec_flush_buffers(decoder.get());
    draining = false;
    seeked = false;
    tolerant = false;
    next_index = 0;
    last_pts = AV_NOPTS_VALUE;
}

} // namespace vesk::host
