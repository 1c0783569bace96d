// Scaling between FFmpeg's frames and 8-bit RGB in the caller's memory, both ways: the reader's
// YUV to RGB and the writer's RGB to its encoder's format. The caller's pixels are lent to a
// frame that never frees them, so that swscale writes or reads them in place.
#ifndef VESK_HOST_VIDEO_SCALE_H
#define VESK_HOST_VIDEO_SCALE_H

#include <cstdint>

#include "host/video/ffmpeg_owned.h"

namespace vesk::host {

// The pixel format of 8-bit RGB with `channels` channels: rgba for 4, else rgb24.
AVPixelFormat rgb_format(uint32_t channels);
bool is_rgb(AVPixelFormat format);

// A frame of rgb_format(channels) over the bytes of `buffer` (rows without gaps), which it
// takes; null when either is missing (out of memory).
FramePtr rgb_frame_over(BufferPtr buffer, uint32_t width, uint32_t height, uint32_t channels);
// The caller's pixels, as rgb_frame_over() lays them out, lent to a frame that never frees
// them; null when out of memory.
FramePtr lend_pixels(uint8_t *pixels, uint32_t width, uint32_t height, uint32_t channels,
                     bool read_only);

// A scaler of frames of one size from one pixel format to another, with swscale's `flags`, on
// `threads` threads (0: FFmpeg's choice), into `out`: >= 0, or an FFmpeg error code and `out`
// null.
int make_scaler(ScalerPtr &out, uint32_t width, uint32_t height, AVPixelFormat from,
                AVPixelFormat to, int flags, unsigned threads);

} // namespace vesk::host

#endif
