#include "host/report/video_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/steps/command_output.h"
#include "host/steps/config.h"

namespace vesk::host {

namespace {

std::string printed(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// "frame 12 (0.480 s)"
std::string frame_name(int64_t index, double time) {
    return "frame " + std::to_string(index) + printed(" (%.3f s)", time);
}

std::string share(uint64_t part, uint64_t whole) {
    return printed(" (%.3g %%)", whole == 0 ? 0.0 : 100.0 * part / whole);
}

std::optional<bool> pass_of(const VideoLines &how, const FrameResult &f) {
    if (!f.unsafe)
        return std::nullopt;
    return passes(*f.unsafe, f.pixels, how.tolerance);
}

const char *verdict(bool pass) {
    return pass ? "pass" : "fail";
}

nlohmann::json frame_json(const VideoLines &how, const FrameResult &f) {
    const std::optional<bool> pass = pass_of(how, f);
    nlohmann::json j = {
        {"file", how.file},   {"frame", f.index},   {"time", f.time}, {"unsafe_pixels", nullptr},
        {"pixels", f.pixels}, {"verdict", nullptr}, {"status", 0}};
    if (!how.standard.empty())
        j["standard"] = how.standard;
    if (f.unsafe)
        j["unsafe_pixels"] = *f.unsafe;
    if (f.changed)
        j["changed_pixels"] = *f.changed;
    if (pass) {
        j["verdict"] = verdict(*pass);
        j["status"] = f.changed ? 0 : *pass ? 0 : 1; // a run's status is its work's
    }
    return j;
}

// A frame with no unsafe pixel is no worse than any other.
bool has_worst(const VideoSummary &s) {
    return s.worst && s.worst->unsafe.value_or(0) > 0;
}

} // namespace

void report_video_colour(const VideoLines &how, const std::string &colour) {
    if (!how.json)
        print_summary(how.file + ": " + colour + "\n");
}

void report_frame(const VideoLines &how, const FrameResult &f) {
    if (how.json) {
        print_summary(json_text(frame_json(how, f)));
        return;
    }
    std::string line = how.file + " " + frame_name(f.index, f.time) + ": ";
    if (f.changed)
        line += std::to_string(*f.changed) + " of " + std::to_string(f.pixels) + " pixels changed" +
                (f.unsafe ? "; " + std::to_string(*f.unsafe) + " were unsafe" : "");
    else
        line += std::to_string(f.unsafe.value_or(0)) + " of " + std::to_string(f.pixels) +
                " pixels unsafe";
    if (f.unsafe)
        line += share(*f.unsafe, f.pixels) + ", " + verdict(*pass_of(how, f));
    print_summary(line + "\n");
}

void report_frame_failure(const VideoLines &how, int64_t index, double time,
                          const std::string &message, int status) {
    if (how.json) {
        print_summary(json_text({{"file", how.file},
                                 {"frame", index},
                                 {"time", time},
                                 {"error", message},
                                 {"verdict", "error"},
                                 {"status", status}}));
        return;
    }
    print_summary(how.file + " " + frame_name(index, time) + ": " +
                  (status == 2 ? "error: " : "failed: ") + message + "\n");
}

void report_video_summary(const VideoLines &how, const VideoSummary &s) {
    const double rate = s.seconds > 0 ? s.frames / s.seconds : 0;
    if (how.json) {
        nlohmann::json j = {{"file", how.file},          {"colour", s.colour},
                            {"frames", s.frames},        {"failed", s.failed},
                            {"unusable", s.unusable},    {"worst_frame", nullptr},
                            {"unsafe_pixels", s.unsafe}, {"pixels", s.pixels},
                            {"seconds", s.seconds},      {"frames_per_second", rate}};
        if (!s.output.empty()) {
            j["output"] = s.output;
            j["changed_pixels"] = s.changed;
        }
        if (has_worst(s))
            j["worst_frame"] = frame_json(how, *s.worst);
        print_summary(json_text({{"summary", j}}));
        return;
    }
    std::string text =
        std::to_string(s.frames) + " frames " +
        (s.output.empty() ? "checked" : "written to " + s.output) + ", " +
        std::to_string(s.failed) + " failing" +
        (s.unusable ? " (" + std::to_string(s.unusable) + " could not be used)" : "");
    if (has_worst(s))
        text += ", worst " + frame_name(s.worst->index, s.worst->time) + " with " +
                std::to_string(*s.worst->unsafe) + " unsafe" +
                share(*s.worst->unsafe, s.worst->pixels);
    else
        text += ", no worst frame (no unsafe pixel found)";
    if (!s.output.empty())
        text += "; " + std::to_string(s.changed) + " of " + std::to_string(s.pixels) +
                " pixels changed in all";
    text += printed("; %.2f s, ", s.seconds) + printed("%.1f frames per second\n", rate);
    print_summary(text);
}

} // namespace vesk::host
