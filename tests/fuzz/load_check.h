// A fuzz input as an image file for one of the loaders: any bytes give a whole image or a
// one-line message, within a small pixel limit. The last byte of the input picks the options,
// so that the fuzzer reaches them too.
#ifndef VESK_TESTS_FUZZ_LOAD_CHECK_H
#define VESK_TESTS_FUZZ_LOAD_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host/image/image_files.h"

// A loader that may keep what the outputs would carry of the input (16-bit samples).
using LoadInto = bool (*)(const std::string &path, const vesk::host::LoadOptions &opt,
                          const vesk::host::PixelStorage &storage, vesk::host::RasterView &out,
                          vesk::host::ImageExtras &extras, std::vector<std::string> &warnings,
                          std::string &error);

// Traps on a broken promise; `name` names the in-memory file the input is written to.
inline void check_load(const uint8_t *data, size_t size, const char *name, LoadInto load_into) {
    static int fd = ::memfd_create(name, 0);
    static std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size))
        return;
    const uint8_t last = size > 0 ? data[size - 1] : 0;
    vesk::host::ImageExtras extras;
    const vesk::host::DeepRaster &wide = extras.deep;
    vesk::host::LoadOptions options;
    options.max_pixels = 1 << 20;
    options.threads = 1 + (last & 1);
    options.keep_16_bit = (last & 2) != 0;
    vesk::host::Raster image;
    auto storage = [&](uint32_t width, uint32_t height, uint32_t channels) {
        image.width = width;
        image.height = height;
        image.channels = channels;
        image.pixels.resize(size_t(width) * height * channels);
        return image.pixels.data();
    };
    vesk::host::RasterView view;
    std::vector<std::string> warnings;
    std::string error;
    if (load_into(path, options, storage, view, extras, warnings, error)) {
        if (view.pixels != image.pixels.data() || view.size != image.pixels.size() ||
            image.pixels.size() != size_t(image.width) * image.height * image.channels)
            __builtin_trap();
        if (!wide.samples.empty() && wide.samples.size() != image.pixels.size())
            __builtin_trap();
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        __builtin_trap();
    }
}

#endif
