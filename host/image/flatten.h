// The row-at-a-time form of flatten(), for writers that composite each row as they encode it
// instead of holding the flattened image. Plans and rows point into the caller's layers.
#ifndef VESK_HOST_FLATTEN_H
#define VESK_HOST_FLATTEN_H

#include <cstdint>
#include <vector>

#include "host/image/image_files.h"

namespace vesk::host {

// The layers that flattening composites, bottom first, and the layout of the result.
struct FlattenPlan {
    std::vector<const OutputLayer *> bottom_up;
    uint32_t channels = 4;
    bool starts_with_bottom = false; // the result starts as the bottom layer's bytes
};

FlattenPlan plan_flatten(const std::vector<OutputLayer> &top_first, uint32_t width,
                         uint32_t height);

// Row y of the flattened image, composited into row (width * plan.channels bytes).
void flatten_row(const FlattenPlan &plan, uint32_t width, uint32_t y, uint8_t *row);

// One row of a layer (src_channels 3 or 4, straight alpha) composited over the row below
// (dst_channels 3, opaque, or 4) in the layer's mode, at the layer's opacity 0..1. composite_row
// skips and copies what it can; composite_row_plain takes every pixel alone, the reference that
// composite_row gives the bytes of.
void composite_row(uint8_t *dst, uint32_t dst_channels, const uint8_t *src, uint32_t src_channels,
                   uint32_t width, double opacity, LayerMode mode = LayerMode::Normal);
void composite_row_plain(uint8_t *dst, uint32_t dst_channels, const uint8_t *src,
                         uint32_t src_channels, uint32_t width, double opacity,
                         LayerMode mode = LayerMode::Normal);

// Rows of a flattened layer stack for a writer that asks for them one at a time:
// flattened_row(&rows, y, scratch) composites row y into scratch and returns it.
struct FlattenedRows {
    const FlattenPlan *plan;
    uint32_t width;
};
const uint8_t *flattened_row(const void *context, uint32_t y, uint8_t *scratch);

// A layer's opacity, 0..100 as the editor holds it, as a factor 0..1; NaN counts as 0.
double opacity_factor(double opacity);

} // namespace vesk::host

#endif
