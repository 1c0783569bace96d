// Video writing over libavcodec and libavformat: the container started, then filled by the
// caller's loop (the fixed frames encoded, the source's other packets copied) and finished, all
// into the temporary file that write_file_atomic renames; or bare frames through the rawvideo
// muxer, streamed to standard output.
#include "host/base/file_util.h"
#include "host/video/video_output.h"
#include "host/video/video_scale.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace vesk::host {

namespace {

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

} // namespace

bool VideoOutput::fail(const std::string &what, int code, std::string &reason) {
    reason = file.err != 0 ? "cannot write file: " + std::string(std::strerror(file.err))
                           : what + (code < 0 ? ": " + ffmpeg_reason(code) : "");
    return false;
}

bool VideoOutput::start(FILE *f, const AVCodec *codec, std::string &reason) {
    file.file = f;
    AVFormatContext *made = nullptr;
    int rc = avformat_alloc_output_context2(&made, nullptr, raw ? "rawvideo" : nullptr,
                                            raw ? nullptr : path.c_str());
    format.reset(made);
    if (rc < 0 || format == nullptr)
        return fail("cannot tell a video container from the file name", 0, reason);
    io = make_io(&file, true, nullptr, file_write, raw ? nullptr : file_seek);
    if (io == nullptr)
        return fail("not enough memory", 0, reason);
    format->pb = io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    map.assign(in.format->nb_streams, -1);
    if (!raw) {
        timecode = in.info.timecode; // as the reader found it
        timecode_rate = {in.info.timecode_rate_num, in.info.timecode_rate_den};
    }
    if (!open_encoder(codec, reason) || !add_copies(reason) || !copy_chapters(reason))
        return false;
    // A pipe's reader has the header at once; a file's waits for its first frame.
    if (raw && !begin(-1, reason))
        return false;
    return make_frame(reason);
}

// The frame that the encoder takes each picture in, and the packet it gives them out in.
bool VideoOutput::make_frame(std::string &reason) {
    packet.reset(av_packet_alloc());
    if (packet == nullptr)
        return fail("not enough memory", 0, reason);
    return new_frame(reason);
}

bool VideoOutput::new_frame(std::string &reason) {
    frame.reset(av_frame_alloc());
    if (frame == nullptr)
        return fail("not enough memory", 0, reason);
    frame->format = encoder->pix_fmt;
    frame->width = encoder->width;
    frame->height = encoder->height;
    frame->colorspace = encoder->colorspace;
    frame->color_range = encoder->color_range;
    frame->color_primaries = encoder->color_primaries;
    frame->color_trc = encoder->color_trc;
    const int rc = av_frame_get_buffer(frame.get(), 0);
    return rc >= 0 || fail("not enough memory", rc, reason);
}

bool VideoOutput::write_packets(std::string &reason) {
    for (;;) {
        const int rc = avcodec_receive_packet(encoder.get(), packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0)
            return fail("cannot encode", rc, reason);
        if (!write_packet(packet.get(), reason))
            return false;
    }
}

// A packet of the video, with the duration of its frame, into the file.
bool VideoOutput::write_packet(AVPacket *p, std::string &reason) {
    if (const auto d = durations.find(p->pts); d != durations.end()) {
        p->duration = d->second;
        durations.erase(d);
    }
    av_packet_rescale_ts(p, encoder->time_base, video->time_base);
    p->stream_index = video->index;
    // Bare frames are one stream, with nothing to interleave: each is written as it comes.
    const int rc =
        raw ? av_write_frame(format.get(), p) : av_interleaved_write_frame(format.get(), p);
    return rc >= 0 || fail("cannot write a frame", rc, reason);
}

// RGB into the encoder's format with the matrix and range it is tagged with, on the encoding
// threads' count.
int VideoOutput::convert(const RasterView &px) {
    const AVPixelFormat src = rgb_format(px.channels);
    if (sws == nullptr || src != sws_format) {
        sws_format = src;
        const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP | SWS_BITEXACT;
        const int rc =
            make_scaler(sws, px.width, px.height, src, encoder->pix_fmt, flags, opt.threads);
        if (rc < 0)
            return rc;
        if (!is_rgb(encoder->pix_fmt))
            sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                     sws_getCoefficients(sws_matrix_of(matrix)), full_range, 0,
                                     1 << 16, 1 << 16);
    }
    const FramePtr rgb =
        lend_pixels(const_cast<uint8_t *>(px.pixels), px.width, px.height, px.channels, true);
    if (rgb == nullptr)
        return AVERROR(ENOMEM);
    return sws_scale_frame(sws.get(), frame.get(), rgb.get());
}

// What the muxer has buffered, out into the file, and the file's buffer to its descriptor.
bool VideoOutput::flush(std::string &reason) {
    avio_flush(io.get());
    if (file.err != 0 || std::fflush(file.file) != 0)
        return fail("", 0, reason);
    return true;
}

// A bare frame in the layout of the output is its bytes: written as they are, after what the
// muxer has buffered, with no conversion, encoder or muxer between to copy them.
bool VideoOutput::write_bare(const RasterView &px, std::string &reason) {
    avio_flush(io.get());
    if (file.err == 0 && std::fwrite(px.pixels, 1, px.size, file.file) != px.size)
        file.err = errno != 0 ? errno : EIO;
    if (file.err != 0 || std::fflush(file.file) != 0)
        return fail("", 0, reason);
    return true;
}

