// A clip's timecode: the start a file tags (the video stream's, a timecode track's, the
// container's), and any frame's from it, by FFmpeg's own timecode arithmetic so that drop-frame
// counts as every other tool counts it.
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/timecode.h>
}

#include "host/video/timecode.h"
#include "host/video/video_files.h"

namespace vesk::host {

namespace {

const char *timecode_tag(const AVDictionary *metadata) {
    const AVDictionaryEntry *tag = av_dict_get(metadata, "timecode", nullptr, 0);
    return tag != nullptr && tag->value[0] != '\0' ? tag->value : nullptr;
}

// 29.97 and 59.94 count in drop-frame unless a file says otherwise.
bool drop_frame_rate(AVRational rate) {
    return rate.den == 1001 && (rate.num == 30000 || rate.num == 60000);
}

} // namespace

std::string tagged_timecode(const AVFormatContext *format, int video_stream) {
    if (const char *t = timecode_tag(format->streams[video_stream]->metadata))
        return t;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (const char *t = timecode_tag(format->streams[i]->metadata))
            return t; // a timecode track, a data stream of its own
    if (const char *t = timecode_tag(format->metadata))
        return t;
    return "";
}

std::string timecode_at(const VideoInfo &info, int64_t index) {
    if (info.rate_num <= 0 || index < 0 || index > INT32_MAX)
        return "";
    const AVRational rate{info.rate_num, info.rate_den};
    AVTimecode tc;
    if (!info.timecode.empty()) {
        if (av_timecode_init_from_string(&tc, rate, info.timecode.c_str(), nullptr) != 0)
            return "";
    } else if (av_timecode_init(&tc, rate, drop_frame_rate(rate) ? AV_TIMECODE_FLAG_DROPFRAME : 0,
                                0, nullptr) != 0) {
        return "";
    }
    char text[AV_TIMECODE_STR_SIZE];
    return av_timecode_make_string(&tc, text, int(index));
}

} // namespace vesk::host
