// The effect's work on one frame of RGBA8888 pixels (4 bytes a pixel, no padding, alpha last):
// the fix that `vesk run --in-place` makes, byte for byte, or a picture of where it would fix.
// Reads src and writes dst, which must not overlap; alpha passes through.
#ifndef VESK_FREI0R_FRAME_FILTER_H
#define VESK_FREI0R_FRAME_FILTER_H

#include <cstddef>
#include <cstdint>

namespace vesk::frei0r {

struct FrameSettings {
    int standard; // VIDEO_NTSC or VIDEO_PAL
    int action;   // CORRECTION_*
    bool strict;  // step each corrected pixel further until it passes, as plug_in_vesk_strict does
    bool show;    // instead of fixing: the picture in grey, each unsafe pixel in magenta
};

void filter_frame(const FrameSettings &settings, const uint8_t *src, uint8_t *dst, size_t pixels);

} // namespace vesk::frei0r

#endif
