// Decoded frames to 8-bit RGB through libswscale, with the matrix and range that the stream's
// colour chose, on any thread: each conversion with a converter of its own.
#include "host/video/reader_state.h"
#include "host/video/signal_levels.h"
#include "host/video/video_scale.h"

#include <cerrno>

#include <algorithm>
#include <cstring>

#include "host/base/failure.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace vesk::host {

// Bilinear chroma, full chroma resolution and accurate rounding: the colours a careful display
// shows, not the fast path's shared chroma; bit-exact, so every machine and thread count gives
// the same bytes, sliced or not.
int VideoReader::Impl::make_converter(Converter &converter, unsigned threads,
                                      AVPixelFormat from) const {
    converter.from = from;
    converter.threads = threads;
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT;
    if (const int rc = make_scaler(converter.sws, info.width, info.height, from,
                                   rgb_format(channels), flags, threads);
        rc < 0)
        return rc;
    if (colour.matrix != AVCOL_SPC_RGB)
        sws_setColorspaceDetails(
            converter.sws.get(), sws_getCoefficients(sws_matrix_of(colour.matrix)),
            colour.full_range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    return 0;
}

// The decoded picture into rgb, the caller's memory.
bool VideoReader::Impl::scale(Converter &converter, unsigned threads, const AVFrame *picture,
                              uint8_t *rgb, std::string &error) const {
    const AVPixelFormat from = AVPixelFormat(picture->format);
    int rc = 0;
    if ((converter.sws == nullptr || from != converter.from || threads != converter.threads) &&
        (rc = make_converter(converter, threads, from)) < 0) {
        // Its threads may be what could not be had: one thread converts the same bytes.
        if (threads > 1)
            rc = make_converter(converter, 1, from);
        if (rc < 0) {
            converter.threads = 0;
            error = path +
                    (lack_of_memory(AVUNERROR(rc)) ? ": not enough memory for converting the "
                                                   : ": cannot convert the ") +
                    name_or_unknown(av_get_pix_fmt_name(from)) + " frames to RGB";
            return false;
        }
        converter.threads = threads; // asked for again, it is kept as it is
    }
    const FramePtr out = lend_pixels(rgb, info.width, info.height, channels, false);
    if (out == nullptr) {
        error = path + ": not enough memory";
        return false;
    }
    rc = sws_scale_frame(converter.sws.get(), out.get(), picture);
    if (rc < 0) {
        error = path + ": cannot convert frame to RGB: " + ffmpeg_reason(rc);
        return false;
    }
    return true;
}

bool VideoReader::Impl::convert(Converter &converter, unsigned threads, DecodedFrame &frame,
                                const PixelStorage &storage, VideoFrame &out,
                                std::string &error) const {
    if (frame.picture_ == nullptr) {
        error = path + ": no decoded frame to convert";
        return false;
    }
    const size_t bytes = size_t(info.width) * info.height * channels;
    uint8_t *rgb = storage(info.width, info.height, channels);
    bool ok = rgb != nullptr;
    if (!ok)
        error = path + ": not enough memory for frame " + std::to_string(frame.index);
    else if (frame.bare_)
        std::memcpy(rgb, frame.picture_->data[0], bytes);
    else
        ok = scale(converter, threads, frame.picture_.get(), rgb, error);
    frame.picture_.reset();
    if (!ok)
        return false;
    out.index = frame.index;
    out.pts = frame.pts;
    out.time = frame.time;
    out.duration = frame.duration;
    out.pixels = RasterView(info.width, info.height, channels, rgb, bytes);
    return true;
}

// Each conversion takes a converter no other is using, or makes one: as many are made as
// conversions run at once, and each keeps its scaling set up for the frames after.
bool VideoReader::convert(DecodedFrame &frame, const PixelStorage &storage, VideoFrame &out,
                          std::string &error, unsigned threads) const {
    Impl &in = *impl_;
    Impl::Converter converter;
    {
        std::lock_guard<std::mutex> hold(in.spare_lock);
        if (!in.spare_converters.empty()) {
            converter = std::move(in.spare_converters.back());
            in.spare_converters.pop_back();
        }
    }
    const bool ok = in.convert(converter, std::max(threads, 1u), frame, storage, out, error);
    std::lock_guard<std::mutex> hold(in.spare_lock);
    in.spare_converters.push_back(std::move(converter));
    return ok;
}

bool VideoReader::levels(const DecodedFrame &frame, LevelCounts &out, unsigned threads) const {
    if (!frame.has_picture() || frame.bare_)
        return false;
    return measure_levels(*frame.picture_, impl_->colour, out, threads);
}

std::string VideoReader::unmeasured_levels() const {
    if (impl_->opt.raw.given())
        return "bare RGB frames";
    const char *what = unmeasured_frames(av_get_pix_fmt(impl_->info.pixel_format.c_str()));
    return what != nullptr ? what : "";
}

} // namespace vesk::host
