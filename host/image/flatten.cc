// Flattening a layer stack as an image editor shows it: normal mode, layer opacity and pixel
// alpha, bottom to top, one row at a time; and mask layers that replace the colours they fix.
#include "host/image/flatten.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vesk::host {

namespace {

uint8_t to_byte(double v) {
    return static_cast<uint8_t>(std::min(v + 0.5, 255.0));
}

// The alpha bytes of two RGBA pixels in a 64-bit word, whatever the byte order.
constexpr uint64_t ALPHAS =
    std::endian::native == std::endian::little ? 0xff000000ff000000 : 0x000000ff000000ff;

// One pixel of a layer (src_channels 3 or 4, straight alpha) over the pixel below (dst_channels
// 3, opaque, or 4) in the layer's mode; opacity is the layer's, 0..1.
inline void composite_pixel(uint8_t *dst, uint32_t dst_channels, const uint8_t *src,
                            uint32_t src_channels, double opacity, LayerMode mode) {
    const unsigned alpha = src_channels == 4 ? src[3] : 255;
    if (alpha == 0)
        return;
    if (mode == LayerMode::Replace) { // the colour only, whatever the alphas
        if (opacity == 1.0) {
            std::memcpy(dst, src, 3);
            return;
        }
        for (int c = 0; c < 3; c++)
            dst[c] = to_byte(dst[c] + (src[c] - dst[c]) * opacity);
        return;
    }
    if (alpha == 255 && opacity == 1.0) {
        std::memcpy(dst, src, 3);
        if (dst_channels == 4)
            dst[3] = 255;
        return;
    }
    const double a = alpha / 255.0 * opacity;
    if (dst_channels == 3) {
        for (int c = 0; c < 3; c++)
            dst[c] = to_byte(dst[c] + (src[c] - dst[c]) * a);
        return;
    }
    const double below = dst[3] / 255.0 * (1.0 - a);
    const double out_alpha = a + below;
    for (int c = 0; c < 3; c++)
        dst[c] = to_byte((src[c] * a + dst[c] * below) / out_alpha);
    dst[3] = to_byte(out_alpha * 255.0);
}

// n opaque pixels of a layer at full opacity: what compositing gives is their colour, and alpha
// 255 where the row has it, or in Replace mode the row's alpha as it was.
void copy_opaque(uint8_t *dst, uint32_t dst_channels, const uint8_t *src, uint32_t src_channels,
                 uint32_t n, LayerMode mode) {
    if (n == 0)
        return;
    if (mode == LayerMode::Replace && dst_channels == 4) {
        for (uint32_t i = 0; i < n; i++, dst += 4, src += src_channels)
            std::memcpy(dst, src, 3);
        return;
    }
    if (dst_channels == src_channels) {
        std::memcpy(dst, src, size_t(n) * src_channels);
        return;
    }
    if (src_channels == 3) {
        for (uint32_t i = 0; i < n; i++, dst += 4, src += 3) {
            std::memcpy(dst, src, 3);
            dst[3] = 255;
        }
        return;
    }
    // Four bytes a store: the fourth lands on the next pixel, which its own store then covers.
    for (uint32_t i = 0; i + 1 < n; i++, dst += 3, src += 4)
        std::memcpy(dst, src, 4);
    std::memcpy(dst, src, 3);
}

enum class Alphas { Clear, Opaque, Mixed };

// The alphas of 8 RGBA pixels.
Alphas block_alphas(const uint8_t *src) {
    uint64_t w[4];
    std::memcpy(w, src, sizeof w);
    const uint64_t any = (w[0] | w[1] | w[2] | w[3]) & ALPHAS;
    const uint64_t all = w[0] & w[1] & w[2] & w[3] & ALPHAS;
    return any == 0 ? Alphas::Clear : all == ALPHAS ? Alphas::Opaque : Alphas::Mixed;
}

} // namespace

void composite_row_plain(uint8_t *dst, uint32_t dst_channels, const uint8_t *src,
                         uint32_t src_channels, uint32_t width, double opacity, LayerMode mode) {
    for (uint32_t x = 0; x < width; x++, dst += dst_channels, src += src_channels)
        composite_pixel(dst, dst_channels, src, src_channels, opacity, mode);
}

