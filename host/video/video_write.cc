// Video writing over libavcodec and libavformat: the fixed frames encoded (FFV1 in bgr0 by
// default, else the encoder asked for in a pixel format it takes), the source's other streams
// copied packet for packet, all into the temporary file that write_file_atomic renames; or bare
// frames through the rawvideo muxer, streamed to standard output.
#include "host/base/file_util.h"
#include "host/video/video_glue.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace vesk::host {

namespace {

// libavformat writes through the FILE that write_file_atomic gives; Matroska and MP4 seek back
// to finish their indexes.
struct FileOutput {
    FILE *file = nullptr;
    int err = 0;
};

int file_write(void *opaque, uint8_t *buf, int size) {
    auto *out = static_cast<FileOutput *>(opaque);
    if (std::fwrite(buf, 1, size_t(size), out->file) != size_t(size)) {
        out->err = errno != 0 ? errno : EIO;
        return AVERROR(out->err);
    }
    return size;
}

int64_t file_seek(void *opaque, int64_t offset, int whence) {
    auto *out = static_cast<FileOutput *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        if (std::fflush(out->file) != 0 || ::fstat(::fileno(out->file), &st) != 0)
            return AVERROR(errno);
        return st.st_size;
    }
    if (::fseeko(out->file, off_t(offset), whence) != 0)
        return AVERROR(errno);
    return ::ftello(out->file);
}

const AVCodec *find_encoder(const std::string &name) {
    if (name.empty())
        return avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (const AVCodec *c = avcodec_find_encoder_by_name(name.c_str()))
        return c;
    const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(name.c_str());
    return d != nullptr ? avcodec_find_encoder(d->id) : nullptr;
}

bool is_rgb(AVPixelFormat f) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(f);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

struct Output {
    std::string path; // as messages name it
    VideoReader::Impl &in;
    const VideoWriteOptions &opt;
    std::vector<std::string> &warnings;

    FileOutput file;
    AVIOContext *io = nullptr;
    AVFormatContext *format = nullptr;
    AVCodecContext *encoder = nullptr;
    SwsContext *sws = nullptr;
    AVPixelFormat sws_format = AV_PIX_FMT_NONE;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    AVStream *video = nullptr;
    std::vector<int> map; // input stream -> output stream, -1 left out
    AVColorSpace matrix = AVCOL_SPC_RGB;
    bool full_range = true;
    bool raw = false; // bare frames, of the source's raw pixel format

