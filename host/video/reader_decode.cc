// Decoding the video stream frame by frame: packets read and sent to the decoder, the other
// streams' packets passed on, and each frame placed in the range and checked before it is given.
#include "host/video/reader_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/parseutils.h>
}

namespace vesk::host {

bool VideoReader::Impl::damaged(const AVFrame *frame, int errors, int seen) {
    return frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) ||
           errors != seen;
}

std::string VideoReader::Impl::size_error(int64_t index, const AVFrame *frame) const {
    if (uint32_t(frame->width) == info.width && uint32_t(frame->height) == info.height)
        return "";
    return path + ": frame " + std::to_string(index) + " is " + std::to_string(frame->width) +
           " x " + std::to_string(frame->height) + ", not the stream's " +
           std::to_string(info.width) + " x " + std::to_string(info.height);
}

void VideoReader::Impl::hand_over(DecodedFrame &out, FramePtr picture, int64_t index, int64_t pts,
                                  double time) {
    out.duration = picture != nullptr ? picture->pkt_duration : 0;
    out.picture_ = std::move(picture);
    out.bare_ = false;
    out.index = index;
    out.pts = pts;
    out.time = time;
}

int64_t VideoReader::Impl::frame_at(int64_t pts, int64_t otherwise) const {
    if (pts == AV_NOPTS_VALUE || rate.num <= 0)
        return otherwise;
    return av_rescale_q_rnd(pts - start_pts, time_base, av_inv_q(rate), AV_ROUND_NEAR_INF);
}

int VideoReader::Impl::damaged_at(int code, std::string &error) const {
    // The frame of the packet that failed, which does not depend on how many frames the
    // decoder holds back.
    error = path + ": damaged video data at frame " +
            std::to_string(frame_at(sent_pts, next_index)) + ": " + ffmpeg_reason(code);
    return -1;
}

namespace {

// The video stream's length as its container states it, in seconds; -1 when it states none (or
// only guesses it from the file's size).
std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

double stated_duration(const AVFormatContext *fc, const AVStream *st) {
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 &&
        fc->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
        return double(st->duration) * av_q2d(st->time_base);
    // Matroska's muxer writes each track's length as a tag.
    const AVDictionaryEntry *tag = av_dict_get(st->metadata, "DURATION", nullptr, 0);
    int64_t us = 0;
    if (tag != nullptr && av_parse_time(&us, tag->value, 1) == 0 && us > 0)
        return double(us) / 1e6;
    return -1;
}

} // namespace

int64_t VideoReader::Impl::packet_until(int64_t until, const AVPacket *p) {
    if (p->pts == AV_NOPTS_VALUE)
        return until;
    const int64_t ends = p->pts + std::max<int64_t>(p->duration, 0);
    return until == AV_NOPTS_VALUE ? ends : std::max(until, ends);
}

std::string VideoReader::Impl::cut_short() const {
    const FrameRange &r = opt.range;
    if (opt.raw.given() || (r.by_time ? r.duration >= 0 : r.end >= 0))
        return "";
    const AVStream *st = format->streams[stream];
    const std::string at =
        end_index < 0 ? "before its first frame" : "after frame " + std::to_string(end_index);
    const std::string cut_at = path + ": the file is cut: it ends " + at;
    if (st->nb_frames > 0 && end_index + 1 < st->nb_frames)
        return cut_at + ", where its container holds " + std::to_string(st->nb_frames) + " frames";
    // Y4M frames are all of one size: bytes after the last whole one are a frame cut short.
    if (std::strcmp(format->iformat->name, "yuv4mpegpipe") == 0 && format->pb != nullptr &&
        packet_end >= 0 && packet_end < avio_size(format->pb))
        return cut_at + ", in the middle of the frame after it";
    const double stated = stated_duration(format.get(), st);
    const double step = rate.num > 0 ? av_q2d(av_inv_q(rate)) : 0;
    const auto seconds = [&](int64_t pts, double more) {
        return pts == AV_NOPTS_VALUE ? 0 : double(pts - start_pts) * av_q2d(time_base) + more;
    };
    const double ends = std::max(seconds(end_pts, step), seconds(packets_until, 0));
    if (stated > 0 && ends < stated - step / 2)
        return cut_at + (end_index < 0 ? "" : " (" + seconds_text(ends) + ")") +
               ", where its container says it lasts " + seconds_text(stated);
    if (incomplete)
        return path + ": the file is cut or damaged: the video packet " +
               (incomplete_pts == AV_NOPTS_VALUE
                    ? std::string("after frame ") + std::to_string(end_index)
                    : "at " +
                          seconds_text(double(incomplete_pts - start_pts) * av_q2d(time_base))) +
               " is incomplete";
    return "";
}

