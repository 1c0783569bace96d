// The chunks of an input PNG that its outputs carry, sorted from those they cannot, as the
// loader reads them (both of its decoders feed the same keeper, so they keep the same chunks).
//
// Carried, as read and where they were (before or after the image data): the colour chunks
// (gAMA, cHRM, sRGB, iCCP, cICP, mDCV, cLLI), pHYs, sCAL, oFFs, pCAL, eXIf, text (tEXt, zTXt,
// iTXt), and unknown chunks marked safe to copy. bKGD is carried as a colour (a palette index
// looked up). tIME is carried and written anew, as the time of the output. tRNS is folded into
// the pixels' alpha. Left out, and named in the warning: sBIT (a corrected pixel uses every
// bit), hIST and sPLT (counts and suggestions for colours the filter may have changed), an
// animation's other frames (acTL, fcTL, fdAT), unknown chunks that are not safe to copy, a
// second chunk of a kind that is allowed once, a colour chunk after the image data, a damaged
// chunk, and whatever would take the data kept beyond METADATA_LIMIT.
#ifndef VESK_HOST_PNG_METADATA_H
#define VESK_HOST_PNG_METADATA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/image/image_files.h"

namespace vesk::host {

class PngChunkKeeper {
  public:
    // A chunk begins (IHDR, PLTE and IDAT included). true: its data is wanted, given through
    // add() then end(); false: it is passed over, and nothing more is said of it.
    bool begin(uint32_t type, uint32_t length) noexcept;
    void add(const uint8_t *data, size_t n) noexcept;
    // The chunk is over; intact: its CRC matched.
    void end(bool intact) noexcept;

    // The chunks kept, and one warning, "PATH: ...", naming those left out, if any.
    std::vector<PngChunk> finish(const std::string &path, std::vector<std::string> &warnings);

  private:
    struct Dropped {
        std::vector<std::string> names; // of the chunks left out for the same reason
        const char *why;
    };
    void drop(const std::string &name, const char *why) noexcept;

    bool image_seen_ = false;
    std::vector<uint8_t> palette_;
    std::vector<PngChunk> kept_;
    std::vector<Dropped> dropped_;
    size_t kept_bytes_ = 0;
    // The chunk being read: where its data goes, or null when it is not wanted.
    uint32_t type_ = 0;
    std::vector<uint8_t> *into_ = nullptr;
    std::vector<uint8_t> header_;
};

} // namespace vesk::host

#endif
