/*
 * Finds the start time code a container carries and counts frames on from it. tagged_timecode()
 * searches the streams, then the container, and yields a start text with the rate it counts at.
 * timecode_after() has libavutil do the arithmetic, and timecode_at() feeds it a clip's stored
 * start, or zero when none is stored. Nothing is kept between calls.
 */
#include "host/video/timecode.h"

extern "C" {
#include <libavutil/timecode.h>
}

#include "host/video/video_files.h"

namespace vesk::host {

const char *timecode_tag(const AVDictionary *metadata) {
    const AVDictionaryEntry *tag = av_dict_get(metadata, "timecode", nullptr, 0);
    return tag != nullptr && tag->value[0] != '\0' ? tag->value : nullptr;
}

bool holds_timecode(const AVStream *st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
           (st->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd') ||
            (st->codecpar->codec_id == AV_CODEC_ID_NONE && timecode_tag(st->metadata) != nullptr));
}

TaggedTimecode tagged_timecode(const AVFormatContext *format, int video_stream, AVRational rate) {
    const AVStream *video = format->streams[video_stream];
    TaggedTimecode t;
    t.rate = video->r_frame_rate.num > 0 ? video->r_frame_rate : rate;
    const char *found = timecode_tag(video->metadata);
    for (unsigned i = 0; i < format->nb_streams; i++) {
        const AVStream *st = format->streams[i];
        if (!holds_timecode(st) || timecode_tag(st->metadata) == nullptr)
            continue;
        if (found == nullptr)
            found = timecode_tag(st->metadata);
        // The track's rate replaces the video's even when the text came from the video stream's
        // own tag.
        if (st->avg_frame_rate.num > 0)
            t.rate = st->avg_frame_rate;
        break;
    }
    if (found == nullptr)
        found = timecode_tag(format->metadata);
    t.start = found != nullptr ? found : "";
    return t;
}

std::string timecode_after(const std::string &start, AVRational rate, int64_t index) {
    AVTimecode tc;
    char text[AV_TIMECODE_STR_SIZE];
    // The upper bound keeps the cast to int below from cutting the index short.
    if (index < 0 || index > INT32_MAX || rate.num <= 0 || rate.den <= 0 ||
        av_timecode_init_from_string(&tc, rate, start.c_str(), nullptr) < 0)
        return "";
    return av_timecode_make_string(&tc, text, int(index));
}

std::string timecode_at(const VideoInfo &info, int64_t index) {
    if (!info.timecode.empty())
        return timecode_after(info.timecode, {info.timecode_rate_num, info.timecode_rate_den},
                              index);
    // Untagged, it counts from zero: in drop-frame at 29.97 and 59.94, as those rates are.
    const AVRational rate{info.rate_num, info.rate_den};
    const bool drop = rate.den == 1001 && (rate.num == 30000 || rate.num == 60000);
    // The semicolon is what tells libavutil to drop frame numbers: at 30000/1001, index 1800 gives
    // 00:01:00;02, where a colon would give 00:01:00:00.
    return timecode_after(drop ? "00:00:00;00" : "00:00:00:00", rate, index);
}

} // namespace vesk::host
