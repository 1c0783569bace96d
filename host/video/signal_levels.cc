// The R 103 levels of a decoded frame. Any component layout FFmpeg decodes to is read through
// its own line reader, so planar, semi-planar and packed formats of any depth measure alike.
#include "host/video/signal_levels.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace vesk::host {

namespace {

struct LumaWeights {
    double kr, kb;
};

// The matrix's luma weights; the BT.601 ones for the matrices swscale applies as BT.601.
LumaWeights weights_of(AVColorSpace matrix) {
    switch (matrix) {
    case AVCOL_SPC_BT709: return {0.2126, 0.0722};
    case AVCOL_SPC_SMPTE240M: return {0.212, 0.087};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return {0.2627, 0.0593};
    case AVCOL_SPC_FCC: return {0.30, 0.11};
    default: return {0.299, 0.114};
    }
}

} // namespace

const char *unmeasured_frames(int pixel_format) {
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(pixel_format));
    if (desc == nullptr)
        return "frames of an unknown pixel format";
    if ((desc->flags & AV_PIX_FMT_FLAG_RGB) || (desc->flags & AV_PIX_FMT_FLAG_PAL))
        return "RGB frames";
    if (desc->nb_components < 3)
        return "grey frames";
    if (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM)
        return "frames of packed bits";
    return nullptr;
}

bool measure_levels(const AVFrame &frame, const StreamColour &colour, LevelCounts &out) {
    if (unmeasured_frames(frame.format) != nullptr || frame.width <= 0 || frame.height <= 0)
        return false;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(frame.format));
    const int bits = desc->comp[0].depth;
    const double step = double(1 << (bits - 8)); // of an 8-bit code, at this depth
    double black, white, mid, chroma_span;
    if (colour.full_range) {
        black = 0;
        white = double((1 << bits) - 1);
        mid = double(1 << (bits - 1));
        chroma_span = white;
    } else {
        black = 16 * step;
        white = 235 * step;
        mid = 128 * step;
        chroma_span = 224 * step;
    }
    const LumaWeights w = weights_of(colour.matrix);
    const double kg = 1 - w.kr - w.kb;
    const int width = frame.width, chroma_width = AV_CEIL_RSHIFT(width, desc->log2_chroma_w);
    std::vector<uint16_t> y(static_cast<size_t>(width)), cb(static_cast<size_t>(chroma_width)),
        cr(static_cast<size_t>(chroma_width));
    const uint8_t *data[4] = {frame.data[0], frame.data[1], frame.data[2], frame.data[3]};
    const int linesize[4] = {frame.linesize[0], frame.linesize[1], frame.linesize[2],
                             frame.linesize[3]};

    LevelCounts m;
    m.rgb_low = m.luma_low = 1e9;
    m.rgb_high = m.luma_high = -1e9;
    for (int row = 0; row < frame.height; ++row) {
        const int crow = row >> desc->log2_chroma_h;
        av_read_image_line2(y.data(), data, linesize, desc, 0, row, 0, width, 0, 2);
        av_read_image_line2(cb.data(), data, linesize, desc, 0, crow, 1, chroma_width, 0, 2);
        av_read_image_line2(cr.data(), data, linesize, desc, 0, crow, 2, chroma_width, 0, 2);
        for (int x = 0; x < width; ++x) {
            const int cx = x >> desc->log2_chroma_w;
            const double luma = (y[size_t(x)] - black) / (white - black);
            const double pb = (cb[size_t(cx)] - mid) / chroma_span;
            const double pr = (cr[size_t(cx)] - mid) / chroma_span;
            const double r = luma + 2 * (1 - w.kr) * pr;
            const double b = luma + 2 * (1 - w.kb) * pb;
            const double g = (luma - w.kr * r - w.kb * b) / kg;
            const double lo = 100 * std::min({r, g, b}), hi = 100 * std::max({r, g, b});
            m.rgb_low = std::min(m.rgb_low, lo);
            m.rgb_high = std::max(m.rgb_high, hi);
            m.luma_low = std::min(m.luma_low, 100 * luma);
            m.luma_high = std::max(m.luma_high, 100 * luma);
            m.rgb_out += lo < RGB_GAMUT_LOW || hi > RGB_GAMUT_HIGH;
            m.luma_out += 100 * luma < LUMA_RANGE_LOW || 100 * luma > LUMA_RANGE_HIGH;
        }
    }
    m.pixels = uint64_t(width) * uint64_t(frame.height);
    out = m;
    return true;
}

} // namespace vesk::host
