// The vesk command's input as the host holds it: an image of one layer named after the file.
#ifndef VESK_HOST_INPUT_IMAGE_H
#define VESK_HOST_INPUT_IMAGE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/image/image_files.h"

namespace vesk::host {

struct LoadedImage {
    int32_t image = -1, layer = -1;
    uint32_t width = 0, height = 0;
    ImageExtras extras; // what the outputs carry of the input besides its 8-bit pixels
    // With opaque, the alpha of an RGBA input that has a fully transparent pixel, a byte a
    // pixel; else empty.
    std::vector<uint8_t> alpha;
};

// Decodes the PNG, TIFF or JPEG at path (by what it holds) straight into the layer's shared
// memory: no copy of the pixels. The path "-" reads one image from standard input, which is
// first copied to a temporary file of at most STDIN_BYTES_A_PIXEL x max_pixels bytes plus
// METADATA_LIMIT, and named "standard input" in messages. With opaque, an RGBA input becomes
// an RGB layer of its colours, its alpha kept apart when some pixel is fully transparent, and
// nothing is kept for outputs. Throws a Failure of status 2
// for a file that cannot be read or an image the host refuses. Unless quiet, a bar on a
// terminal shows the reading. sized, when given, hears the image's size as soon as it is read,
// before the pixels are decoded.
LoadedImage load_input(HostCore &core, const std::string &path, uint64_t max_pixels, bool opaque,
                       bool quiet,
                       const std::function<void(uint32_t width, uint32_t height)> &sized = {});

// Generous: a 16-bit RGBA pixel is 8 bytes, and a TIFF may hold channels that are ignored.
constexpr uint64_t STDIN_BYTES_A_PIXEL = 16;

// A new, empty file in the temporary folder ($TMPDIR, else /tmp) whose name ends in suffix,
// recorded for the clean-up on a signal (untrack_temporary when it is gone); its descriptor
// (close-on-exec), or a Failure of status 2 naming what for.
int scratch_file(const std::string &suffix, std::string &path, const std::string &what);

// An RGB image of the colours of pixels (3 or 4 channels), its layer named after file, in the
// memory of reused when that is a buffer of its size (see HostCore::create_one_layer_image).
LoadedImage colours_image(HostCore &core, const RasterView &pixels, const std::string &file,
                          SharedBuffer *reused = nullptr);
// The same with alpha: an RGBA image of those colours whose alpha is a byte every alpha_step
// bytes from alpha; an RGB one, as colours_image, when alpha is null.
LoadedImage colours_image(HostCore &core, const RasterView &pixels, const uint8_t *alpha,
                          size_t alpha_step, const std::string &file);

// The input's pixels as they are now, valid as long as core: the layer's own buffer, copied only
// if something writes the layer later (see HostCore::keep_pixels).
RasterView keep_pixels(HostCore &core, const LoadedImage &li, const std::string &file);

RasterView layer_view(const Layer &l);

} // namespace vesk::host

#endif
