#include "host/cli/video_lines.h"

#include <algorithm>
#include <filesystem>

#include "host/report/command_report.h"
#include "host/steps/command_output.h"

namespace vesk::host::video_work {

std::string shown(const std::string &input) {
    return input == "-" ? "standard input" : input;
}

std::string file_name(const std::string &path) {
    return path == "-" ? shown(path) : std::filesystem::path(path).filename().string();
}

std::string where(const std::string &file, const VideoFrame &f) {
    return file + " frame " + std::to_string(f.index);
}

Outcome at_frame(Outcome o, const VideoFrame &f) {
    o.frame = f.index;
    o.time = to_microsecond(f.time); // as every form gives it
    return o;
}

namespace {

size_t bar_total(int64_t frames) {
    return frames < 0 ? BatchProgress::UNKNOWN : size_t(frames);
}

} // namespace

FrameLines::FrameLines(VideoLines how, bool bar, int64_t total)
    : how_(std::move(how)), bar_(bar, bar_total(total)), same_terminal_(summary_on_terminal()),
      tally_(how_.work.tolerance) {}

void FrameLines::add(const Outcome &f, const PassSettings *used) {
    if (used != nullptr)
        how_.work.settings = *used;
    if (!how_.failing_only || pass_of(f, how_.work.tolerance) != true)
        show([&] { report_frame(how_, f); });
    tally_.add(f);
}

void FrameLines::add_failed(const Outcome &f) {
    show([&] { report_failed(f, how_.json); });
    tally_.add(f);
}

int FrameLines::finish(const std::string &colour, const std::string &output, const HtmlReport *page,
                       const std::string &cut) {
    bar_.finish();
    return tally_.finish(
        [&](Summary &s) {
            s.colour = colour;
            s.output = output;
            s.cut = cut;
            if (!cut.empty())
                s.status = std::max(s.status, 2);
            report_video_summary(how_, s);
        },
        page);
}

} // namespace vesk::host::video_work