// The frame waiting in `frame` into the encoder, to show for `duration`.
bool VideoOutput::send_held(int64_t duration, std::string &reason) {
    held = false;
    if (duration > 0)
        durations[frame->pts] = duration;
    frame->pkt_duration = duration;
    if (lanes != nullptr) {
        // The frame goes to the copy that takes it, and the next is filled in a spare one.
        FramePtr sent = std::move(frame);
        frame = lanes->spare();
        if (frame == nullptr && !new_frame(reason))
            return false;
        return lanes->send(std::move(sent), held_index, write_lane_packet, reason);
    }
    const int rc = avcodec_send_frame(encoder.get(), frame.get());
    if (rc < 0)
        return fail("cannot encode frame " + std::to_string(held_index), rc, reason);
    return write_packets(reason);
}

bool VideoOutput::encode(const VideoFrame *f, std::string &reason) {
    if (f == nullptr) {
        if (!started && !begin(-1, reason))
            return false;
        if (held && !send_held(held_duration, reason))
            return false;
        if (lanes != nullptr && !lanes->finish(write_lane_packet, reason))
            return false;
        const int rc = avcodec_send_frame(encoder.get(), nullptr);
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
    if (raw && encoder->pix_fmt == rgb_format(px.channels))
        return write_bare(px, reason);
    if (!started && !begin(f->index, reason))
        return false;
    // The frame before shows until this one's time; a time stamp out of order leaves it its own.
    if (held && !send_held(f->pts > frame->pts ? f->pts - frame->pts : held_duration, reason))
        return false;
    int rc = av_frame_make_writable(frame.get());
    if (rc < 0)
        return fail("not enough memory", rc, reason);
    if (encoder->pix_fmt == AV_PIX_FMT_BGR0)
        to_bgr0(px, frame.get());
    else if ((rc = convert(px)) < 0)
        return fail(std::string("cannot convert RGB to ") + av_get_pix_fmt_name(encoder->pix_fmt),
                    rc, reason);
    frame->pts = f->pts;
    held = true;
    held_index = f->index;
    held_duration = f->duration > 0 || in.rate.num <= 0
                        ? f->duration
                        : av_rescale_q(1, av_inv_q(in.rate), encoder->time_base);
    if (!raw)
        return true;
    // A pipe's reader has each frame as soon as it is fixed, and every whole one after a failure.
    return send_held(held_duration, reason) && flush(reason);
}

bool VideoOutput::finish(std::string &reason) {
    if (!encode(nullptr, reason))
        return false;
    const int rc = av_write_trailer(format.get());
    if (rc < 0)
        return fail("cannot finish the file", rc, reason);
    return flush(reason);
}

bool VideoWriter::failed(const std::string &reason, std::string &error) {
    error = out_.path + ": " + reason;
    if (failure_.empty())
        failure_ = error;
    return false;
}

bool VideoWriter::write(const VideoFrame &frame, std::string &error) {
    std::string reason;
    return out_.encode(&frame, reason) || failed(reason, error);
}

bool VideoWriter::pass(AVPacket *packet, std::string &error) {
    std::string reason;
    return out_.pass(packet, reason) || failed(reason, error);
}

namespace {

// The output started in `file`, filled by `loop` and finished. When the loop stops, the
// output is abandoned, and loop_error says why: the loop's failure, or the writer's.
bool write_frames(VideoOutput &out, FILE *file, const AVCodec *codec, const WriteLoop &loop,
                  std::string &loop_error, std::string &reason) {
    if (!out.start(file, codec, reason))
        return false;
    VideoWriter writer(out);
    if (!loop(writer, loop_error) || !writer.failure().empty()) {
        if (loop_error.empty())
            loop_error = writer.failure();
        reason = "abandoned";
        return false;
    }
    return out.finish(reason);
}

// A pipe's reader cannot be given a whole output or none: the frames go out as they come, and
// a failure says that what came is incomplete.
bool stream_frames(const VideoSource &in, const VideoWriteOptions &opt, const WriteLoop &loop,
                   std::vector<std::string> &warnings, std::string &error) {
    const char *name = "standard output";
    std::string loop_error, reason;
    VideoOutput out(name, in, opt, warnings);
    out.raw = true;
    widen_pipe(::fileno(stdout));
    if (write_frames(out, stdout, avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO), loop, loop_error,
                     reason))
        return true;
    error = !loop_error.empty() ? loop_error : std::string(name) + ": " + reason;
    error += " (the frames written to standard output are incomplete)";
    return false;
}

} // namespace

bool write_video(const std::string &path, const VideoReader &source, const VideoWriteOptions &opt,
                 const WriteLoop &loop, std::vector<std::string> &warnings, std::string &error) {
    quiet_ffmpeg_log();
    const VideoSource &in = source.source();
    if (in.format == nullptr) {
        error = path + ": no source video is open";
        return false;
    }
    if (path == "-")
        return stream_frames(in, opt, loop, warnings, error);
    if (av_guess_format(nullptr, path.c_str(), nullptr) == nullptr) {
        error = path + ": cannot tell a video container from the file name (.mkv, .mov, .mp4...)";
        return false;
    }
    const AVCodec *codec = find_encoder(opt.codec);
    if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
        error = path + ": no video encoder named '" + opt.codec + "'";
        return false;
    }
    std::string loop_error;
    std::vector<std::string> notes;
    const bool ok = write_file_atomic(
        path,
        [&](FILE *file, std::string &reason) {
            VideoOutput out(path, in, opt, notes);
            return write_frames(out, file, codec, loop, loop_error, reason);
        },
        error);
    if (!ok && !loop_error.empty())
        error = loop_error;
    if (ok)
        warnings.insert(warnings.end(), notes.begin(), notes.end());
    return ok;
}

} // namespace vesk::host
