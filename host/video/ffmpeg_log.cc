// FFmpeg's log callback: the last error line a thread saw, and the error lines of counted
// decoders.
#include "host/video/ffmpeg_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace vesk::host {

namespace {

thread_local std::string last_ffmpeg_line;

// The decoders whose errors are counted, by the owner that a decoder's context (and its copies
// on frame threads) names in `opaque`.
std::mutex counted_lock;
// Guarded by counted_lock. The counters are borrowed, so each must outlive its entry; a second
// entry for the same owner replaces the first.
std::map<const void *, std::atomic<int> *> counted;

void count_decoder_error(void *avcl) {
    // An FFmpeg logging context begins with a pointer to its AVClass, so the class name can be
    // checked before the cast to a decoder.
    const AVClass *cls = avcl != nullptr ? *static_cast<const AVClass **>(avcl) : nullptr;
    if (cls == nullptr || std::strcmp(cls->class_name, "AVCodecContext") != 0)
        return;
    void *owner = static_cast<AVCodecContext *>(avcl)->opaque;
    // Held through the increment, so once ~ErrorCount has erased the entry no thread still touches
    // the counter.
    std::lock_guard<std::mutex> hold(counted_lock);
    if (auto it = counted.find(owner); it != counted.end())
        (*it->second)++;
}

void keep_error_line(void *avcl, int level, const char *fmt, va_list args) {
    // Lower levels are graver: fatal (8) and error (16) pass, warning (24) does not.
    if (level > AV_LOG_ERROR)
        return;
    count_decoder_error(avcl);
    char line[1024];
    // Zero leaves out the "[name @ address]" prefix, which ffmpeg_refused_picture_size() relies on
    // to match from the line's start.
    int print_prefix = 0;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (!text.empty())
        last_ffmpeg_line = text;
}

} // namespace

ErrorCount::ErrorCount(const void *owner, std::atomic<int> *counter) : owner_(owner) {
    std::lock_guard<std::mutex> hold(counted_lock);
    counted[owner] = counter;
}

ErrorCount::~ErrorCount() {
    std::lock_guard<std::mutex> hold(counted_lock);
    counted.erase(owner_);
}

void quiet_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(keep_error_line); });
}

std::string ffmpeg_reason(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    std::string reason = text;
    if (!reason.empty())
        reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
    // Compared with `text`, whose first letter is still as FFmpeg wrote it, so a line that only
    // repeats the code's message is not added.
    if (!last_ffmpeg_line.empty() && last_ffmpeg_line != text)
        reason += " (" + last_ffmpeg_line + ")";
    // A later failure on this thread must not quote this line.
    last_ffmpeg_line.clear();
    return reason;
}

void forget_ffmpeg_line() {
    last_ffmpeg_line.clear();
}

bool ffmpeg_refused_picture_size(uint64_t &width, uint64_t &height) {
    unsigned long long w = 0, h = 0;
    int end = 0;
    // %n is not counted in the 2 and is reached only if the words after the numbers match.
    // "Picture size 70000x70000 is invalid" sets `end` to 35, its whole length; other endings
    // leave 0 or fall short.
    if (std::sscanf(last_ffmpeg_line.c_str(), "Picture size %llux%llu is invalid%n", &w, &h,
                    &end) != 2 ||
        size_t(end) != last_ffmpeg_line.size())
        return false;
    width = w;
    height = h;
    return true;
}

} // namespace vesk::host
