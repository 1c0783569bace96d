/*
 * Keeps a one-line progress bar on stderr, rewritten in place. Each advance() counts one item and
 * may redraw; clear() wipes the line for other output, and finish() ends it with a newline. shown_
 * ties them together: it is true while a bar stands on the line.
 */
#include "host/cli/batch_progress.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace vesk::host {

namespace {

std::string clock_text(double seconds) {
    // Rounded before it is split, so 59.6 gives 1:00, not 0:60.
    const long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

BatchProgress::BatchProgress(bool enabled, size_t total)
    : enabled_(enabled && ::isatty(2)), total_(total), start_(Clock::now()) {}

// Ends the line when an exception skips finish(); after finish() it does nothing.
BatchProgress::~BatchProgress() {
    finish();
}

void BatchProgress::clear() {
    if (!shown_)
        return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
}

void BatchProgress::advance() {
    done_++;
    const Clock::time_point now = Clock::now();
    // After clear() the bar returns at once, however recent the last draw.
    if (!shown_ || done_ == total_ || now - drawn_ >= std::chrono::milliseconds(100))
        draw();
}

void BatchProgress::draw() {
    if (!enabled_)
        return;
    drawn_ = Clock::now();
    const double seconds = std::chrono::duration<double>(drawn_ - start_).count();
    const double rate = seconds > 0 ? done_ / seconds : 0;
    if (total_ == UNKNOWN) {
        std::fprintf(stderr, "\r\033[K%zu done %.1f/s", done_, rate);
        std::fflush(stderr);
        shown_ = true;
        return;
    }
    // Keeps total - done_ from wrapping below zero and filled within width: 7 of 20 fills 7 * 30 /
    // 20 = 10.
    const size_t total = std::max(total_, done_);
    constexpr size_t width = 30;
    const size_t filled = total == 0 ? width : done_ * width / total;
    std::string bar(filled, '#');
    bar.append(width - filled, '.');
    std::string left = rate > 0 ? clock_text((total - done_) / rate) + " left" : "";
    std::fprintf(stderr, "\r\033[K%zu/%zu [%s] %.1f/s %s", done_, total, bar.c_str(), rate,
                 left.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void BatchProgress::finish() {
    if (!shown_)
        return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    shown_ = false;
}

} // namespace vesk::host
