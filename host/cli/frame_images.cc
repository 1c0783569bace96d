/*
 * Turns each video frame into a host image without an extra copy: the reader is given a callback
 * that creates the one-layer image and returns its pixel pointer, so decoding or conversion writes
 * straight into the layer. Destroying a FrameImage hands its pixel buffer to SpareFrames, where a
 * later frame's callback picks it up.
 */
#include "host/cli/frame_images.h"

#include <algorithm>

#include "host/base/failure.h"
#include "hostlib/host.h"

namespace vesk::host::video_work {

// Either part may be unset: pixels stays null when the reader never asked for storage, and results
// when no process was recorded for the frame.
FrameImage::~FrameImage() {
    if (results != nullptr)
        give_back_written(core, li.image, *results);
    if (pixels != nullptr)
        spare.give_buffer(core.take_reusable(pixels));
}

namespace {

// Where a frame's pixels go: the layer of a new image in fi, in a spare buffer when there is
// one. Why the image could not be made is left in refused.
PixelStorage layer_storage(FrameImage &fi, const std::string &name, SpareFrames &spare,
                           std::string &refused) {
    // The callback holds references to the caller's locals, so it must not be kept beyond the
    // reader call it is passed to.
    return [&fi, &name, &spare, &refused](uint32_t width, uint32_t height,
                                          uint32_t channels) -> uint8_t * {
        // With no spare this is a default-constructed buffer, passed on all the same.
        SharedBuffer reused = spare.take_buffer();
        const OneLayerImage made = fi.core.create_one_layer_image(
            name, width, height, channels == 4 ? RGBA_IMAGE : RGB_IMAGE, refused, &reused);
        fi.li.image = made.image;
        fi.li.layer = made.layer;
        fi.li.width = width;
        fi.li.height = height;
        fi.pixels = made.pixels;
        return made.pixels;
    };
}

} // namespace

void convert_frame(const VideoReader &reader, const std::string &name, SpareFrames &spare,
                   unsigned threads, DecodedFrame &decoded, std::unique_ptr<FrameImage> &out) {
    auto fi = std::make_unique<FrameImage>(spare);
    std::string refused, error;
    if (!reader.convert(decoded, layer_storage(*fi, name, spare, refused), fi->frame, error,
                        threads))
        throw Failure{2, refused.empty() ? error : error + " (" + refused + ")"};
    // Reached only on success; a throw above destroys fi and leaves out as it was.
    out = std::move(fi);
}

int read_frame(VideoReader &reader, const std::string &name, SpareFrames &spare,
               std::unique_ptr<FrameImage> &out, std::string &error) {
    auto fi = std::make_unique<FrameImage>(spare);
    std::string refused;
    const int rc = reader.next(layer_storage(*fi, name, spare, refused), fi->frame, error);
    if (rc < 0 && !refused.empty())
        error += " (" + refused + ")";
    // For 0 or -1, fi is destroyed here and out keeps its former value.
    if (rc == 1)
        out = std::move(fi);
    return rc;
}

} // namespace vesk::host::video_work
