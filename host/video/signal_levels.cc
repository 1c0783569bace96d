// The R 103 levels of a decoded frame. Any component layout FFmpeg decodes to is read through
// its own line reader, so planar, semi-planar and packed formats of any depth measure alike;
// the common planar ones are read straight from their planes, as the line reader would give
// them, since reading costs more than the arithmetic.
#include "host/video/signal_levels.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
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

namespace {

// What a frame's rows need to be measured, worked out once per frame.
struct Measure {
    const AVFrame &frame;
    const AVPixFmtDescriptor *desc;
    bool direct;              // each component on its own plane, one native sample a step
    int bytes;                // a sample's, when direct
    std::vector<double> luma; // each luma code's Y', a fraction of the nominal range
    std::vector<uint8_t> out; // whether that code is outside the luma range
    double mid, chroma_span, kr, kb, kg, cr_to_r, cb_to_b;
};

// The lowest and highest codes and colour met, and the counts, over some of the rows.
struct Band {
    uint64_t rgb_out = 0, luma_out = 0;
    unsigned luma_min = UINT32_MAX, luma_max = 0;
    double rgb_low = 1e9, rgb_high = -1e9; // percent
};

// A component's samples of a row, as av_read_image_line2 gives them.
void read_row(const Measure &m, int comp, int row, int width, uint16_t *to) {
    if (!m.direct) {
        const uint8_t *data[4] = {m.frame.data[0], m.frame.data[1], m.frame.data[2],
                                  m.frame.data[3]};
        const int linesize[4] = {m.frame.linesize[0], m.frame.linesize[1], m.frame.linesize[2],
                                 m.frame.linesize[3]};
        av_read_image_line2(to, data, linesize, m.desc, 0, row, comp, width, 0, 2);
        return;
    }
    const AVComponentDescriptor &c = m.desc->comp[comp];
    const uint8_t *line = m.frame.data[c.plane] + ptrdiff_t(row) * m.frame.linesize[c.plane];
    if (m.bytes == 1) {
        std::copy(line, line + width, to);
        return;
    }
    std::memcpy(to, line, size_t(width) * 2);
    const uint16_t mask = uint16_t((1u << c.depth) - 1);
    for (int x = 0; x < width; ++x)
        to[x] &= mask;
}

// Kept in locals while the rows run, and each band's Band apart from the others' until the end:
// the threads would otherwise share their cache lines.
void measure_rows(const Measure &m, int first, int end, Band &into) {
    Band b;
    const int width = m.frame.width;
    const int chroma_width = AV_CEIL_RSHIFT(width, m.desc->log2_chroma_w);
    const size_t luma_n = size_t(width), chroma_n = size_t(chroma_width);
    std::vector<uint16_t> y(luma_n), cb(chroma_n), cr(chroma_n);
    // Each chroma sample's share of R' and B', as the pixels it covers add them to Y'.
    std::vector<double> to_r(chroma_n), to_b(chroma_n);
    const int cshift = m.desc->log2_chroma_w;
    for (int row = first; row < end; ++row) {
        const int crow = row >> m.desc->log2_chroma_h;
        read_row(m, 0, row, width, y.data());
        read_row(m, 1, crow, chroma_width, cb.data());
        read_row(m, 2, crow, chroma_width, cr.data());
        for (size_t cx = 0; cx < size_t(chroma_width); ++cx) {
            const double pb = (cb[cx] - m.mid) / m.chroma_span;
            const double pr = (cr[cx] - m.mid) / m.chroma_span;
            to_r[cx] = m.cr_to_r * pr;
            to_b[cx] = m.cb_to_b * pb;
        }
        for (int x = 0; x < width; ++x) {
            const size_t cx = size_t(x >> cshift);
            const unsigned code = y[size_t(x)];
            const double luma = m.luma[code];
            const double r = luma + to_r[cx];
            const double bl = luma + to_b[cx];
            const double g = (luma - m.kr * r - m.kb * bl) / m.kg;
            const double lo = 100 * std::min(std::min(r, g), bl);
            const double hi = 100 * std::max(std::max(r, g), bl);
            b.rgb_low = std::min(b.rgb_low, lo);
            b.rgb_high = std::max(b.rgb_high, hi);
            b.luma_min = std::min(b.luma_min, code);
            b.luma_max = std::max(b.luma_max, code);
            // Without a branch: noise and gradients would mispredict it.
            b.rgb_out += unsigned(lo < RGB_GAMUT_LOW) | unsigned(hi > RGB_GAMUT_HIGH);
            b.luma_out += m.out[code];
        }
    }
    into = b;
}

} // namespace

