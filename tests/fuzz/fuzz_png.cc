// Image loading: any bytes give a whole image or a one-line message, within a small pixel
// limit. Half of the inputs get their chunk checksums repaired first, so that the fuzzer
// reaches the decoding behind them.
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host/image_files.h"

namespace {

uint32_t crc32_of(const uint8_t *p, size_t n) {
    uint32_t c = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

void repair_checksums(std::vector<uint8_t> &b) {
    for (size_t at = 8; at + 12 <= b.size();) {
        size_t n =
            size_t(b[at]) << 24 | size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3];
        if (n > b.size() - at - 12)
            break;
        uint32_t c = crc32_of(&b[at + 4], n + 4);
        for (int i = 0; i < 4; i++)
            b[at + 8 + n + size_t(i)] = uint8_t(c >> (24 - 8 * i));
        at += 12 + n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = ::memfd_create("fuzz-png", 0);
    static std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::vector<uint8_t> bytes(data, data + size);
    if (size > 0 && (data[size - 1] & 1))
        repair_checksums(bytes);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(size))
        return 0;
    vesk::host::Raster image;
    std::vector<std::string> warnings;
    std::string error;
    vesk::host::LoadOptions options;
    options.max_pixels = 1 << 20;
    if (vesk::host::load_png(path, options, image, warnings, error)) {
        if (image.pixels.size() != size_t(image.width) * image.height * image.channels)
            __builtin_trap();
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
