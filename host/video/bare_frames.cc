// Bare frames, of a size, pixel format and rate given on the command line: through the rawvideo
// demuxer, and when their layout is the one given, read straight into the caller's memory.
#include "host/base/file_util.h"
#include "host/video/reader_state.h"
#include "host/video/video_scale.h"

#include <algorithm>
#include <unistd.h>

extern "C" {
#include <libavutil/parseutils.h>
}

namespace vesk::host {

// The rawvideo demuxer's options for bare frames; "-" reads standard input.
bool VideoReader::Impl::raw_input(AVDictionary *&args, const char *&url, std::string &error) {
    const RawVideo &raw = opt.raw;
    AVRational parsed;
    if (av_parse_video_rate(&parsed, raw.rate.c_str()) < 0 || parsed.num <= 0)
        return fail("'" + raw.rate + "' is not a frame rate", error);
    if (from_stdin) {
        if (::isatty(STDIN_FILENO) == 1)
            return fail("is a terminal; pipe bare frames into it", error);
        url = "pipe:0";
        av_dict_set(&args, "protocol_whitelist", "pipe", 0);
        widen_pipe(STDIN_FILENO);
    }
    const std::string size = std::to_string(raw.width) + "x" + std::to_string(raw.height);
    av_dict_set(&args, "video_size", size.c_str(), 0);
    av_dict_set(&args, "pixel_format", raw.pixel_format(), 0);
    av_dict_set(&args, "framerate", raw.rate.c_str(), 0);
    return true;
}

// Bare frames given as they are read: rgb24 as RGB, rgba as kept RGBA.
bool VideoReader::Impl::bare_as_given() const {
    return opt.raw.given() && channels == (opt.raw.rgba ? 4u : 3u);
}

std::string VideoReader::Impl::short_last_frame(int64_t got) const {
    return path + ": last frame is " + std::to_string(got) + " bytes, a " +
           std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
           opt.raw.pixel_format() + " frame is " + std::to_string(raw_frame_bytes);
}

namespace {

// Up to size bytes into buf, as many as there are: the count, or an FFmpeg error code.
int64_t read_fully(AVIOContext *pb, uint8_t *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        const int n = avio_read(pb, buf + done, int(std::min<size_t>(size - done, 1 << 30)));
        if (n == AVERROR_EOF || n == 0)
            break;
        if (n < 0)
            return n;
        done += size_t(n);
    }
    return int64_t(done);
}

} // namespace

// Read straight into the caller's memory, with no packet, decoder or conversion between, which
// would each copy the frame. A frame's place in the stream is its index, as the rawvideo
// demuxer counts.
int VideoReader::Impl::next_raw(const PixelStorage &storage, VideoFrame &out, std::string &error) {
    while (!finished) {
        const int64_t index = avio_tell(format->pb) / int64_t(raw_frame_bytes);
        const int64_t pts =
            start_pts + (rate.num > 0 ? av_rescale_q(index, av_inv_q(rate), time_base) : index);
        bool before = false, after = false;
        place(pts, index, before, after);
        if (after) {
            finished = true;
            break;
        }
        uint8_t *into = nullptr;
        if (before) {
            skipped.resize(raw_frame_bytes);
            into = skipped.data();
        } else if ((into = storage(info.width, info.height, channels)) == nullptr) {
            error = path + ": not enough memory for frame " + std::to_string(index);
            return -1;
        }
        const int64_t got = read_fully(format->pb, into, raw_frame_bytes);
        if (got < 0) {
            error = path + ": cannot read the file: " + ffmpeg_reason(int(got));
            return -1;
        }
        if (got == 0) {
            if (packets_read == 0) {
                error = path + ": no frames: the input is empty";
                return -1;
            }
            finished = true;
            break;
        }
        packets_read++;
        if (size_t(got) != raw_frame_bytes) {
            error = short_last_frame(got);
            return -1;
        }
        if (before)
            continue;
        skipped = {};
        emitted_any = true;
        out.index = index;
        out.pts = pts;
        out.time = double(pts) * av_q2d(time_base);
        out.duration = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), time_base) : 0;
        out.pixels = RasterView(info.width, info.height, channels, into, raw_frame_bytes);
        return 1;
    }
    return 0;
}

// A bare frame as next_raw() reads it, into memory of its own for the frame to hold.
int VideoReader::Impl::next_bare(DecodedFrame &out, std::string &error) {
    BufferPtr buffer;
    VideoFrame read;
    const int rc = next_raw(
        [&](uint32_t, uint32_t, uint32_t) -> uint8_t * {
            buffer.reset(av_buffer_alloc(raw_frame_bytes));
            return buffer != nullptr ? buffer->data : nullptr;
        },
        read, error);
    out.picture_.reset();
    if (rc != 1)
        return rc;
    out.picture_ = rgb_frame_over(std::move(buffer), info.width, info.height, channels);
    if (out.picture_ == nullptr) {
        error = path + ": not enough memory";
        return -1;
    }
    out.bare_ = true;
    out.index = read.index;
    out.pts = read.pts;
    out.time = read.time;
    out.duration = read.duration;
    return 1;
}

} // namespace vesk::host
