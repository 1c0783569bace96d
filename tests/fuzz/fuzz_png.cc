// Image loading: any bytes give a whole image or a one-line message, within a small pixel
// limit, and the loader with its fast path gives what libpng alone gives: the same pixels or
// the same message. Half of the inputs get their chunk checksums repaired first, so that the
// fuzzer reaches the decoding behind them.
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host/image/png_load.h"

namespace {

// Works bit by bit on the reflected CRC-32 that PNG uses: the register starts as all ones and is
// inverted at the end.
uint32_t crc32_of(const uint8_t *p, size_t n) {
    uint32_t c = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in without a branch.
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

void repair_checksums(std::vector<uint8_t> &b) {
    // Chunks start after the 8-byte signature, each with 12 bytes around its data: length, type
    // and checksum, 4 bytes each.
    for (size_t at = 8; at + 12 <= b.size();) {
        size_t n =
            size_t(b[at]) << 24 | size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3];
        // The loop condition keeps this subtraction from wrapping; a length that runs past the end
        // stops the walk and leaves the rest as it was.
        if (n > b.size() - at - 12)
            break;
        // The checksum covers type and data but not the length. For an empty chunk at 8 it is
        // taken over bytes 12 to 15 and stored at 16 to 19, and the next chunk starts at 20.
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
    // The file is reused by every input, so it is emptied first, or a shorter input would keep the
    // tail of a longer one.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(size))
        return 0;
    vesk::host::LoadOptions options;
    options.max_pixels = 1 << 20;
    options.keep_16_bit = true;
    struct Result {
        bool ok = false;
        std::vector<uint8_t> pixels;
        vesk::host::RasterView view;
        std::vector<std::string> warnings;
        std::string error;
        vesk::host::ImageExtras extras;
    } fast, reference;
    for (auto run : {std::pair{&fast, vesk::host::PngDecoder::Fastest},
                     std::pair{&reference, vesk::host::PngDecoder::Libpng}}) {
        Result *r = run.first;
        const vesk::host::PngDecoder decoder = run.second;
        auto storage = [r](uint32_t w, uint32_t h, uint32_t c) {
            // Zeroing gives bytes that a decoder leaves unwritten the same value in both runs.
            r->pixels.assign(size_t(w) * h * c, 0);
            return r->pixels.data();
        };
        r->ok = vesk::host::load_png_with(path, options, storage, r->view, r->extras, r->warnings,
                                          r->error, decoder);
        if (r->ok ? r->view.size != r->pixels.size() ||
                        r->view.size != size_t(r->view.width) * r->view.height * r->view.channels
                  : r->error.empty() || r->error.find('\n') != std::string::npos)
            __builtin_trap();
    }
    // Pixels count only after success, as a failed run may leave them partly filled; equal chunk
    // counts let the loop below index both lists.
    if (fast.ok != reference.ok || fast.error != reference.error ||
        (fast.ok && fast.pixels != reference.pixels) || fast.warnings != reference.warnings ||
        fast.extras.chunks.size() != reference.extras.chunks.size())
        __builtin_trap();
    for (size_t i = 0; fast.ok && i < fast.extras.chunks.size(); i++)
        if (fast.extras.chunks[i].type != reference.extras.chunks[i].type ||
            fast.extras.chunks[i].data != reference.extras.chunks[i].data)
            __builtin_trap();
    return 0;
}
