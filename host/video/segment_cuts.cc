// Where a clip may be cut for decoders of their own: the codecs whose keyframes start afresh,
// and the H.264 and HEVC pictures that do.
#include "host/video/segments.h"

extern "C" {
#include <libavcodec/codec_desc.h>
}

namespace vesk::host {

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

namespace {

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

} // namespace

int nal_length_size(Codec codec, const AVCodecParameters *par) {
    const uint8_t *x = par->extradata;
    const int n = par->extradata_size;
    if (x == nullptr || n < 7 || x[0] != 1)
        return 0;
    if (codec == Codec::H264)
        return (x[4] & 3) + 1;
    return n >= 23 ? (x[21] & 3) + 1 : 0;
}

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

} // namespace vesk::host
