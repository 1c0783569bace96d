// Opening a video: the container (a file, bytes in memory or bare frames), its main video
// stream, the checks before any frame memory is taken, the decoder, the facts said in VideoInfo
// and the colour decisions said in VideoColour; then the seek to a range.
#include "host/video/reader_state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "host/video/timecode.h"

namespace vesk::host {

namespace {

int memory_read(void *opaque, uint8_t *buf, int size) {
    auto *m = static_cast<MemoryInput *>(opaque);
    const size_t n = std::min(size_t(size), m->size - m->pos);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return int(n);
}

int64_t memory_seek(void *opaque, int64_t offset, int whence) {
    auto *m = static_cast<MemoryInput *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE)
        return int64_t(m->size);
    int64_t base = whence == SEEK_CUR ? int64_t(m->pos) : whence == SEEK_END ? int64_t(m->size) : 0;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return AVERROR(EINVAL);
    const int64_t to = base + offset;
    if (to < 0 || to > int64_t(m->size))
        return AVERROR(EINVAL);
    m->pos = size_t(to);
    return to;
}

// Demuxers that take files of other kinds for video: text as ANSI art.
bool refused_demuxer(const char *name) {
    return std::strcmp(name, "tty") == 0;
}

// FFmpeg's image buffers take (w + 128) (h + 128) < INT_MAX / 8: about this many pixels.
constexpr uint64_t FFMPEG_LARGEST_PIXELS = INT_MAX / 8;

std::string frames_too_large(uint64_t width, uint64_t height) {
    // Each at most 2^32 - 1, as FFmpeg prints them: the product fits, three times it may not.
    const uint64_t pixels = width * height;
    std::string bytes = pixels <= UINT64_MAX / 3
                            ? " (" + std::to_string(pixels * 3) + " bytes a frame in RGB)"
                            : "";
    return "frames of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels are too large" + bytes + "; frames of up to about " +
           std::to_string(FFMPEG_LARGEST_PIXELS / 1000000) + " million pixels can be read";
}

// Why the container would not open.
std::string open_failure(int rc) {
    if (rc == AVERROR_INVALIDDATA) {
        forget_ffmpeg_line();
        return "not a video file, or a damaged one";
    }
    // A header cut short reads as an I/O error.
    if (rc == AVERROR_EOF || rc == AVERROR(EIO)) {
        forget_ffmpeg_line();
        return "damaged or truncated video file (" + ffmpeg_reason(rc) + ")";
    }
    // A header that names frames larger than FFmpeg's image buffers hold, which it refuses with
    // a code that says nothing of it (a Y4M header's, EBUSY).
    uint64_t width = 0, height = 0;
    if (ffmpeg_refused_picture_size(width, height)) {
        forget_ffmpeg_line();
        return frames_too_large(width, height);
    }
    return "cannot open: " + ffmpeg_reason(rc);
}

std::string count_streams(const AVFormatContext *f) {
    int audio = 0, subtitles = 0, other = 0;
    for (unsigned i = 0; i < f->nb_streams; i++) {
        const AVMediaType t = f->streams[i]->codecpar->codec_type;
        (t == AVMEDIA_TYPE_AUDIO ? audio : t == AVMEDIA_TYPE_SUBTITLE ? subtitles : other)++;
    }
    if (audio + subtitles + other == 0)
        return "it holds no stream";
    std::string s = "it holds";
    auto add = [&](int n, const char *what) {
        if (n == 0)
            return;
        if (s.size() > 8)
            s += ",";
        // Appended piece by piece: GCC 12 at -O3 warns wrongly about " " + std::to_string(n).
        s += ' ';
        s += std::to_string(n);
        s += ' ';
        s += what;
        s += n == 1 ? " stream" : " streams";
    };
    add(audio, "audio");
    add(subtitles, "subtitle");
    add(other, "other");
    return s;
}

bool has_alpha(AVPixelFormat format) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

} // namespace

VideoReader::Impl::~Impl() {
    segments.reset(); // its threads read the file and count errors here
}

bool VideoReader::Impl::fail(const std::string &reason, std::string &error) const {
    error = path + ": " + reason;
    return false;
}