int VideoReader::Impl::next(const PixelStorage &storage, VideoFrame &out, std::string &error) {
    if (format != nullptr && bare_as_given())
        return next_raw(storage, out, error);
    DecodedFrame decoded;
    const int rc = next_decoded(decoded, error);
    if (rc == 3)
        return -1;
    if (rc != 1)
        return rc;
    return convert(own, opt.threads, decoded, storage, out, error) ? 1 : -1;
}

int VideoReader::Impl::next_decoded(DecodedFrame &out, std::string &error) {
    if (format == nullptr) {
        error = "no video file is open";
        return -1;
    }
    if (bare_as_given())
        return next_bare(out, error);
    while (!finished) {
        int rc = frame_waiting ? 0 : avcodec_receive_frame(decoder.get(), frame.get());
        if (rc == 0) {
            const int64_t shown = frame->best_effort_timestamp;
            if (refused && shown != AV_NOPTS_VALUE && last_pts != AV_NOPTS_VALUE &&
                shown <= last_pts) {
                av_frame_unref(frame.get());
                frame_waiting = false;
                continue;
            }
            // The frames passed over before this one are given first; after a seek, those
            // whose place is known (a later one seeks further back, as a decoded frame does).
            frame_waiting = false;
            while (refused && shown != AV_NOPTS_VALUE && !unshown.empty() &&
                   *unshown.begin() < shown && !frame_waiting) {
                int64_t index = 0;
                if (seeked && !index_of(*unshown.begin(), index))
                    unshown.erase(unshown.begin());
                else
                    frame_waiting = true;
            }
            if (!frame_waiting && shown != AV_NOPTS_VALUE)
                unshown.erase(unshown.begin(), unshown.upper_bound(shown));
            rc = frame_waiting ? missing_done(out, error) : frame_done(out, error);
            if (rc == 1 || rc == -1 || rc == 3)
                return rc;
            continue;
        }
        // The decoder is done: the frames it passed over after the last one it gave.
        if ((rc == AVERROR_EOF || draining) && refused && !unshown.empty()) {
            rc = missing_done(out, error);
            if (rc == 1 || rc == -1 || rc == 3)
                return rc;
            continue;
        }
        // After a seek to a keyframe that needs frames before it (an open GOP), a decoder may
        // give nothing: from the first frame, then.
        if ((rc == AVERROR_EOF || draining) && from_seek && !emitted_any) {
            if (!restart_from_beginning()) {
                error = path + ": cannot go back to the first frame";
                return -1;
            }
            continue;
        }
        if (rc == AVERROR_EOF) {
            finished = true;
            release_before(AV_NOPTS_VALUE, emitted_any);
            cut = cut_short();
            break;
        }
        // Leading pictures after a seek may lack their references; they precede the range.
        if (rc != AVERROR(EAGAIN) && !tolerant)
            return damaged_at(rc, error);
        if (draining) {
            finished = true;
            cut = cut_short();
            break;
        }
        if (feed_decoder(error) < 0)
            return -1;
    }
    return 0;
}

// The next packet: the video's to the decoder, another stream's passed on, and the end of the
// file told to the decoder. 0, or -1 + error.
int VideoReader::Impl::feed_decoder(std::string &error) {
    int rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) {
        if (opt.raw.given() && packets_read == 0) {
            error = path + ": no frames: the input is empty";
            return -1;
        }
        draining = true;
        avcodec_send_packet(decoder.get(), nullptr);
        return 0;
    }
    if (rc < 0) {
        error = path + ": cannot read the file: " + ffmpeg_reason(rc);
        return -1;
    }
    packets_read++;
    // The demuxer gives what is left at the end as a frame of its own.
    if (opt.raw.given() && size_t(packet->size) != raw_frame_bytes) {
        const int got = packet->size;
        av_packet_unref(packet.get());
        error = short_last_frame(got);
        return -1;
    }
    if (packet->stream_index == stream && packet->pos >= 0)
        packet_end = packet->pos + packet->size;
    if (packet->stream_index == stream && (packet->flags & AV_PKT_FLAG_CORRUPT)) {
        // Where the file is cut, the demuxer gives what it could read of the last packet: no
        // frame to decode, and the end tells of it.
        if (!incomplete)
            incomplete = true, incomplete_pts = packet->pts;
        av_packet_unref(packet.get());
        return 0;
    }
    if (packet->stream_index == stream)
        packets_until = packet_until(packets_until, packet.get());
    if (packet->stream_index != stream) {
        rc = pass_on(packet.get(), error);
        av_packet_unref(packet.get());
        return rc;
    }
    sent_pts = packet->pts;
    const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    rc = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc >= 0 && shown != AV_NOPTS_VALUE)
        unshown.insert(shown);
    // After a seek, until the range's first frame, pictures may lack their references.
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF && shown != AV_NOPTS_VALUE &&
        !(tolerant && shown != seek_target)) {
        // The packet's frame cannot be decoded; the packets after it can. What the decoder
        // logged of it is no damage of the frames after.
        unshown.insert(shown);
        refused = true;
        errors_seen = decode_errors;
        return 0;
    }
    if (rc < 0 && rc != AVERROR(EAGAIN) && !tolerant)
        return damaged_at(rc, error);
    return 0;
}

