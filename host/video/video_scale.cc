// Frames over the caller's pixels, and scalers set up by their options.
#include "host/video/video_scale.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace vesk::host {

namespace {

// Given to av_buffer_create() in place of null, for which FFmpeg would free the caller's pixels
// itself.
void keep_buffer(void *, uint8_t *) {}

} // namespace

AVPixelFormat rgb_format(uint32_t channels) {
    return channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
}

// A format without a descriptor is not RGB; planar RGB counts too, not just the two formats of
// rgb_format().
bool is_rgb(AVPixelFormat format) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

FramePtr rgb_frame_over(BufferPtr buffer, uint32_t width, uint32_t height, uint32_t channels) {
    // A null buffer skips the allocation, so one check covers both failures; if only the frame
    // fails, `buffer` frees its reference on return.
    FramePtr frame(buffer != nullptr ? av_frame_alloc() : nullptr);
    if (frame == nullptr)
        return nullptr;
    // From here the frame owns the reference and drops it when freed.
    frame->buf[0] = buffer.release();
    frame->data[0] = frame->buf[0]->data;
    // Rows are packed: 1920 pixels of 3 channels take 5760 bytes.
    frame->linesize[0] = int(width * channels);
    frame->width = int(width);
    frame->height = int(height);
    frame->format = rgb_format(channels);
    return frame;
}

FramePtr lend_pixels(uint8_t *pixels, uint32_t width, uint32_t height, uint32_t channels,
                     bool read_only) {
    // Widened before multiplying: 40000 x 40000 x 3 is 4.8 billion, past 32 bits.
    const size_t bytes = size_t(width) * height * channels;
    // The read-only flag makes FFmpeg's writability checks fail, so code that asks for a writable
    // frame gets a copy.
    BufferPtr lent(av_buffer_create(pixels, bytes, keep_buffer, nullptr,
                                    read_only ? AV_BUFFER_FLAG_READONLY : 0));
    return rgb_frame_over(std::move(lent), width, height, channels);
}

int make_scaler(ScalerPtr &out, uint32_t width, uint32_t height, AVPixelFormat from,
                AVPixelFormat to, int flags, unsigned threads) {
    out.reset(sws_alloc_context());
    SwsContext *sws = out.get();
    if (sws == nullptr)
        return AVERROR(ENOMEM);
    av_opt_set_int(sws, "srcw", width, 0);
    av_opt_set_int(sws, "srch", height, 0);
    av_opt_set_int(sws, "src_format", from, 0);
    av_opt_set_int(sws, "dstw", width, 0);
    av_opt_set_int(sws, "dsth", height, 0);
    av_opt_set_int(sws, "dst_format", to, 0);
    av_opt_set_int(sws, "sws_flags", flags, 0);
    av_opt_set_int(sws, "threads", threads, 0);
    // The options must be set by now, as this builds the scaler from them.
    const int rc = sws_init_context(sws, nullptr, nullptr);
    if (rc < 0)
        out.reset();
    return rc;
}

} // namespace vesk::host
