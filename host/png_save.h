// PNG encoding for writers of other formats that hold PNGs (an OpenRaster archive holds one per
// layer), encoded as save_png encodes them.
#ifndef VESK_HOST_PNG_SAVE_H
#define VESK_HOST_PNG_SAVE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/image_files.h"

namespace vesk::host {

// Why a raster cannot be written as a PNG, or "" when it can.
std::string raster_problem(const RasterView &r);

// Encodes `image`, which raster_problem accepts, appending the PNG's bytes to `memory`; false
// and a reason on failure.
bool encode_png_in_memory(const RasterView &image, std::vector<uint8_t> &memory,
                          std::string &reason);

} // namespace vesk::host

#endif
