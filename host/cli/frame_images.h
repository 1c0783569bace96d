// The frames of a video as the host holds them: each an image of one RGB layer, named after the
// file, in a host core of its own, as a still input would be, so that a frame's results equal
// those of the same pixels as a PNG. Their memory comes from the frames done with before them.
#ifndef VESK_HOST_CLI_FRAME_IMAGES_H
#define VESK_HOST_CLI_FRAME_IMAGES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/core/protocol_server.h"
#include "host/steps/input_image.h"
#include "host/video/video_files.h"
#include "hostlib/shared_buffer.h"

namespace vesk::host::video_work {

// The memory of frames done with, for the frames after them: a new frame's buffers would cost
// more in page faults, and their ending in unmapping, than the work on the frame itself. Kept
// to a few of each, as many as the frames on their way at once; shared by the threads.
class SpareFrames {
  public:
    explicit SpareFrames(size_t most) : most_(most) {}

    SharedBuffer take_buffer() { return take(buffers_); }
    void give_buffer(SharedBuffer b) { give(buffers_, std::move(b)); }
    std::vector<uint8_t> take_flat() { return take(flats_); }
    void give_flat(std::vector<uint8_t> f) { give(flats_, std::move(f)); }

  private:
    template <typename T> T take(std::vector<T> &from) {
        std::lock_guard<std::mutex> hold(lock_);
        if (from.empty())
            return T();
        T t = std::move(from.back());
        from.pop_back();
        return t;
    }
    template <typename T> void give(std::vector<T> &to, T t) {
        std::lock_guard<std::mutex> hold(lock_);
        if (to.size() < most_)
            to.push_back(std::move(t));
    }

    size_t most_;
    std::mutex lock_;
    std::vector<SharedBuffer> buffers_;
    std::vector<std::vector<uint8_t>> flats_;
};

// One frame as the host holds it. Once done with, its pixels' buffer goes back to the spares
// when nothing can see it any more, and the buffers that the plug-in wrote its layers into go
// back to it, to be written again.
struct FrameImage {
    explicit FrameImage(SpareFrames &s) : spare(s) {}
    ~FrameImage();
    FrameImage(const FrameImage &) = delete;
    FrameImage &operator=(const FrameImage &) = delete;

    SpareFrames &spare;
    HostCore core;
    LoadedImage li;
    VideoFrame frame;
    const uint8_t *pixels = nullptr;        // the layer's as decoded
    std::shared_ptr<PluginBuffers> results; // of the process that fixed the frame
};

// Converts a decoded frame straight into the layer of a new image, in a spare buffer when there
// is one; on any thread, on `threads` threads. A failure stops the work: Failure{2, reason}.
void convert_frame(const VideoReader &reader, const std::string &name, SpareFrames &spare,
                   unsigned threads, DecodedFrame &decoded, std::unique_ptr<FrameImage> &out);

// The next bare frame read straight into the layer of a new image, with nothing to convert: the
// reader's 1 with out set, 0 past the last frame, or -1 + error.
int read_frame(VideoReader &reader, const std::string &name, SpareFrames &spare,
               std::unique_ptr<FrameImage> &out, std::string &error);

} // namespace vesk::host::video_work

#endif
