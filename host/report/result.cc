#include "host/report/result.h"

#include <cstdio>

#include "host/steps/config.h"

namespace vesk::host {

Outcome checked_outcome(const std::string &file, uint64_t unsafe, uint64_t pixels,
                        const Tolerance &tolerance) {
    Outcome o;
    o.file = file;
    o.unsafe = unsafe;
    o.pixels = pixels;
    o.status = passes(unsafe, pixels, tolerance) ? 0 : 1;
    return o;
}

Outcome run_outcome(const std::string &file, const Counts &counts, const Tolerance &tolerance) {
    Outcome o;
    o.file = file;
    o.unsafe = counts.unsafe;
    o.pixels = counts.pixels;
    o.changed = counts.changed;
    o.transparent = counts.transparent;
    o.still_unsafe = counts.still_unsafe;
    // A run that cannot say what it left has no verdict to give.
    const std::optional<bool> pass = pass_of(o, tolerance);
    o.status = !pass ? 2 : *pass ? 0 : 1;
    return o;
}

Outcome failed_outcome(const std::string &file, const std::string &error, int status) {
    Outcome o;
    o.file = file;
    o.error = error;
    o.status = status;
    return o;
}

std::optional<uint64_t> judged_unsafe(const Outcome &o) {
    return o.changed ? o.still_unsafe : o.unsafe;
}

std::optional<bool> pass_of(const Outcome &o, const Tolerance &tolerance) {
    const std::optional<uint64_t> judged = judged_unsafe(o);
    if (!judged)
        return std::nullopt;
    return passes(*judged, o.pixels, tolerance);
}

void Summary::add(const Outcome &o, const Tolerance *failing_over) {
    inputs++;
    failed += o.status != 0 || (failing_over != nullptr && pass_of(o, *failing_over) == false);
    unusable += o.status == 2;
    status = std::max(status, o.status);
    changed += o.changed.value_or(0);
    if (o.still_unsafe)
        still_unsafe = still_unsafe.value_or(0) + *o.still_unsafe;
    const std::optional<uint64_t> judged = judged_unsafe(o);
    if (judged && *judged > (worst ? *judged_unsafe(*worst) : 0)) {
        worst = o;
        worst->picture.reset(); // the page keeps the pictures
    }
    if (!o.unsafe)
        return;
    unsafe += *o.unsafe;
    transparent += o.transparent;
    pixels += o.pixels;
}

double unsafe_share(uint64_t unsafe, uint64_t pixels) {
    return pixels == 0 ? 0.0 : 100.0 * double(unsafe) / double(pixels);
}

std::string printed(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string share_text(double share) {
    return printed("%.3g %%", share);
}

const char *verdict_word(bool pass) {
    return pass ? "pass" : "fail";
}

std::string time_text(double seconds) {
    return printed("%.3f s", seconds);
}

std::string frame_name(int64_t index) {
    return "frame " + std::to_string(index);
}

std::string frame_name(int64_t index, double time) {
    return frame_name(index) + " (" + time_text(time) + ")";
}

std::string name_of(const Outcome &o) {
    return o.frame ? o.file + " " + frame_name(*o.frame, o.time) : o.file;
}

size_t failing_of(const Summary &s) {
    return s.failed - std::min(s.failed, s.unusable);
}

const char *summary_verdict(const Summary &s) {
    if (failing_of(s) > 0)
        return "fail";
    return s.unusable > 0 ? "error" : "pass";
}

std::string of_text(uint64_t part, uint64_t whole) {
    return std::to_string(part) + " of " + std::to_string(whole);
}

std::string judged_text(const Outcome &o, const Tolerance &tolerance) {
    const std::optional<bool> pass = pass_of(o, tolerance);
    if (!pass)
        return "";
    return " (" + share_text(unsafe_share(*judged_unsafe(o), o.pixels)) + "), " +
           verdict_word(*pass);
}

std::string transparent_text(uint64_t transparent) {
    if (transparent == 0)
        return "";
    return "; " + std::to_string(transparent) + " more under fully transparent pixels, not counted";
}

std::string still_text(const Outcome &o, bool strict, const std::string &judged) {
    if (!o.still_unsafe)
        return "";
    return "; " + std::to_string(*o.still_unsafe) + " still unsafe" + judged +
           (*o.still_unsafe > 0 && !strict ? "; --strict fixes every pixel" : "");
}

std::string counted(uint64_t n, const std::string &noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string unusable_text(const Summary &s) {
    return s.unusable ? " (" + std::to_string(s.unusable) + " could not be used)" : "";
}

double rate_of(const Summary &s) {
    return s.seconds > 0 ? s.inputs / s.seconds : 0;
}

nlohmann::json counts_json(const Outcome &o, const char *file_key) {
    nlohmann::json j = {{file_key, o.file}, {"unsafe_pixels", nullptr}, {"pixels", o.pixels}};
    if (o.frame) {
        j["frame"] = *o.frame;
        j["time"] = o.time;
    }
    if (o.unsafe)
        j["unsafe_pixels"] = *o.unsafe;
    if (o.changed) {
        j["changed_pixels"] = *o.changed;
        j["still_unsafe_pixels"] =
            o.still_unsafe ? nlohmann::json(*o.still_unsafe) : nlohmann::json(nullptr);
    }
    if (o.transparent > 0)
        j["unsafe_transparent_pixels"] = o.transparent;
    return j;
}

void add_verdict(nlohmann::json &j, const Outcome &o, const Tolerance &tolerance) {
    const std::optional<bool> pass = pass_of(o, tolerance);
    j["verdict"] = pass ? nlohmann::json(verdict_word(*pass)) : nlohmann::json(nullptr);
    j["status"] = o.status;
}

nlohmann::json summary_json(const Summary &s, const char *count_key, const char *rate_key) {
    nlohmann::json j = {{count_key, s.inputs},       {"failed", s.failed}, {"unusable", s.unusable},
                        {"unsafe_pixels", s.unsafe}, {"pixels", s.pixels}, {"seconds", s.seconds},
                        {rate_key, rate_of(s)}};
    if (s.transparent > 0)
        j["unsafe_transparent_pixels"] = s.transparent;
    if (s.still_unsafe)
        j["still_unsafe_pixels"] = *s.still_unsafe;
    return j;
}

std::string limits_text(const IreLimits &limits) {
    if (limits.are_default())
        return "";
    char text[64];
    std::snprintf(text, sizeof text, " at %g/%g IRE", limits.composite, limits.chroma);
    return text;
}

void add_limits(nlohmann::json &j, const IreLimits &limits) {
    if (limits.are_default())
        return;
    j["composite_limit"] = limits.composite;
    j["chroma_limit"] = limits.chroma;
}

} // namespace vesk::host
