/*
 * Draws a one-line bar on stderr that a carriage return redraws in place. Both init and update go
 * through draw, which sets shown_ once something is printed, so that finish, which the destructor
 * runs too, ends the line once.
 */
#include "host/core/progress.h"

#include <cstdio>
#include <unistd.h>

namespace vesk::host {

TerminalProgress::TerminalProgress(bool enabled) : enabled_(enabled && ::isatty(2)) {}

TerminalProgress::~TerminalProgress() {
    finish();
}

void TerminalProgress::init(const std::string &message) {
    message_ = message.substr(0, 40);
    last_percent_ = -1;
    draw(0);
}

void TerminalProgress::update(double fraction) {
    draw(fraction);
}

void TerminalProgress::draw(double fraction) {
    if (!enabled_)
        return;
    if (!(fraction >= 0)) // also NaN
        fraction = 0;
    if (fraction > 1)
        fraction = 1;
    int percent = int(fraction * 100);
    // 0.731 and 0.739 both give 73, so the second prints nothing; init's -1 lets 0% through.
    if (percent == last_percent_)
        return;
    last_percent_ = percent;
    constexpr int width = 30;
    int filled = int(fraction * width);
    std::string bar(size_t(filled), '#');
    bar.append(size_t(width - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%", message_.c_str(), bar.c_str(), percent);
    std::fflush(stderr);
    shown_ = true;
}

void TerminalProgress::finish() {
    if (!shown_)
        return;
    draw(1);
    std::fputc('\n', stderr);
    shown_ = false;
}

} // namespace vesk::host
