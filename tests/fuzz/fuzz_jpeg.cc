// JPEG loading: any bytes give a whole image or a one-line message, within a small pixel
// limit. The last byte of the input picks the options, so that the fuzzer reaches them too.
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host/image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = ::memfd_create("fuzz-jpeg", 0);
    static std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size))
        return 0;
    const uint8_t last = size > 0 ? data[size - 1] : 0;
    vesk::host::LoadOptions options;
    options.max_pixels = 1 << 20;
    options.threads = 1 + (last & 1);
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
    if (vesk::host::load_jpeg_into(path, options, storage, view, warnings, error)) {
        if (view.pixels != image.pixels.data() || view.size != image.pixels.size() ||
            image.pixels.size() != size_t(image.width) * image.height * image.channels)
            __builtin_trap();
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
