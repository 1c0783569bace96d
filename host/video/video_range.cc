// Frame ranges as users write them: "A:B" frame indices with B excluded, or a start and a
// duration in seconds.
#include "host/video/video_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vesk::host {

namespace {

// A whole non-negative decimal number, or "" for none; false on anything else.
bool parse_index(const std::string &text, int64_t none, int64_t &out) {
    if (text.empty()) {
        out = none;
        return true;
    }
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    out = v;
    return true;
}

} // namespace

bool parse_frame_range(const std::string &text, FrameRange &range, std::string &error) {
    const size_t colon = text.find(':');
    FrameRange r;
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos ||
        !parse_index(text.substr(0, colon), 0, r.first) ||
        !parse_index(text.substr(colon + 1), -1, r.end)) {
        error = "frame range '" + text + "': expected FIRST:END, frame indices from 0 with END " +
                "excluded (\"0:100\" is the first hundred frames; either may be left out)";
        return false;
    }
    if (r.end >= 0 && r.end <= r.first) {
        error = "frame range '" + text + "': holds no frame (END is the first frame left out)";
        return false;
    }
    range = r;
    return true;
}

FrameRange time_range(double start, double duration) {
    FrameRange r;
    r.by_time = true;
    r.start = start;
    r.duration = duration;
    return r;
}

int64_t frames_in_range(const VideoInfo &info, const FrameRange &range) {
    const int64_t count = info.frame_count;
    if (count < 0 || (range.by_time && info.rate_num <= 0))
        return -1;
    int64_t first = range.first, end = range.end < 0 ? count : range.end;
    if (range.by_time) {
        // The first frame at or after a time, at the stream's rate from its first frame.
        auto at = [&](double t) {
            return int64_t(std::ceil((t - info.start_time) * info.frame_rate() - 1e-6));
        };
        first = at(range.start);
        end = range.duration < 0 ? count : at(std::max(range.start, 0.0) + range.duration);
    }
    first = std::clamp<int64_t>(first, 0, count);
    end = std::clamp<int64_t>(end, first, count);
    return end - first;
}

} // namespace vesk::host