// A mask layer is transparent, or opaque, in long stretches: those, eight pixels at a time, are
// skipped or copied whole, and only the pixels between them are composited one by one.
void composite_row(uint8_t *dst, uint32_t dst_channels, const uint8_t *src, uint32_t src_channels,
                   uint32_t width, double opacity, LayerMode mode) {
    if (opacity != 1.0) {
        composite_row_plain(dst, dst_channels, src, src_channels, width, opacity, mode);
        return;
    }
    if (src_channels == 3) {
        copy_opaque(dst, dst_channels, src, src_channels, width, mode);
        return;
    }
    uint32_t x = 0, opaque_from = 0;
    bool in_opaque = false;
    for (; x + 8 <= width; x += 8) {
        const Alphas block = block_alphas(src + size_t(x) * 4);
        if (block == Alphas::Opaque) {
            if (!in_opaque)
                opaque_from = x;
            in_opaque = true;
            continue;
        }
        if (in_opaque)
            copy_opaque(dst + size_t(opaque_from) * dst_channels, dst_channels,
                        src + size_t(opaque_from) * 4, 4, x - opaque_from, mode);
        in_opaque = false;
        if (block == Alphas::Mixed)
            composite_row_plain(dst + size_t(x) * dst_channels, dst_channels, src + size_t(x) * 4,
                                4, 8, 1.0, mode);
    }
    if (in_opaque)
        copy_opaque(dst + size_t(opaque_from) * dst_channels, dst_channels,
                    src + size_t(opaque_from) * 4, 4, x - opaque_from, mode);
    composite_row_plain(dst + size_t(x) * dst_channels, dst_channels, src + size_t(x) * 4, 4,
                        width - x, 1.0, mode);
}

namespace {

bool layer_fits(const OutputLayer &layer, uint32_t width, uint32_t height) {
    const RasterView &r = layer.raster;
    return r.pixels != nullptr && r.width == width && r.height == height &&
           (r.channels == 3 || r.channels == 4) && r.size == size_t(width) * height * r.channels;
}

} // namespace

double opacity_factor(double opacity) {
    if (!(opacity > 0)) // also NaN
        return 0;
    return opacity >= 100 ? 1.0 : opacity / 100;
}

FlattenPlan plan_flatten(const std::vector<OutputLayer> &top_first, uint32_t width,
                         uint32_t height) {
    FlattenPlan plan;
    for (auto it = top_first.rbegin(); it != top_first.rend(); ++it)
        if (it->visible && layer_fits(*it, width, height))
            plan.bottom_up.push_back(&*it);
    // A bottom layer at full opacity composited over nothing gives its own bytes, so start from
    // them: that keeps the colour under its fully transparent pixels, which compositing would
    // turn to zero.
    if (!plan.bottom_up.empty() && opacity_factor(plan.bottom_up[0]->opacity) == 1.0) {
        plan.channels = plan.bottom_up[0]->raster.channels;
        plan.starts_with_bottom = true;
    }
    return plan;
}

void flatten_row(const FlattenPlan &plan, uint32_t width, uint32_t y, uint8_t *row) {
    const size_t row_bytes = size_t(width) * plan.channels;
    size_t first = 0;
    if (plan.starts_with_bottom) {
        std::memcpy(row, plan.bottom_up[0]->raster.pixels + y * row_bytes, row_bytes);
        first = 1;
    } else {
        std::memset(row, 0, row_bytes);
    }
    for (size_t i = first; i < plan.bottom_up.size(); i++) {
        const RasterView &layer = plan.bottom_up[i]->raster;
        const double opacity = opacity_factor(plan.bottom_up[i]->opacity);
        if (opacity == 0)
            continue;
        composite_row(row, plan.channels, layer.pixels + size_t(y) * width * layer.channels,
                      layer.channels, width, opacity, plan.bottom_up[i]->mode);
    }
}

const uint8_t *flattened_row(const void *context, uint32_t y, uint8_t *scratch) {
    const auto *rows = static_cast<const FlattenedRows *>(context);
    flatten_row(*rows->plan, rows->width, y, scratch);
    return scratch;
}

Raster flatten(const std::vector<OutputLayer> &top_first, uint32_t width, uint32_t height) {
    const FlattenPlan plan = plan_flatten(top_first, width, height);
    Raster out;
    size_t bytes = 0;
    if (!raster_bytes(width, height, plan.channels, bytes))
        return Raster{};
    out.width = width;
    out.height = height;
    out.channels = plan.channels;
    out.pixels.resize(bytes);
    const size_t row_bytes = size_t(width) * plan.channels;
    for (uint32_t y = 0; y < height; y++)
        flatten_row(plan, width, y, out.pixels.data() + y * row_bytes);
    return out;
}

} // namespace vesk::host