bool measure_levels(const AVFrame &frame, const StreamColour &colour, LevelCounts &out,
                    unsigned threads) {
    if (unmeasured_frames(frame.format) != nullptr || frame.width <= 0 || frame.height <= 0)
        return false;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(frame.format));
    const int bits = desc->comp[0].depth;
    const double step = double(1 << (bits - 8)); // of an 8-bit code, at this depth
    double black, white;
    const LumaWeights w = weights_of(colour.matrix);
    Measure m{
        frame,           desc,           true,          (bits + 7) / 8, {}, {}, 0, 0, w.kr, w.kb,
        1 - w.kr - w.kb, 2 * (1 - w.kr), 2 * (1 - w.kb)};
    if (colour.full_range) {
        black = 0;
        white = double((1 << bits) - 1);
        m.mid = double(1 << (bits - 1));
        m.chroma_span = white;
    } else {
        black = 16 * step;
        white = 235 * step;
        m.mid = 128 * step;
        m.chroma_span = 224 * step;
    }
    // Planar formats of 8 bits, or of up to 16 in native 16-bit words, are read as they lie.
    for (int c = 0; c < 3; ++c) {
        const AVComponentDescriptor &d = desc->comp[c];
        m.direct = m.direct && d.shift == 0 && d.offset == 0 && d.step == m.bytes &&
                   d.depth == bits && m.bytes <= 2 && !(desc->flags & AV_PIX_FMT_FLAG_BE);
        for (int o = 0; o < c; ++o)
            m.direct = m.direct && desc->comp[o].plane != d.plane;
    }
    const size_t codes = size_t(1) << bits;
    m.luma.resize(codes);
    m.out.resize(codes);
    for (size_t code = 0; code < codes; ++code) {
        const double luma = (double(code) - black) / (white - black);
        m.luma[code] = luma;
        m.out[code] = 100 * luma < LUMA_RANGE_LOW || 100 * luma > LUMA_RANGE_HIGH;
    }

    // Rows in bands, one a thread; the counts add, the extremes are the bands' extremes.
    const unsigned bands = std::clamp(threads, 1u, unsigned(std::max(frame.height / 16, 1)));
    std::vector<Band> found(bands);
    const auto rows = [&](unsigned i) {
        measure_rows(m, int(uint64_t(frame.height) * i / bands),
                     int(uint64_t(frame.height) * (i + 1) / bands), found[i]);
    };
    std::vector<std::thread> others;
    try {
        for (unsigned i = 1; i < bands; ++i)
            others.emplace_back(rows, i);
    } catch (const std::system_error &) {
        // No thread to spare: the rows left are measured here.
    }
    for (unsigned i = unsigned(others.size()) + 1; i < bands; ++i)
        rows(i);
    rows(0);
    for (std::thread &t : others)
        t.join();

    LevelCounts total;
    total.rgb_low = 1e9;
    total.rgb_high = -1e9;
    unsigned luma_min = UINT32_MAX, luma_max = 0;
    for (const Band &b : found) {
        total.rgb_out += b.rgb_out;
        total.luma_out += b.luma_out;
        total.rgb_low = std::min(total.rgb_low, b.rgb_low);
        total.rgb_high = std::max(total.rgb_high, b.rgb_high);
        luma_min = std::min(luma_min, b.luma_min);
        luma_max = std::max(luma_max, b.luma_max);
    }
    // Y' grows with its code, so the extremes are those of the lowest and highest codes.
    total.luma_low = 100 * m.luma[luma_min];
    total.luma_high = 100 * m.luma[luma_max];
    total.pixels = uint64_t(frame.width) * uint64_t(frame.height);
    out = total;
    return true;
}

} // namespace vesk::host
