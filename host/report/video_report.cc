#include "host/report/video_report.h"

#include <nlohmann/json.hpp>

#include "host/steps/command_output.h"

namespace vesk::host {

namespace {

nlohmann::json frame_json(const VideoLines &how, const Outcome &f) {
    nlohmann::json j = counts_json(f);
    add_verdict(j, f, how.tolerance);
    if (!how.standard.empty())
        j["standard"] = how.standard;
    add_limits(j, how.limits);
    return j;
}

} // namespace

void report_video_colour(const VideoLines &how, const std::string &colour) {
    if (!how.json)
        print_summary(how.file + ": " + colour + "\n");
}

void report_frame(const VideoLines &how, const Outcome &f) {
    if (how.json) {
        print_summary(json_text(frame_json(how, f)));
        return;
    }
    std::string line = name_of(f) + ": ";
    if (f.changed)
        line += of_text(*f.changed, f.pixels) + " pixels changed" +
                (f.unsafe ? "; " + std::to_string(*f.unsafe) + " were unsafe" : "") +
                limits_text(how.limits) + transparent_text(f.transparent) +
                still_text(f, how.strict, judged_text(f, how.tolerance));
    else
        line += of_text(f.unsafe.value_or(0), f.pixels) + " pixels unsafe" +
                limits_text(how.limits) + judged_text(f, how.tolerance) +
                transparent_text(f.transparent);
    print_summary(line + "\n");
}

void report_video_summary(const VideoLines &how, const Summary &s) {
    if (how.json) {
        nlohmann::json j = summary_json(s, "frames", "frames_per_second");
        j["file"] = how.file;
        j["colour"] = s.colour;
        add_limits(j, how.limits);
        j["worst_frame"] = s.worst ? frame_json(how, *s.worst) : nlohmann::json(nullptr);
        if (!s.output.empty()) {
            j["output"] = s.output;
            j["changed_pixels"] = s.changed;
            j["still_unsafe_pixels"] = s.still_unsafe.value_or(0);
        }
        if (!s.cut.empty())
            j["cut"] = s.cut;
        print_summary(json_text({{"summary", j}}));
        return;
    }
    std::string text = counted(s.inputs, "frame") + " " +
                       (s.output.empty() ? "checked" : "written to " + s.output) +
                       limits_text(how.limits) + ", " + std::to_string(s.failed) + " failing" +
                       unusable_text(s);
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
