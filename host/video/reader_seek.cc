// A range's frames: the seek to a keyframe before its first, and where each frame falls.
#include "host/video/reader_state.h"

#include <algorithm>
#include <cmath>

namespace vesk::host {

void VideoReader::Impl::place(int64_t pts, int64_t index, bool &before, bool &after) const {
    const FrameRange &r = opt.range;
    if (r.by_time) {
        before = r.start > 0 && pts < std::llround(r.start / av_q2d(time_base));
        after = r.duration >= 0 &&
                pts >= std::llround((std::max(r.start, 0.0) + r.duration) / av_q2d(time_base));
    } else {
        before = index < r.first;
        after = r.end >= 0 && index >= r.end;
    }
}

// To the keyframe at or before the range's first frame; decoding forward drops what precedes.
bool VideoReader::Impl::seek_to_range() {
    if (opt.range.by_time) {
        if (opt.range.start <= info.start_time)
            return true;
        seek_target = std::llround(opt.range.start / av_q2d(time_base));
    } else {
        if (opt.range.first <= 0 || rate.num == 0)
            return true; // without a rate the first frame's time is unknown: count from 0
        seek_target = start_pts + av_rescale_q(opt.range.first, av_inv_q(rate), time_base);
    }
    return seek_before(0);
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
    seek_back = back;
    return true;
}

bool VideoReader::Impl::restart_from_beginning() {
    int rc = avformat_seek_file(format.get(), stream, INT64_MIN, start_pts, start_pts, 0);
    if (rc < 0)
        rc = av_seek_frame(format.get(), stream, start_pts, AVSEEK_FLAG_BACKWARD);
    reset_decoding();
    return rc >= 0;
}

void VideoReader::Impl::reset_decoding() {
    drop_held();
    avcodec_flush_buffers(decoder.get());
    draining = false;
    seeked = false;
    tolerant = false;
    next_index = 0;
    last_pts = AV_NOPTS_VALUE;
}

} // namespace vesk::host
