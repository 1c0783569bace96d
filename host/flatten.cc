// Flattening a layer stack as an image editor shows it: normal mode, layer opacity and pixel
// alpha, bottom to top, one row at a time.
#include "host/flatten.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vesk::host {

namespace {

uint8_t to_byte(double v) {
    return static_cast<uint8_t>(std::min(v + 0.5, 255.0));
}

// How many of the n RGBA pixels at src, from the first, are fully transparent, counted eight
// at a time (a mask layer is mostly transparent, and this is its common case): a multiple of 8.
uint32_t transparent_pixels(const uint8_t *src, uint32_t n) {
    // The alpha bytes of two pixels in a 64-bit word, whatever the byte order.
    constexpr uint64_t ALPHAS =
        std::endian::native == std::endian::little ? 0xff000000ff000000 : 0x000000ff000000ff;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w[4];
        std::memcpy(w, src + size_t(i) * 4, sizeof w);
        if (((w[0] | w[1] | w[2] | w[3]) & ALPHAS) != 0)
            break;
    }
    return i;
}

// Composites one row of a layer (src_channels 3 or 4, straight alpha) over the row below
// (dst_channels 3, opaque, or 4) in normal mode; opacity is the layer's, 0..1.
void composite_row(uint8_t *dst, uint32_t dst_channels, const uint8_t *src, uint32_t src_channels,
                   uint32_t width, double opacity) {
    for (uint32_t x = 0; x < width; x++, dst += dst_channels, src += src_channels) {
        if (src_channels == 4 && (x & 7) == 0) {
            uint32_t skip = transparent_pixels(src, width - x);
            if (skip > 0) { // nothing to composite: the row below shows through
                x += skip - 1;
                dst += size_t(skip - 1) * dst_channels;
                src += size_t(skip - 1) * src_channels;
                continue;
            }
        }
        const unsigned alpha = src_channels == 4 ? src[3] : 255;
        if (alpha == 0)
            continue;
        if (alpha == 255 && opacity == 1.0) {
            std::memcpy(dst, src, 3);
            if (dst_channels == 4)
                dst[3] = 255;
            continue;
        }
        const double a = alpha / 255.0 * opacity;
        if (dst_channels == 3) {
            for (int c = 0; c < 3; c++)
                dst[c] = to_byte(dst[c] + (src[c] - dst[c]) * a);
            continue;
        }
        const double below = dst[3] / 255.0 * (1.0 - a);
        const double out_alpha = a + below;
        for (int c = 0; c < 3; c++)
            dst[c] = to_byte((src[c] * a + dst[c] * below) / out_alpha);
        dst[3] = to_byte(out_alpha * 255.0);
    }
}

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
                      layer.channels, width, opacity);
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
