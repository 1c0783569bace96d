// The loader's fast path: 8-bit RGB and RGBA PNGs without interlacing, read from a file in
// pieces (never whole), inflated by ISA-L and unfiltered here, straight into the caller's
// pixels.
//
// It takes only files that libpng would decode without a complaint to the same pixels, and
// declines everything else: another layout, a tRNS or PLTE chunk, a chunk checksum or an
// Adler-32 that does not match, image data that is short, long or wrongly filtered, a zlib
// window under 32 KiB, any chunk out of place. A declined file is left for libpng to read
// from the start, which gives its pixels or its message. The file is read through the
// descriptor with pread, so its offset is left where it was. A keeper, when given, is shown
// every chunk before the image data in read_header and every one after it in read_pixels; after
// a decline, what it holds is not to be used.
#ifndef VESK_HOST_PNG_FAST_DECODE_H
#define VESK_HOST_PNG_FAST_DECODE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vesk::host {

class PngChunkKeeper;

struct PngFastHeader {
    uint32_t width = 0, height = 0;
    uint32_t channels = 0; // 3 or 4
};

class PngFastDecoder {
  public:
    explicit PngFastDecoder(int fd, PngChunkKeeper *keeper = nullptr);
    ~PngFastDecoder();
    PngFastDecoder(const PngFastDecoder &) = delete;
    PngFastDecoder &operator=(const PngFastDecoder &) = delete;

    // The signature, IHDR and every chunk up to the first IDAT. false: declined.
    bool read_header(PngFastHeader &header);
    // Every row into `pixels` (width * height * channels bytes), then the chunks after the
    // image data up to IEND. After read_header only. false: declined, part of the pixels
    // written. `progress`, when set, is told the rows written so far, of the height.
    bool read_pixels(uint8_t *pixels,
                     const std::function<void(uint64_t done, uint64_t rows)> &progress = {});

  private:
    struct Inflater;

    bool fill(size_t n);
    bool next_chunk();
    bool skip_ancillary();
    bool finish_chunk();
    bool feed_inflater();
    bool inflate_into(uint8_t *to, size_t n);
    bool stream_ends();

    int fd_;
    uint64_t file_at_ = 0; // file offset of buf_[end_]
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
    PngFastHeader header_;
    // The chunk being read: its type, the bytes of its data not yet read, its running CRC.
    uint32_t type_ = 0, left_ = 0, crc_ = 0;
    std::unique_ptr<Inflater> inflater_;
    PngChunkKeeper *keeper_;
};

} // namespace vesk::host

#endif
