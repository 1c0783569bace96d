// FFmpeg's objects, owned: each handle frees its object as FFmpeg says it is freed when it goes,
// moves and never copies, and a null one holds nothing. Frames use FreeFrame of video_files.h.
#ifndef VESK_HOST_VIDEO_FFMPEG_OWNED_H
#define VESK_HOST_VIDEO_FFMPEG_OWNED_H

#include <memory>

#include "host/video/video_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace vesk::host {

using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;

struct FreePacket {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, FreePacket>;

struct FreeBuffer {
    void operator()(AVBufferRef *b) const { av_buffer_unref(&b); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, FreeBuffer>;

struct FreeCodec {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, FreeCodec>;

// A container being read, closed with what its demuxer holds; not its custom I/O.
struct CloseInput {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
using InputPtr = std::unique_ptr<AVFormatContext, CloseInput>;

// A container being written, with its streams and chapters; not its custom I/O.
struct FreeOutput {
    void operator()(AVFormatContext *f) const { avformat_free_context(f); }
};
using OutputPtr = std::unique_ptr<AVFormatContext, FreeOutput>;

struct FreeScaler {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
using ScalerPtr = std::unique_ptr<SwsContext, FreeScaler>;

// Custom I/O with its buffer (the one it was made with, or one FFmpeg put in its place). It
// must outlive the container that reads or writes through it.
struct FreeIo {
    void operator()(AVIOContext *io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using IoPtr = std::unique_ptr<AVIOContext, FreeIo>;

// Custom I/O through the callbacks, over `opaque`, in steps of 64 KiB; null when out of memory.
inline IoPtr make_io(void *opaque, bool writing, int (*read)(void *, uint8_t *, int),
                     int (*write)(void *, uint8_t *, int), int64_t (*seek)(void *, int64_t, int)) {
    constexpr int STEP = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(STEP));
    AVIOContext *io = buffer != nullptr ? avio_alloc_context(buffer, STEP, writing ? 1 : 0, opaque,
                                                             read, write, seek)
                                        : nullptr;
    if (io == nullptr)
        av_free(buffer);
    return IoPtr(io);
}

} // namespace vesk::host

#endif
