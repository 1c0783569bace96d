// The colour of a video stream: its tags as FFmpeg names them, and the matrix and range that
// turn its YUV into RGB as a display would, assumed where the tags say nothing usable.
#ifndef VESK_HOST_VIDEO_COLOUR_H
#define VESK_HOST_VIDEO_COLOUR_H

#include <cstdint>

#include "host/video/video_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vesk::host {

// The matrices that swscale can apply, by FFmpeg's tag; -1 for one it cannot.
int sws_matrix_of(AVColorSpace space);
// BT.601 below 720 rows, else BT.709: what displays assume of untagged video.
AVColorSpace matrix_for_rows(uint32_t rows);
// FFmpeg's name, or "unknown" for none, "unspecified" or "reserved".
const char *name_or_unknown(const char *name);

// What decoding applies, and the tags that a writer passes on.
struct StreamColour {
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED; // as tagged
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED; // applied; AVCOL_SPC_RGB for RGB streams
    bool full_range = false;
};

// The colour of a stream of `rows` rows, with its words for the command in `said`.
StreamColour stream_colour(const AVCodecParameters &par, uint32_t rows, VideoColour &said);

} // namespace vesk::host

#endif
