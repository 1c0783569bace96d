// The levels a file-based QC gate reads on the decoded signal itself, before any conversion to
// 8-bit RGB clips it: the RGB gamut (each of R', G', B' within -5 % to 105 % of the nominal
// range) and the luma range (Y' within -1 % to 103 %), as EBU R 103 sets them.
#ifndef VESK_HOST_VIDEO_SIGNAL_LEVELS_H
#define VESK_HOST_VIDEO_SIGNAL_LEVELS_H

#include <cstdint>

#include "host/video/video_colour.h"

namespace vesk::host {

// The range limits, in percent of the nominal black-to-white range.
constexpr double RGB_GAMUT_LOW = -5, RGB_GAMUT_HIGH = 105;
constexpr double LUMA_RANGE_LOW = -1, LUMA_RANGE_HIGH = 103;

struct LevelCounts {
    uint64_t pixels = 0;   // luma samples measured
    uint64_t rgb_out = 0;  // pixels with any of R', G', B' outside the gamut
    uint64_t luma_out = 0; // pixels with Y' outside its range
    // The lowest and highest component and luma met, in percent.
    double rgb_low = 0, rgb_high = 0, luma_low = 0, luma_high = 0;
};

// Measures a decoded Y'CbCr frame as `colour` says it decodes: each chroma sample with the luma
// samples it covers, as subsampled video is sited. False for frames that are not Y'CbCr (RGB
// and grey sources, within both ranges by construction, or formats with no chroma to read).
bool measure_levels(const AVFrame &frame, const StreamColour &colour, LevelCounts &out);

} // namespace vesk::host

#endif
