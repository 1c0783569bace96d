// PNG encoding for writers of other formats that hold PNGs (an OpenRaster archive holds one per
// layer), encoded as save_png encodes them.
#ifndef VESK_HOST_PNG_SAVE_H
#define VESK_HOST_PNG_SAVE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/image/flatten.h"
#include "host/image/image_files.h"
#include "host/image/parallel_deflate.h"

namespace vesk::host {

// Why a raster cannot be written as a PNG, or "" when it can.
std::string raster_problem(const RasterView &r);

// Encodes `image`, which raster_problem accepts, appending the PNG's bytes to `memory`; false
// and a reason on failure. opt.progress is called with the rows of this image alone.
bool encode_png_in_memory(const RasterView &image, std::vector<uint8_t> &memory,
                          std::string &reason);
bool encode_png_in_memory(const RasterView &image, const SaveOptions &opt,
                          std::vector<uint8_t> &memory, std::string &reason);
// 16-bit, as OutputLayer::deep says, when deep_fits(deep, ...) the image; else as above.
bool encode_png_in_memory(const RasterView &image, const DeepRaster *deep, const SaveOptions &opt,
                          std::vector<uint8_t> &memory, std::string &reason);

// Whether deep holds the samples of a width x height image of these channels.
bool deep_fits(const DeepRaster *deep, uint32_t width, uint32_t height, uint32_t channels);

// The samples a flattened image is written from at 16 bits: its bottom layer's, when the
// flattening starts from that layer's bytes; else null.
const DeepRaster *flattened_deep(const FlattenPlan &plan);

// The 16-bit samples of n / c pixels of c channels: a pixel whose 8-bit value is still that of
// its kept samples keeps them, any other is its 8-bit value times 257; an alpha sample (the last
// of 2 or 4 channels) whose 8-bit value is still its reduction is kept whatever the colour did,
// for the filter changes colours, never alpha. put(i, v) takes sample i.
// Each pixel is read before its samples are put, so eight may lie in put's own row.
template <typename Put>
void deep_samples(const uint8_t *eight, const uint16_t *deep, size_t n, uint32_t c, Put put) {
    const uint32_t colours = c == 2 || c == 4 ? c - 1 : c;
    for (size_t i = 0; i < n; i += c) {
        uint8_t pixel[4];
        std::memcpy(pixel, eight + i, c);
        bool kept = true;
        for (uint32_t k = 0; k < c; k++)
            kept = kept && pixel[k] == reduce_16_to_8(deep[i + k]);
        for (uint32_t k = 0; k < colours; k++)
            put(i + k, kept ? deep[i + k] : uint16_t(pixel[k] * 257));
        if (colours < c) {
            const uint8_t alpha = pixel[colours];
            const uint16_t a = deep[i + colours];
            put(i + colours, alpha == reduce_16_to_8(a) ? a : uint16_t(alpha * 257));
        }
    }
}

// The compression every PNG is written with (chosen by measurement: see bench/png_choices.cc).
DeflateChoice png_deflate_choice();

} // namespace vesk::host

#endif
