// The reader's public face: each call goes to its state (reader_state.h), which a failed open
// leaves empty.
#include "host/video/reader_state.h"

namespace vesk::host {

void FreeFrame::operator()(AVFrame *frame) const {
    av_frame_free(&frame);
}

// The state exists from construction on, so the calls below can use impl_ before any open().
VideoReader::VideoReader() : impl_(std::make_unique<Impl>()) {}
VideoReader::~VideoReader() = default;

bool VideoReader::open(const std::string &path, const VideoReadOptions &opt, std::string &error) {
    // A fresh state for each open: references got earlier from info(), source() or cut() end here.
    impl_ = std::make_unique<Impl>();
    // "-" means standard input only along with raw options; otherwise it stays an ordinary path.
    impl_->from_stdin = opt.raw.given() && path == "-";
    impl_->path = impl_->from_stdin ? "standard input" : path;
    if (!impl_->open(opt, error)) {
        impl_ = std::make_unique<Impl>();
        return false;
    }
    return true;
}

bool VideoReader::open_bytes(const uint8_t *data, size_t size, const std::string &name,
                             const VideoReadOptions &opt, std::string &error) {
    impl_ = std::make_unique<Impl>();
    impl_->path = name;
    // The caller's bytes must outlive the reading: a decoder that takes over from the segments
    // opens them again.
    impl_->memory = MemoryInput{data, size, 0};
    if (!impl_->open(opt, error)) {
        impl_ = std::make_unique<Impl>();
        return false;
    }
    return true;
}

const VideoInfo &VideoReader::info() const {
    return impl_->info;
}

const VideoSource &VideoReader::source() const {
    return *impl_;
}

int VideoReader::next(const PixelStorage &storage, VideoFrame &frame, std::string &error) {
    return impl_->next(storage, frame, error);
}

int VideoReader::next_decoded(DecodedFrame &frame, std::string &error) {
    return impl_->next_decoded(frame, error);
}

// Call it after open() and before reading; later, or for raw input, one decoder or an unsupported
// codec, it does nothing and next_any() decodes as next_decoded() does.
void VideoReader::decode_in_segments(unsigned decoders, unsigned threads, size_t waiting) {
    impl_->decode_in_segments(decoders, threads, waiting);
}

// Gives 1 for a frame, 0 at the end and below 0 on failure; 2 means frames from frame.index on
// come again.
int VideoReader::next_any(DecodedFrame &frame, std::string &error) {
    return impl_->next_any(frame, error);
}

int64_t VideoReader::lowest_to_come() const {
    return impl_->lowest_to_come();
}

const std::string &VideoReader::cut() const {
    return impl_->cut;
}

bool VideoReader::pass_packets(const PacketSink &sink, std::string &error) {
    return impl_->pass_packets(sink, error);
}

} // namespace vesk::host