    Output(const std::string &p, VideoReader::Impl &i, const VideoWriteOptions &o,
           std::vector<std::string> &w)
        : path(p), in(i), opt(o), warnings(w) {}
    ~Output() {
        in.sink = nullptr;
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        avformat_free_context(format);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool fail(const std::string &what, int code, std::string &reason) {
        reason = file.err != 0 ? "cannot write file: " + std::string(std::strerror(file.err))
                               : what + (code < 0 ? ": " + ffmpeg_reason(code) : "");
        return false;
    }

    bool open_encoder(const AVCodec *codec, std::string &reason);
    bool add_copies(std::string &reason);
    bool start(FILE *f, const AVCodec *codec, std::string &reason);
    bool encode(const VideoFrame *f, std::string &reason);
    bool write_bare(const RasterView &px, std::string &reason);
    int convert(const RasterView &px);
    bool write_packets(std::string &reason);
};

bool Output::open_encoder(const AVCodec *codec, std::string &reason) {
    const AVStream *src = in.format->streams[in.stream];
    encoder = avcodec_alloc_context3(codec);
    if (encoder == nullptr)
        return fail("not enough memory", 0, reason);
    AVPixelFormat pix = AV_PIX_FMT_BGR0; // FFV1's only 8-bit RGB without alpha
    if (raw)
        pix = in.opt.raw.rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    else if (codec->id != AV_CODEC_ID_FFV1)
        pix = codec->pix_fmts != nullptr
                  ? avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AV_PIX_FMT_RGB24, 0, nullptr)
                  : AV_PIX_FMT_RGB24;
    if (pix == AV_PIX_FMT_NONE)
        return fail(std::string("the ") + codec->name + " encoder takes no pixel format we make", 0,
                    reason);
    encoder->width = int(in.info.width);
    encoder->height = int(in.info.height);
    encoder->pix_fmt = pix;
    encoder->time_base = in.time_base;
    if (in.rate.num > 0)
        encoder->framerate = in.rate;
    encoder->sample_aspect_ratio = src->sample_aspect_ratio.num > 0
                                       ? src->sample_aspect_ratio
                                       : src->codecpar->sample_aspect_ratio;
    // Frame threads would hold frames back from the pipe; a bare frame is one copy.
    encoder->thread_count = raw ? 1 : int(opt.threads);
    // Tagged as what the pixels are: RGB values stay those of the source's primaries and
    // transfer; YUV is made with the matrix the source was decoded with.
    encoder->color_primaries = in.tag_primaries;
    encoder->color_trc = in.tag_transfer;
    if (is_rgb(pix)) {
        encoder->colorspace = AVCOL_SPC_RGB;
        encoder->color_range = AVCOL_RANGE_JPEG;
    } else {
        matrix = in.matrix != AVCOL_SPC_RGB ? in.matrix : matrix_for_rows(in.info.height);
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(pix);
        full_range = d != nullptr && std::strncmp(d->name, "yuvj", 4) == 0;
        encoder->colorspace = matrix;
        encoder->color_range = full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary *args = nullptr;
    if (codec->id == AV_CODEC_ID_FFV1) {
        // Version 3: every slice carries a checksum, so damage is found when the file is read.
        av_dict_set(&args, "level", "3", 0);
        av_dict_set(&args, "slicecrc", "1", 0);
        av_dict_set(&args, "g", "1", 0);
        // Slices are what its threads share out, both ways: more for larger frames.
        const uint64_t pixels = uint64_t(in.info.width) * in.info.height;
        av_dict_set(&args, "slices",
                    pixels < 640 * 480     ? "4"
                    : pixels < 1920 * 1080 ? "16"
                                           : "24",
                    0);
    }
    for (const auto &[key, value] : opt.codec_options)
        av_dict_set(&args, key.c_str(), value.c_str(), 0);
    int rc = avcodec_open2(encoder, codec, &args);
    const AVDictionaryEntry *left = av_dict_get(args, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    const std::string unknown = left != nullptr ? left->key : "";
    av_dict_free(&args);
    if (rc < 0)
        return fail(std::string("cannot start the ") + codec->name + " encoder", rc, reason);
    if (!unknown.empty())
        return fail(std::string("the ") + codec->name + " encoder has no option '" + unknown + "'",
                    0, reason);

    video = avformat_new_stream(format, nullptr);
    if (video == nullptr || (rc = avcodec_parameters_from_context(video->codecpar, encoder)) < 0)
        return fail("cannot add the video stream", video == nullptr ? 0 : rc, reason);
    video->time_base = encoder->time_base;
    video->avg_frame_rate = in.rate;
    video->disposition = src->disposition;
    av_dict_copy(&video->metadata, src->metadata, 0);
    map[size_t(in.stream)] = video->index;
    return true;
}

// Every other stream, as it is; one the container cannot hold is an error for audio and
// subtitles, and left out with a warning for data such as time codes.
bool Output::add_copies(std::string &reason) {
    for (unsigned i = 0; i < in.format->nb_streams; i++) {
        const AVStream *src = in.format->streams[i];
        if (int(i) == in.stream)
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
        AVStream *out = avformat_new_stream(format, nullptr);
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

bool Output::start(FILE *f, const AVCodec *codec, std::string &reason) {
    file.file = f;
    int rc = avformat_alloc_output_context2(&format, nullptr, raw ? "rawvideo" : nullptr,
                                            raw ? nullptr : path.c_str());
    if (rc < 0 || format == nullptr)
        return fail("cannot tell a video container from the file name", 0, reason);
    auto *buffer = static_cast<unsigned char *>(av_malloc(1 << 16));
    io = buffer != nullptr ? avio_alloc_context(buffer, 1 << 16, 1, &file, nullptr, file_write,
                                                raw ? nullptr : file_seek)
                           : nullptr;
    if (io == nullptr) {
        av_free(buffer);
        return fail("not enough memory", 0, reason);
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    map.assign(in.format->nb_streams, -1);
    if (!open_encoder(codec, reason) || !add_copies(reason))
        return false;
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
    if ((rc = avformat_write_header(format, nullptr)) < 0)
        return fail("cannot start the file", rc, reason);

    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (frame == nullptr || packet == nullptr)
        return fail("not enough memory", 0, reason);
    frame->format = encoder->pix_fmt;
    frame->width = encoder->width;
    frame->height = encoder->height;
    frame->colorspace = encoder->colorspace;
    frame->color_range = encoder->color_range;
    frame->color_primaries = encoder->color_primaries;
    frame->color_trc = encoder->color_trc;
    if ((rc = av_frame_get_buffer(frame, 0)) < 0)
        return fail("not enough memory", rc, reason);

    in.sink = [this](AVPacket *p, std::string &error) {
        const int to = map[size_t(p->stream_index)];
        if (to < 0)
            return true;
        av_packet_rescale_ts(p, in.format->streams[p->stream_index]->time_base,
                             format->streams[to]->time_base);
        p->stream_index = to;
        p->pos = -1;
        const int rc = av_interleaved_write_frame(format, p);
        if (rc >= 0)
            return true;
        std::string reason;
        fail("cannot write a packet", rc, reason);
        error = path + ": " + reason;
        return false;
    };
    return true;
}

bool Output::write_packets(std::string &reason) {
    for (;;) {
        int rc = avcodec_receive_packet(encoder, packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0)
            return fail("cannot encode", rc, reason);
        av_packet_rescale_ts(packet, encoder->time_base, video->time_base);
        packet->stream_index = video->index;
        // Bare frames are one stream, with nothing to interleave: each is written as it comes.
        rc = raw ? av_write_frame(format, packet) : av_interleaved_write_frame(format, packet);
        if (rc < 0)
            return fail("cannot write a frame", rc, reason);
    }
}

// The lossless path moves bytes and computes nothing, so nothing can round.
void to_bgr0(const RasterView &px, AVFrame *out) {
    for (uint32_t y = 0; y < px.height; y++) {
        const uint8_t *s = px.pixels + size_t(y) * px.width * px.channels;
        uint8_t *d = out->data[0] + size_t(y) * size_t(out->linesize[0]);
        for (uint32_t x = 0; x < px.width; x++, s += px.channels, d += 4) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 0;
        }
    }
}

void keep_buffer(void *, uint8_t *) {}

// RGB into the encoder's format with the matrix and range it is tagged with, on the encoding
// threads' count.
int Output::convert(const RasterView &px) {
    const AVPixelFormat src = px.channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    if (sws == nullptr || src != sws_format) {
        sws_freeContext(sws);
        sws_format = src;
        if ((sws = sws_alloc_context()) == nullptr)
            return AVERROR(ENOMEM);
        av_opt_set_int(sws, "srcw", encoder->width, 0);
        av_opt_set_int(sws, "srch", encoder->height, 0);
        av_opt_set_int(sws, "src_format", src, 0);
        av_opt_set_int(sws, "dstw", encoder->width, 0);
        av_opt_set_int(sws, "dsth", encoder->height, 0);
        av_opt_set_int(sws, "dst_format", encoder->pix_fmt, 0);
        av_opt_set_int(sws, "sws_flags",
                       SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP | SWS_BITEXACT, 0);
        av_opt_set_int(sws, "threads", opt.threads, 0);
        const int rc = sws_init_context(sws, nullptr, nullptr);
        if (rc < 0) {
            sws_freeContext(sws);
            sws = nullptr;
            return rc;
        }
        if (!is_rgb(encoder->pix_fmt))
            sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                     sws_getCoefficients(sws_matrix_of(matrix)), full_range, 0,
                                     1 << 16, 1 << 16);
    }
    // The caller's pixels, lent to a frame that never frees them.
    AVFrame *rgb = av_frame_alloc();
    AVBufferRef *lent = rgb != nullptr
                            ? av_buffer_create(const_cast<uint8_t *>(px.pixels), px.size,
                                               keep_buffer, nullptr, AV_BUFFER_FLAG_READONLY)
                            : nullptr;
    if (lent == nullptr) {
        av_frame_free(&rgb);
        return AVERROR(ENOMEM);
    }
    rgb->buf[0] = lent;
    rgb->data[0] = const_cast<uint8_t *>(px.pixels);
    rgb->linesize[0] = int(px.width * px.channels);
    rgb->width = int(px.width);
    rgb->height = int(px.height);
    rgb->format = src;
    const int rc = sws_scale_frame(sws, frame, rgb);
    av_frame_free(&rgb);
    return rc;
}

// A bare frame in the layout of the output is its bytes: written as they are, after what the
// muxer has buffered, with no conversion, encoder or muxer between to copy them.
bool Output::write_bare(const RasterView &px, std::string &reason) {
    avio_flush(io);
    if (file.err == 0 && std::fwrite(px.pixels, 1, px.size, file.file) != px.size)
        file.err = errno != 0 ? errno : EIO;
    if (file.err != 0 || std::fflush(file.file) != 0)
        return fail("", 0, reason);
    return true;
}

// One frame into the encoder (null: the end), and what it gives out into the file.
bool Output::encode(const VideoFrame *f, std::string &reason) {
    if (f == nullptr) {
        const int rc = avcodec_send_frame(encoder, nullptr);
        if (rc < 0)
            return fail("cannot finish encoding", rc, reason);
        return write_packets(reason);
    }
    const RasterView &px = f->pixels;
    if (px.width != in.info.width || px.height != in.info.height ||
        (px.channels != 3 && px.channels != 4) ||
        px.size != size_t(px.width) * px.height * px.channels || px.pixels == nullptr)
        return fail("frame " + std::to_string(f->index) + " is not " +
                        std::to_string(in.info.width) + " x " + std::to_string(in.info.height) +
                        " RGB",
                    0, reason);
    if (raw && encoder->pix_fmt == (px.channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24))
        return write_bare(px, reason);
    int rc = av_frame_make_writable(frame);
    if (rc < 0)
        return fail("not enough memory", rc, reason);
    if (encoder->pix_fmt == AV_PIX_FMT_BGR0)
        to_bgr0(px, frame);
    else if ((rc = convert(px)) < 0)
        return fail(std::string("cannot convert RGB to ") + av_get_pix_fmt_name(encoder->pix_fmt),
                    rc, reason);
    frame->pts = f->pts;
    if ((rc = avcodec_send_frame(encoder, frame)) < 0)
        return fail("cannot encode frame " + std::to_string(f->index), rc, reason);
    if (!write_packets(reason))
        return false;
    // A pipe's reader has each frame as soon as it is fixed, and every whole one after a failure.
    if (raw) {
        avio_flush(io);
        if (file.err != 0 || std::fflush(file.file) != 0)
            return fail("", 0, reason);
    }
    return true;
}

// Every frame that `frames` gives, encoded into `file`, and the container finished.
bool write_frames(Output &out, FILE *file, const AVCodec *codec, const FrameSource &frames,
                  std::string &source_error, std::string &reason) {
    if (!out.start(file, codec, reason))
        return false;
    for (;;) {
        VideoFrame f;
        const int got = frames(f, source_error);
        if (got < 0) {
            reason = "abandoned";
            return false;
        }
        if (got == 0)
            break;
        if (!out.encode(&f, reason))
            return false;
    }
    if (!out.encode(nullptr, reason))
        return false;
    const int rc = av_write_trailer(out.format);
    if (rc < 0)
        return out.fail("cannot finish the file", rc, reason);
    avio_flush(out.io);
    if (out.file.err != 0 || std::fflush(file) != 0)
        return out.fail("", 0, reason);
    return true;
}

// A pipe's reader cannot be given a whole output or none: the frames go out as they come, and
// a failure says that what came is incomplete.
bool stream_frames(VideoReader::Impl &in, const VideoWriteOptions &opt, const FrameSource &frames,
                   std::vector<std::string> &warnings, std::string &error) {
    const char *name = "standard output";
    std::string source_error, reason;
    Output out(name, in, opt, warnings);
    out.raw = true;
    widen_pipe(::fileno(stdout));
    if (write_frames(out, stdout, avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO), frames, source_error,
                     reason))
        return true;
    error = !source_error.empty() ? source_error : std::string(name) + ": " + reason;
    error += " (the frames written to standard output are incomplete)";
    return false;
}

} // namespace

bool write_video(const std::string &path, VideoReader &source, const VideoWriteOptions &opt,
                 const FrameSource &frames, std::vector<std::string> &warnings,
                 std::string &error) {
    quiet_ffmpeg_log();
    VideoReader::Impl &in = *source.impl_;
    if (in.format == nullptr) {
        error = path + ": no source video is open";
        return false;
    }
    if (path == "-")
        return stream_frames(in, opt, frames, warnings, error);
    if (av_guess_format(nullptr, path.c_str(), nullptr) == nullptr) {
        error = path + ": cannot tell a video container from the file name (.mkv, .mov, .mp4...)";
        return false;
    }
    const AVCodec *codec = find_encoder(opt.codec);
    if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
        error = path + ": no video encoder named '" + opt.codec + "'";
        return false;
    }
    std::string source_error;
    std::vector<std::string> notes;
    const bool ok = write_file_atomic(
        path,
        [&](FILE *file, std::string &reason) {
            Output out(path, in, opt, notes);
            return write_frames(out, file, codec, frames, source_error, reason);
        },
        error);
    if (!ok && !source_error.empty())
        error = source_error;
    if (ok)
        warnings.insert(warnings.end(), notes.begin(), notes.end());
    return ok;
}

} // namespace vesk::host
