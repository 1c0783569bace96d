// The levels a file-based QC gate reads on the decoded signal itself, before any conversion to
// 8-bit RGB clips it: the RGB gamut (each of R', G', B' within -5 % to 105 % of the nominal
// range) and the luma range (Y' within -1 % to 103 %), as EBU R 103 sets them.
#ifndef VESK_HOST_VIDEO_SIGNAL_LEVELS_H
#define VESK_HOST_VIDEO_SIGNAL_LEVELS_H

#include "host/video/video_colour.h"
#include "host/video/video_files.h"

namespace vesk::host {

// Measures a decoded Y'CbCr frame as `colour` says it decodes: each chroma sample with the luma
// samples it covers, as subsampled video is sited. False for frames that are not Y'CbCr (RGB
// and grey sources, within both ranges by construction, or formats with no chroma to read).
// The rows are shared out over `threads` threads; the figures are the same on any number.
bool measure_levels(const AVFrame &frame, const StreamColour &colour, LevelCounts &out,
                    unsigned threads = 1);

// What frames of the pixel format are when measure_levels() reads none of them ("RGB frames",
// "grey frames"), for a line that says why; nullptr for the formats it measures.
const char *unmeasured_frames(int pixel_format);

} // namespace vesk::host

#endif
