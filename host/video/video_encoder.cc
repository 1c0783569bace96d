// The output's video: the encoder asked for (FFV1 in bgr0 by default), in a pixel format it
// takes, tagged as what its pixels are, and its stream in the container.
#include "host/video/video_output.h"
#include "host/video/video_scale.h"

#include <algorithm>
#include <cstring>

#include "host/base/cores.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace vesk::host {

const AVCodec *find_encoder(const std::string &name) {
    if (name.empty())
        return avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (const AVCodec *c = avcodec_find_encoder_by_name(name.c_str()))
        return c;
    const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(name.c_str());
    return d != nullptr ? avcodec_find_encoder(d->id) : nullptr;
}

bool VideoOutput::open_encoder(const AVCodec *codec, std::string &reason) {
    encoder.reset(avcodec_alloc_context3(codec));
    if (encoder == nullptr)
        return fail("not enough memory", 0, reason);
    const AVPixelFormat pix = encoder_format(codec);
    if (pix == AV_PIX_FMT_NONE)
        return fail(std::string("the ") + codec->name + " encoder takes no pixel format we make", 0,
                    reason);
    describe_frames(pix);
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return open_with_options(codec, reason) && add_video_stream(reason);
}

// Bare frames keep the source's layout; FFV1 takes bgr0, its only 8-bit RGB without alpha;
// another encoder its format nearest to RGB.
AVPixelFormat VideoOutput::encoder_format(const AVCodec *codec) const {
    if (raw)
        return in.opt.raw.rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    if (codec->id == AV_CODEC_ID_FFV1)
        return AV_PIX_FMT_BGR0;
    return codec->pix_fmts != nullptr
               ? avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AV_PIX_FMT_RGB24, 0, nullptr)
               : AV_PIX_FMT_RGB24;
}

// The frames' size, timing and colour, as the encoder is to take them.
void VideoOutput::describe_frames(AVPixelFormat pix) {
    const AVStream *src = in.format->streams[in.stream];
    encoder->width = int(in.info.width);
    encoder->height = int(in.info.height);
    encoder->pix_fmt = pix;
    encoder->time_base = in.time_base;
    if (in.rate.num > 0)
        encoder->framerate = in.rate;
    encoder->sample_aspect_ratio = src->sample_aspect_ratio.num > 0
                                       ? src->sample_aspect_ratio
                                       : src->codecpar->sample_aspect_ratio;
    // Frame threads would hold frames back from the pipe; a bare frame is one copy. Frames
    // shared out among copies of the encoder share the threads out too.
    encoder->thread_count = raw ? 1 : int(opt.threads);
    if (lanes_wanted() > 0)
        encoder->thread_count = int(std::max(1u, or_all_cores(opt.threads) / lanes_wanted()));
    // Tagged as what the pixels are: RGB values stay those of the source's primaries and
    // transfer; YUV is made with the matrix the source was decoded with.
    encoder->color_primaries = in.colour.primaries;
    encoder->color_trc = in.colour.transfer;
    if (is_rgb(pix)) {
        encoder->colorspace = AVCOL_SPC_RGB;
        encoder->color_range = AVCOL_RANGE_JPEG;
    } else {
        matrix =
            in.colour.matrix != AVCOL_SPC_RGB ? in.colour.matrix : matrix_for_rows(in.info.height);
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(pix);
        full_range = d != nullptr && std::strncmp(d->name, "yuvj", 4) == 0;
        encoder->colorspace = matrix;
        encoder->color_range = full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
}

bool VideoOutput::open_with_options(const AVCodec *codec, std::string &reason) {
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
    AVDictionary *given = nullptr;
    av_dict_copy(&given, args, 0);
    const int rc = avcodec_open2(encoder.get(), codec, &args);
    const AVDictionaryEntry *left = av_dict_get(args, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    const std::string unknown = left != nullptr ? left->key : "";
    av_dict_free(&args);
    bool ok = true;
    if (rc < 0)
        ok = fail(std::string("cannot start the ") + codec->name + " encoder", rc, reason);
    else if (!unknown.empty())
        ok = fail(std::string("the ") + codec->name + " encoder has no option '" + unknown + "'", 0,
                  reason);
    else if (lanes_wanted() > 0)
        ok = start_lanes(codec, given, reason);
    av_dict_free(&given);
    return ok;
}

// FFV1 as a run writes it by default, a keyframe every frame, whose frames share out among
// copies of the encoder, a copy for every four threads: measured at 1080p, one encoder on 15
// threads keeps 4.4 of them busy, as a frame's slices wait for its last, and one on 4 keeps 3.
// Each copy holds a packet buffer of some 160 bytes a pixel that FFmpeg zeroes whole (334 MB at
// 1080p), so the copies are held to about 700 MB together: two at 1080p, one at 2160p. Options
// of the user's may make frames depend on each other, and bare frames have no encoder to share:
// 0. A single copy still encodes on threads of its own, beside the decoding and writing.
unsigned VideoOutput::lanes_wanted() const {
    if (raw || !opt.codec_options.empty() || encoder->codec_id != AV_CODEC_ID_FFV1)
        return 0;
    const uint64_t each = 160 * uint64_t(in.info.width) * in.info.height + 1;
    const auto fit = unsigned(std::min<uint64_t>((700ull << 20) / each, 4));
    return std::clamp(std::min(or_all_cores(opt.threads) / 4, fit), 1u, 4u);
}

bool VideoOutput::start_lanes(const AVCodec *codec, const AVDictionary *args, std::string &reason) {
    if (encoder->gop_size != 1 || (encoder->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)))
        return true;
    lanes = std::make_unique<EncoderLanes>();
    // Two frames a copy: one being encoded and one waiting for it.
    const unsigned n = lanes_wanted();
    return lanes->start(codec, encoder.get(), args, n, 2 * size_t(n), reason) ||
           fail(reason, 0, reason);
}

bool VideoOutput::add_video_stream(std::string &reason) {
    const AVStream *src = in.format->streams[in.stream];
    video = avformat_new_stream(format.get(), nullptr);
    int rc = 0;
    if (video == nullptr ||
        (rc = avcodec_parameters_from_context(video->codecpar, encoder.get())) < 0)
        return fail("cannot add the video stream", video == nullptr ? 0 : rc, reason);
    video->time_base = encoder->time_base;
    video->avg_frame_rate = in.rate;
    video->disposition = src->disposition;
    av_dict_copy(&video->metadata, src->metadata, 0);
    map[size_t(in.stream)] = video->index;
    return true;
}

} // namespace vesk::host
