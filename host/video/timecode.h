// The start timecode a file tags, for the reader's facts and the writer's copy of them.
#ifndef VESK_HOST_VIDEO_TIMECODE_H
#define VESK_HOST_VIDEO_TIMECODE_H

#include <string>

struct AVFormatContext;

namespace vesk::host {

// The video stream's own tag first, then a timecode track's, then the container's; "" of none.
std::string tagged_timecode(const AVFormatContext *format, int video_stream);

} // namespace vesk::host

#endif
