// A clip's start timecode as a file tags it, for the reader's facts and the writer's copy of
// them, and any frame's from it by FFmpeg's own timecode arithmetic, so that drop-frame counts
// as every other tool counts it.
#ifndef VESK_HOST_VIDEO_TIMECODE_H
#define VESK_HOST_VIDEO_TIMECODE_H

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vesk::host {

struct TaggedTimecode {
    std::string start;     // the first frame's, "" when the file tags none
    AVRational rate{0, 1}; // the rate it counts at
};

// The tag of a metadata dictionary, null for none or an empty one.
const char *timecode_tag(const AVDictionary *metadata);
// A QuickTime timecode track, or a data stream that holds nothing but a timecode.
bool holds_timecode(const AVStream *st);
// The video stream's own, else a timecode track's (at that track's rate), else the
// container's; counted at the video's rate, `rate` where the stream gives none.
TaggedTimecode tagged_timecode(const AVFormatContext *format, int video_stream, AVRational rate);
// The timecode `index` frames after `start`, at `rate`; "" when libavutil cannot read start at
// that rate.
std::string timecode_after(const std::string &start, AVRational rate, int64_t index);

} // namespace vesk::host

#endif