bool VideoReader::Impl::open(const VideoReadOptions &options, std::string &error) {
    quiet_ffmpeg_log();
    opt = options;
    if (!open_container(error) || !pick_video_stream(error) || !check_frame_size(error) ||
        !open_decoder(error))
        return false;
    take_facts();
    channels =
        opt.keep_alpha &&
                (opt.raw.given() ? opt.raw.rgba : opt.alpha_of_video && has_alpha(decoder->pix_fmt))
            ? 4
            : 3;
    if (opt.range.by_time && opt.range.duration >= 0)
        range_end = range_ts(std::max(opt.range.start, 0.0) + opt.range.duration);
    // A pipe goes forward only: the frames before the range are decoded and dropped.
    const bool seekable = (format->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    if (!opt.range.whole() && seekable && !seek_to_range())
        return fail("cannot seek to the range's first frame", error);
    return true;
}

// The container open and probed: a file, the bytes in memory, or bare frames of a file or of
// standard input.
bool VideoReader::Impl::open_container(std::string &error) {
    AVDictionary *args = nullptr;
    const char *url = path.c_str();
    if (memory.data != nullptr) {
        if (!read_from_memory(error))
            return false;
        url = "";
    } else {
        // A file names no other file or place: playlists and references stay within files.
        av_dict_set(&args, "protocol_whitelist", "file", 0);
    }
    const AVInputFormat *demuxer = nullptr;
    if (opt.raw.given()) {
        if (!raw_input(args, url, error)) {
            av_dict_free(&args);
            return false;
        }
        demuxer = av_find_input_format("rawvideo");
    }
    // On a failure FFmpeg frees the context it was given.
    AVFormatContext *opened = format.release();
    const int rc = avformat_open_input(&opened, url, demuxer, &args);
    format.reset(opened);
    av_dict_free(&args);
    if (rc < 0)
        return fail(open_failure(rc), error);
    if (refused_demuxer(format->iformat->name))
        return fail("not a video file", error);
    // Bare frames say nothing that probing could find, and probing would read the pipe.
    const int probed = opt.raw.given() ? 0 : avformat_find_stream_info(format.get(), nullptr);
    if (probed < 0)
        return fail("damaged video file: " + ffmpeg_reason(probed), error);
    return true;
}

bool VideoReader::Impl::read_from_memory(std::string &error) {
    memory_io = make_io(&memory, false, memory_read, nullptr, memory_seek);
    format.reset(memory_io != nullptr ? avformat_alloc_context() : nullptr);
    if (format == nullptr)
        return fail("not enough memory", error);
    format->pb = memory_io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

// The best video stream that is not a cover picture.
bool VideoReader::Impl::pick_video_stream(std::string &error) {
    stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream >= 0 && (format->streams[stream]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        stream = -1;
        for (unsigned i = 0; i < format->nb_streams && stream < 0; i++)
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                !(format->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
                stream = int(i);
    }
    if (stream < 0)
        return fail("no video stream in the file (" + count_streams(format.get()) + ")", error);
    return true;
}

bool VideoReader::Impl::check_frame_size(std::string &error) const {
    const AVCodecParameters *par = format->streams[stream]->codecpar;
    if (par->width <= 0 || par->height <= 0)
        return fail("the video stream has no frame size", error);
    const uint64_t pixels = uint64_t(par->width) * uint64_t(par->height);
    if (pixels > opt.max_pixels)
        return fail(std::to_string(par->width) + " x " + std::to_string(par->height) +
                        " pixels exceeds the limit of " + std::to_string(opt.max_pixels) +
                        " pixels (raise it with --max-pixels)",
                    error);
    size_t bytes = 0;
    if (!raster_bytes(uint64_t(par->width), uint64_t(par->height), 3, bytes))
        return fail("video frames too large for this computer", error);
    return true;
}

bool VideoReader::Impl::open_decoder(std::string &error) {
    const AVStream *st = format->streams[stream];
    const AVCodecParameters *par = st->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr)
        return fail(std::string("no decoder for the video codec ") +
                        name_or_unknown(avcodec_get_name(par->codec_id)),
                    error);
    decoder.reset(avcodec_alloc_context3(codec));
    packet.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    if (decoder == nullptr || packet == nullptr || frame == nullptr)
        return fail("not enough memory", error);
    int rc = avcodec_parameters_to_context(decoder.get(), par);
    if (rc < 0)
        return fail("cannot decode the video stream: " + ffmpeg_reason(rc), error);
    decoder->pkt_timebase = st->time_base;
    set_threads(decoder.get(), opt.threads);
    // Damaged data is an error, never a concealed picture that would be checked as if whole.
    // Some decoders (FFV1's checksums) only log what they conceal: the log counts too.
    decoder->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
    decoder->opaque = this;
    counting.emplace(this, &decode_errors);
    if ((rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        return fail("cannot decode the video stream: " + ffmpeg_reason(rc), error);
    return true;
}

void VideoReader::Impl::set_threads(AVCodecContext *decoder, unsigned threads) {
    // Frame threads log a frame's damage at any time after it, or (H.264's and MPEG's error
    // concealment) not at all; slice threads log it while the frame decodes.
    decoder->thread_type = FF_THREAD_SLICE;
    decoder->thread_count = int(threads);
    switch (decoder->codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H263:
        decoder->thread_count = 1; // their concealment, which flags the frame, needs one
        break;
    default: break;
    }
}

// The stream's timing, size, names and colour, as VideoInfo says them.
void VideoReader::Impl::take_facts() {
    const AVStream *st = format->streams[stream];
    const AVCodecParameters *par = st->codecpar;
    time_base = st->time_base;
    rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate
                                                                    : st->r_frame_rate;
    if (opt.raw.given())
        av_parse_video_rate(&rate, opt.raw.rate.c_str());
    if (rate.num <= 0 || rate.den <= 0)
        rate = AVRational{0, 1};
    start_pts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;

    info.width = uint32_t(par->width);
    info.height = uint32_t(par->height);
    info.rate_num = rate.num;
    info.rate_den = rate.den;
    info.time_base_num = time_base.num;
    info.time_base_den = time_base.den;
    info.start_time = double(start_pts) * av_q2d(time_base);
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        info.duration = double(st->duration) * av_q2d(time_base);
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        info.duration = double(format->duration) / AV_TIME_BASE;
    if (opt.raw.given()) {
        raw_frame_bytes = size_t(
            av_image_get_buffer_size(AVPixelFormat(par->format), par->width, par->height, 1));
        const int64_t size = avio_size(format->pb);
        if (size >= 0 && raw_frame_bytes > 0)
            info.frame_count = size / int64_t(raw_frame_bytes);
    } else if (st->nb_frames > 0) {
        info.frame_count = st->nb_frames;
    } else if (info.duration > 0 && rate.num > 0) {
        info.frame_count = std::llround(info.duration * av_q2d(rate));
        info.frame_count_estimated = true;
    }
    info.container = format->iformat->name;
    const TaggedTimecode tc = tagged_timecode(format.get(), stream, rate);
    info.timecode = tc.start;
    info.timecode_rate_num = tc.rate.num;
    info.timecode_rate_den = tc.rate.den;
    info.codec = decoder->codec->name;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(par->format));
    info.pixel_format = desc != nullptr ? desc->name : "unknown";
    colour = stream_colour(*par, info.height, info.colour);
}

} // namespace vesk::host
