// Video reading: any bytes give whole frames of the stream's size or a one-line message, within
// a small pixel limit and a few frames. The last byte picks a frame range now and then, so that
// the seeks are fuzzed too, and whether the frames are decoded and converted in one step or in
// two, as the frames' pool takes them, and in two on several decoders at once.
#include <cstdint>
#include <string>
#include <vector>

#include "host/video/video_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vesk::host::VideoReadOptions options;
    options.max_pixels = 1 << 18;
    options.threads = 1;
    const uint8_t pick = size > 0 ? data[size - 1] : 0;
    if (pick & 0x80) {
        options.range.first = pick & 7;
        options.range.end = options.range.first + ((pick >> 3) & 7) + 1;
    }
    vesk::host::VideoReader reader;
    std::string error;
    if (!reader.open_bytes(data, size, "fuzz", options, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            __builtin_trap();
        return 0;
    }
    const vesk::host::VideoInfo &info = reader.info();
    const bool in_two_steps = (pick & 0x40) != 0;
    // Now and then on two decoders, each on segments of its own, frames in any order.
    const bool in_segments = in_two_steps && (pick & 0x20) != 0;
    if (in_segments)
        reader.decode_in_segments(2, 1, 2);
    std::vector<uint8_t> pixels;
    const vesk::host::PixelStorage storage = [&](uint32_t w, uint32_t h, uint32_t channels) {
        if (w != info.width || h != info.height || channels != 3)
            __builtin_trap();
        pixels.assign(size_t(w) * h * channels, 0);
        return pixels.data();
    };
    for (int frames = 0; frames < 8; frames++) {
        vesk::host::VideoFrame frame;
        int rc;
        if (in_two_steps) {
            vesk::host::DecodedFrame decoded;
            rc =
                in_segments ? reader.next_any(decoded, error) : reader.next_decoded(decoded, error);
            if (rc == 1 && !reader.convert(decoded, storage, frame, error))
                rc = -1;
        } else {
            rc = reader.next(storage, frame, error);
        }
        if ((rc < 0 || rc == 3) && (error.empty() || error.find('\n') != std::string::npos))
            __builtin_trap();
        if (rc <= 0)
            break;
        // A damaged frame has no picture, and frames given again after a void come on later
        // calls: neither fills the storage.
        if (rc == 2 || rc == 3)
            continue;
        if (frame.pixels.pixels != pixels.data() || frame.pixels.size != pixels.size())
            __builtin_trap();
    }
    return 0;
}
