// Frame ranges as users write them: "A:B" frame indices with B excluded, or a start and a
// duration in seconds.
#include "host/video_files.h"

#include <cerrno>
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

} // namespace vesk::host
