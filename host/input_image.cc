/*
 * Puts a PNG from disk, or pixels already in memory, into a one-layer image inside a HostCore, and
 * reads a layer's pixels back out as a RasterView. Loading and copying both go through make_image,
 * which records the ids and size in the LoadedImage and notes why it was refused; its callers turn
 * a null pixel pointer into a thrown Failure.
 */
#include "host/input_image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/command_failure.h"
#include "host/command_output.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace {

namespace fs = std::filesystem;

// Why the host would not make an image, as a Failure.
struct ImageRefusal {
    uint32_t width = 0, height = 0;
    std::string error;
    bool out_of_memory = false;

    Failure failure(const std::string &path) const {
        if (out_of_memory)
            return no_memory(path, std::to_string(width) + " x " + std::to_string(height) +
                                       " pixels (" + error + ")");
        return {2, path + ": " + error};
    }
};

// Makes the image and its layer for width x height pixels of the given channels into li;
// their pixels, or null with why in refusal.
uint8_t *make_image(HostCore &core, const std::string &name, uint32_t width, uint32_t height,
                    uint32_t channels, LoadedImage &li, ImageRefusal &refusal) {
    li.width = refusal.width = width;
    li.height = refusal.height = height;
    // ENOMEM is looked for after the call, so a value left over from earlier work would make any
    // other refusal read as a lack of memory.
    errno = 0;
    const OneLayerImage made = core.create_one_layer_image(
        name, width, height, channels == 4 ? RGBA_IMAGE : RGB_IMAGE, refusal.error);
    refusal.out_of_memory = made.pixels == nullptr && errno == ENOMEM;
    li.image = made.image;
    li.layer = made.layer;
    return made.pixels;
}

// The source needs at least three channels and any further ones are dropped: with four, pixel 2 is
// read from byte 8 and written at byte 6.
void copy_colours(uint8_t *rgb, const uint8_t *pixels, uint32_t channels, size_t count) {
    for (size_t i = 0; i < count; i++)
        std::memcpy(rgb + i * 3, pixels + i * channels, 3);
}

} // namespace

LoadedImage load_input(HostCore &core, const std::string &path, uint64_t max_pixels, bool opaque) {
    const std::string name = fs::path(path).filename().string();
    LoadedImage li;
    ImageRefusal refusal;
    std::vector<uint8_t> with_alpha;
    // Gives load_png_into the memory to decode into: the new image's pixels, or with_alpha when a
    // fourth channel must go first, because the RGB image has room for only three bytes a pixel.
    auto storage = [&](uint32_t width, uint32_t height, uint32_t channels) -> uint8_t * {
        if (opaque && channels == 4) {
            with_alpha.resize(size_t(width) * height * 4);
            return with_alpha.data();
        }
        return make_image(core, name, width, height, channels, li, refusal);
    };
    RasterView loaded;
    std::vector<std::string> warnings;
    std::string error;
    LoadOptions options;
    options.max_pixels = max_pixels;
    // A check writes no image: only a run keeps the input's metadata and 16-bit samples.
    options.keep_16_bit = !opaque;
    const bool loaded_ok =
        opaque ? load_png_into(path, options, storage, loaded, warnings, error)
               : load_png_into(path, options, storage, loaded, li.extras, warnings, error);
    if (!loaded_ok) {
        // A text in refusal means make_image turned the image down; without one the load failed
        // for its own reason, given in error.
        if (refusal.error.empty())
            throw Failure{2, error};
        throw refusal.failure(path);
    }
    for (const std::string &w : warnings)
        warn(w);
    // Filled only when an opaque load met four channels, in which case storage made no image and
    // it has to be made here.
    if (!with_alpha.empty()) {
        uint8_t *rgb = make_image(core, name, loaded.width, loaded.height, 3, li, refusal);
        if (rgb == nullptr)
            throw refusal.failure(path);
        copy_colours(rgb, with_alpha.data(), 4, size_t(loaded.width) * loaded.height);
    }
    return li;
}

LoadedImage colours_image(HostCore &core, const RasterView &pixels, const std::string &file) {
    LoadedImage li;
    ImageRefusal refusal;
    uint8_t *rgb = make_image(core, fs::path(file).filename().string(), pixels.width, pixels.height,
                              3, li, refusal);
    if (rgb == nullptr)
        throw refusal.failure(file);
    copy_colours(rgb, pixels.pixels, pixels.channels, size_t(pixels.width) * pixels.height);
    return li;
}

// The view returned points into kept, so kept must outlive it and stay unchanged while it is used.
RasterView keep_pixels(HostCore &core, const LoadedImage &li, SharedBuffer &kept,
                       const std::string &file) {
    std::string error;
    if (!core.read_rect(li.layer, false, {0, 0, int32_t(li.width), int32_t(li.height)}, kept,
                        error)) {
        ImageRefusal refusal{li.width, li.height, error, errno == ENOMEM};
        throw refusal.failure(file);
    }
    return RasterView(li.width, li.height, core.layer(li.layer)->bpp, kept.data(), kept.size());
}

RasterView layer_view(const Layer &l) {
    return RasterView(l.width, l.height, l.bpp, l.pixels.data(), l.pixels.size());
}

} // namespace vesk::host
