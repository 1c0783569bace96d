// The source's other streams in the output, as they are: their parameters, metadata and
// chapters copied, and their packets written with their time stamps in the copy's time base.
// The start time code goes on the video stream as a tag, moved to the first frame written,
// which a QuickTime or MP4 muxer makes a time code track of.
#include "host/video/video_output.h"

#include <cstdint>

#include "host/video/timecode.h"

namespace vesk::host {

// The time code of the frame `index` frames after the first; one that libavutil cannot read is
// kept as it is.
std::string VideoOutput::timecode_at(int64_t index) const {
    const std::string moved = timecode_after(timecode, timecode_rate, index);
    return moved.empty() ? timecode : moved;
}

bool VideoOutput::begin(int64_t first, std::string &reason) {
    started = true;
    if (!timecode.empty()) {
        const std::string moved = timecode_at(first);
        av_dict_set(&video->metadata, "timecode", moved.c_str(), 0);
        if (timecode_tag(format->metadata) != nullptr)
            av_dict_set(&format->metadata, "timecode", moved.c_str(), 0);
    }
    const int rc = avformat_write_header(format.get(), nullptr);
    if (rc < 0)
        return fail("cannot start the file", rc, reason);
    for (; !early.empty(); early.pop_front())
        if (!write_copy(early.front().get(), reason))
            return false;
    return true;
}

// Every other stream, as it is; one the container cannot hold is an error for audio and
// subtitles, and left out with a warning for data such as time codes.
bool VideoOutput::add_copies(std::string &reason) {
    for (unsigned i = 0; i < in.format->nb_streams; i++) {
        const AVStream *src = in.format->streams[i];
        // Its time code is the video's tag now.
        if (int(i) == in.stream || (!timecode.empty() && holds_timecode(src)))
            continue;
        const AVMediaType type = src->codecpar->codec_type;
        const char *kind = av_get_media_type_string(type);
        const std::string what = std::string(kind != nullptr ? kind : "unknown") + " stream " +
                                 std::to_string(i) + " (" +
                                 avcodec_get_name(src->codecpar->codec_id) + ")";
        const int fits =
            avformat_query_codec(format->oformat, src->codecpar->codec_id, FF_COMPLIANCE_NORMAL);
        const bool essential = type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE ||
                               type == AVMEDIA_TYPE_VIDEO;
        if (fits == 0 || (type != AVMEDIA_TYPE_ATTACHMENT && !essential &&
                          src->codecpar->codec_id == AV_CODEC_ID_NONE)) {
            if (essential)
                return fail("the " + std::string(format->oformat->name) +
                                " container cannot hold " + what + " of the input",
                            0, reason);
            warnings.push_back(path + ": " + what + " left out: the " + format->oformat->name +
                               " container cannot hold it");
            continue;
        }
        AVStream *out = avformat_new_stream(format.get(), nullptr);
        int rc = out == nullptr ? AVERROR(ENOMEM)
                                : avcodec_parameters_copy(out->codecpar, src->codecpar);
        if (rc < 0)
            return fail("cannot copy " + what, rc, reason);
        out->codecpar->codec_tag = 0; // the tag is the input container's
        out->time_base = src->time_base;
        out->disposition = src->disposition;
        out->avg_frame_rate = src->avg_frame_rate;
        out->r_frame_rate = src->r_frame_rate;
        av_dict_copy(&out->metadata, src->metadata, 0);
        map[i] = out->index;
    }
    return true;
}

// The container's metadata and chapters; the output's context owns the copies.
bool VideoOutput::copy_chapters(std::string &reason) {
    av_dict_copy(&format->metadata, in.format->metadata, 0);
    for (unsigned i = 0; i < in.format->nb_chapters; i++) {
        const AVChapter *c = in.format->chapters[i];
        auto *grown = static_cast<AVChapter **>(
            av_realloc_array(format->chapters, format->nb_chapters + 1, sizeof(AVChapter *)));
        AVChapter *copy = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        if (grown != nullptr)
            format->chapters = grown;
        if (grown == nullptr || copy == nullptr) {
            av_free(copy);
            return fail("not enough memory", 0, reason);
        }
        format->chapters[format->nb_chapters++] = copy;
        copy->id = c->id;
        copy->time_base = c->time_base;
        copy->start = c->start;
        copy->end = c->end;
        av_dict_copy(&copy->metadata, c->metadata, 0);
    }
    return true;
}

// A stream that the demuxer found after the header has no copy.
bool VideoOutput::pass(AVPacket *p, std::string &reason) {
    const int to = size_t(p->stream_index) < map.size() ? map[size_t(p->stream_index)] : -1;
    if (to < 0)
        return true;
    if (started)
        return write_copy(p, reason);
    PacketPtr kept(av_packet_alloc());
    if (kept == nullptr)
        return fail("not enough memory", 0, reason);
    av_packet_move_ref(kept.get(), p);
    early.push_back(std::move(kept));
    return true;
}

bool VideoOutput::write_copy(AVPacket *p, std::string &reason) {
    const int to = map[size_t(p->stream_index)];
    av_packet_rescale_ts(p, in.format->streams[p->stream_index]->time_base,
                         format->streams[to]->time_base);
    p->stream_index = to;
    p->pos = -1;
    const int rc = av_interleaved_write_frame(format.get(), p);
    return rc >= 0 || fail("cannot write a packet", rc, reason);
}

} // namespace vesk::host