// The time stamp and index of the decoded frame in `frame`, which until the first frame after a
// seek come from its time: 1, 0 when it is later than the range's start and the seek goes
// further back, or -1 + error.
int VideoReader::Impl::place_after_seek(int64_t &pts, int64_t &index, std::string &error) {
    pts = frame->best_effort_timestamp;
    const int64_t step = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), time_base) : 1;
    if (pts == AV_NOPTS_VALUE)
        pts = last_pts != AV_NOPTS_VALUE ? last_pts + std::max<int64_t>(step, 1)
                                         : start_pts + next_index * step;
    index = next_index;
    if (!seeked)
        return 1;
    const bool late = pts > seek_target;
    if (!late && index_of(pts, index)) {
        seeked = false;
        return 1;
    }
    av_frame_unref(frame.get());
    if (!late) {
        // A frame the packets did not tell of: counted from the first frame instead.
        if (!restart_from_beginning()) {
            error = path + ": cannot go back to the first frame";
            return -1;
        }
        return 0;
    }
    const int64_t second = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 1}, time_base));
    if (!seek_before(seek_back > 0 ? seek_back * 2 : second)) {
        error = path + ": cannot go back to the first frame";
        return -1;
    }
    return 0;
}

// The first frame that the decoder passed over, placed in the range as a decoded frame is, and
// given without its picture: frame_done()'s results.
int VideoReader::Impl::missing_done(DecodedFrame &out, std::string &error) {
    const int64_t pts = *unshown.begin();
    unshown.erase(unshown.begin());
    int64_t index = next_index;
    if (seeked && !index_of(pts, index))
        index = frame_at(pts, next_index);
    seeked = false;
    next_index = index + 1;
    last_pts = pts;
    end_index = index, end_pts = pts;
    bool before = false, after = false;
    place(pts, index, before, after);
    if (before)
        return 0;
    if (after) {
        if (frame_waiting)
            av_frame_unref(frame.get());
        frame_waiting = false;
        release_before(pts, true);
        drop_held();
        finished = true;
        return 2;
    }
    return damaged_frame(out, index, pts, error);
}

// The frame at `index` and `pts` given damaged, without a picture: 3.
int VideoReader::Impl::damaged_frame(DecodedFrame &out, int64_t index, int64_t pts,
                                     std::string &error) {
    if (!emitted_any)
        range_first_pts = pts;
    emitted_any = true;
    tolerant = false;
    release_before(pts, true);
    hand_over(out, nullptr, index, pts, double(pts) * av_q2d(time_base));
    error = path + ": damaged video data at frame " + std::to_string(index);
    return 3;
}

// The decoded frame in `frame`: placed in the range, and moved to `out` to be converted. 1 a
// frame given, 0 one dropped before the range, 2 the range is over, 3 a damaged frame given
// without its picture, -1 an error.
int VideoReader::Impl::frame_done(DecodedFrame &out, std::string &error) {
    int64_t pts = 0, index = 0;
    const int placed = place_after_seek(pts, index, error);
    if (placed != 1)
        return placed;
    next_index = index + 1;
    last_pts = pts;
    end_index = index, end_pts = pts;

    bool before = false, after = false;
    place(pts, index, before, after);
    if (before) {
        errors_seen = decode_errors;
        av_frame_unref(frame.get());
        return 0;
    }
    if (after) {
        av_frame_unref(frame.get());
        release_before(pts, true);
        drop_held();
        finished = true;
        return 2;
    }
    if (damaged(frame.get(), decode_errors, errors_seen)) {
        errors_seen = decode_errors;
        av_frame_unref(frame.get());
        return damaged_frame(out, index, pts, error);
    }
    if (const std::string wrong = size_error(index, frame.get()); !wrong.empty()) {
        error = wrong;
        av_frame_unref(frame.get());
        return -1;
    }
    if (!emitted_any) {
        range_first_pts = pts;
        end_range_after(pts);
    }
    emitted_any = true;
    tolerant = false;
    release_before(pts, true);
    FramePtr picture(av_frame_alloc());
    if (picture == nullptr) {
        av_frame_unref(frame.get());
        error = path + ": not enough memory";
        return -1;
    }
    av_frame_move_ref(picture.get(), frame.get());
    hand_over(out, std::move(picture), index, pts, double(pts) * av_q2d(time_base));
    return 1;
}

} // namespace vesk::host
