#include "host/report/video_report.h"

#include <nlohmann/json.hpp>

#include "host/steps/command_output.h"

namespace vesk::host {

void report_video_colour(const VideoLines &how, const std::string &colour) {
    if (!how.json)
        print_summary(how.file + ": " + colour + "\n");
}

void report_frame(const VideoLines &how, const Outcome &f) {
    if (how.json) {
        print_summary(json_text(result_json(f, how.work)));
        return;
    }
    const IreLimits &limits = how.work.settings.limits;
    std::string line = name_of(f) + ": ";
    if (f.changed)
        line += of_text(*f.changed, f.pixels) + " pixels changed" +
                (f.unsafe ? "; " + std::to_string(*f.unsafe) + " were unsafe" : "") +
                limits_text(limits) + transparent_text(f.transparent) +
                still_text(f, how.work.strict, judged_text(f, how.work.tolerance));
    else
        line += of_text(f.unsafe.value_or(0), f.pixels) + " pixels unsafe" + limits_text(limits) +
                judged_text(f, how.work.tolerance) + transparent_text(f.transparent);
    print_summary(line + "\n");
}

void report_video_summary(const VideoLines &how, const Summary &s) {
    if (how.json) {
        print_summary(json_text(summary_json(s, how.work, &how.file)));
        return;
    }
    std::string text = counted(s.inputs, "frame") + " " +
                       (s.output.empty() ? "checked" : "written to " + s.output) +
                       limits_text(how.work.settings.limits) + verdicts_text(s);
    // The worst is one with unsafe pixels: of a run, left in its output.
    const std::optional<uint64_t> worst = s.worst ? judged_unsafe(*s.worst) : std::nullopt;
    if (worst)
        text += ", worst " + frame_name(*s.worst->frame, s.worst->time) + " with " +
                std::to_string(*worst) + (s.worst->changed ? " still unsafe (" : " unsafe (") +
                share_text(unsafe_share(*worst, s.worst->pixels)) + ")";
    else
        text += s.unusable ? ", no worst frame (no unsafe pixel in the frames checked)"
                           : ", no worst frame (no unsafe pixel found)";
    if (!s.output.empty())
        text += "; " + of_text(s.changed, s.pixels) + " pixels changed in all, " +
                std::to_string(s.still_unsafe.value_or(0)) + " still unsafe";
    if (!s.cut.empty())
        text += "; " + s.cut;
    text += printed("; %.2f s, ", s.seconds) + printed("%.1f frames per second\n", rate_of(s));
    print_summary(text);
}

} // namespace vesk::host
