// What the PNG loader offers beyond image_files.h: the choice of decoder, so that tests, the
// fuzz target and the benchmarks can hold the fast path against libpng on the same file.
#ifndef VESK_HOST_PNG_LOAD_H
#define VESK_HOST_PNG_LOAD_H

#include "host/image/image_files.h"

namespace vesk::host {

enum class PngDecoder {
    Fastest, // the fast path where it takes the file, else libpng: what load_png uses
    Libpng,  // libpng alone
};

// load_png_into, by the decoder given: the same checks, messages, pixels and extras either way.
bool load_png_with(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, std::vector<std::string> &warnings, std::string &error,
                   PngDecoder decoder);
bool load_png_with(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, ImageExtras &extras, std::vector<std::string> &warnings,
                   std::string &error, PngDecoder decoder);

} // namespace vesk::host

#endif
