// FFmpeg's log, caught: it prints nowhere. Its last error-level line on each thread is kept for
// the reason of a failure, and the error-level lines of chosen decoders are counted, as damage
// that a decoder may only log while it conceals it.
#ifndef VESK_HOST_VIDEO_FFMPEG_LOG_H
#define VESK_HOST_VIDEO_FFMPEG_LOG_H

#include <atomic>
#include <cstdint>
#include <string>

namespace vesk::host {

// Installed once, by the first reader or writer.
void quiet_ffmpeg_log();
// "reason" for an FFmpeg error code, with FFmpeg's own last line when it said more.
std::string ffmpeg_reason(int code);
// Drops the last line, for a failure said in words of our own.
void forget_ffmpeg_line();
// The frame size that FFmpeg's last line refused as too large for its image buffers
// ("Picture size WxH is invalid"), when that is what it said; the line stays.
bool ffmpeg_refused_picture_size(uint64_t &width, uint64_t &height);

// Counts the error-level lines that FFmpeg logs for a decoder whose context names `owner` in
// its opaque field, into `counter`, while it lives.
class ErrorCount {
  public:
    ErrorCount(const void *owner, std::atomic<int> *counter);
    ~ErrorCount();
    ErrorCount(const ErrorCount &) = delete;
    ErrorCount &operator=(const ErrorCount &) = delete;

  private:
    const void *owner_;
};

} // namespace vesk::host

#endif
