#include "host/report/command_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/steps/command_output.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

namespace {

// "3 of 64" and their share of the picture, "(4.69 %)".
std::string share(uint64_t part, uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, " (%.3g %%)", whole == 0 ? 0.0 : 100.0 * part / whole);
    return text;
}

const char *verdict(bool pass) {
    return pass ? "pass" : "fail";
}

// The message without the file that opens it, which the line already names.
std::string without_file(const std::string &file, const std::string &message) {
    const std::string lead = file + ": ";
    return message.compare(0, lead.size(), lead) == 0 ? message.substr(lead.size()) : message;
}

// " at 100/40 IRE", or nothing for the default limits.
std::string limits_text(const IreLimits &limits) {
    if (limits.are_default())
        return "";
    char text[64];
    std::snprintf(text, sizeof text, " at %g/%g IRE", limits.composite, limits.chroma);
    return text;
}

// ", strict at 100/40 IRE" after the action, for a strict run.
std::string strict_text(bool strict, const IreLimits &limits) {
    return strict ? ", strict" + limits_text(limits) : "";
}

// The limits in JSON, when they are not the defaults.
void add_limits(nlohmann::json &j, const IreLimits &limits) {
    if (limits.are_default())
        return;
    j["composite_limit"] = limits.composite;
    j["chroma_limit"] = limits.chroma;
}

void add_run_settings(nlohmann::json &j, const RunConfig &c, const PassSettings &used) {
    if (!c.strict)
        return;
    j["strict"] = true;
    add_limits(j, used.limits);
}

// What a run did, as one JSON object; `file_key` names the input ("input" alone, "file" in a
// batch's lines).
nlohmann::json run_json(const RunReport &r, const char *file_key) {
    const RunConfig &c = r.config;
    nlohmann::json j = {{file_key, c.input},
                        {"output", c.output},
                        {"standard", names_of(r.used.standard).key},
                        {"action", names_of(r.used.action).key},
                        {"target", r.layer ? "new-layer" : "in-place"},
                        {"unsafe_pixels", nullptr},
                        {"changed_pixels", r.counts.changed},
                        {"pixels", r.counts.pixels}};
    if (r.counts.unsafe)
        j["unsafe_pixels"] = *r.counts.unsafe;
    if (r.layer)
        j["layer"] = *r.layer;
    add_run_settings(j, c, r.used);
    return j;
}

} // namespace

void report_run(const RunReport &r) {
    const RunConfig &c = r.config;
    const ScanCodeNames *standard = &names_of(r.used.standard);
    const ScanCodeNames *action = &names_of(r.used.action);
    if (c.json) {
        nlohmann::json j = run_json(r, "input");
        if (r.layer && !c.mask.empty())
            j["mask"] = c.mask;
        print_summary(json_text(j));
        return;
    }
    print_summary(
        std::to_string(r.counts.changed) + " of " + std::to_string(r.counts.pixels) +
        " pixels changed (" + standard->title + ", " + action->title +
        strict_text(c.strict, r.used.limits) + "), " +
        (r.layer ? "into new layer \"" + *r.layer + "\"" : "in place") +
        (r.counts.unsafe ? "; " + std::to_string(*r.counts.unsafe) + " were unsafe" : "") + "\n");
}

void report_check(const CheckReport &r) {
    const CheckConfig &c = r.config;
    const ScanCodeNames *standard = &names_of(c.settings.standard);
    if (c.json) {
        nlohmann::json j = {{"input", c.input},
                            {"standard", standard->key},
                            {"unsafe_pixels", r.unsafe},
                            {"pixels", r.pixels}};
        if (!c.mask.empty())
            j["mask"] = c.mask;
        add_limits(j, c.settings.limits);
        print_summary(json_text(j));
        return;
    }
    print_summary(std::to_string(r.unsafe) + " of " + std::to_string(r.pixels) +
                  " pixels unsafe for " + standard->title + limits_text(c.settings.limits) + "\n");
}

void report_check_line(const CheckReport &r) {
    const CheckConfig &c = r.config;
    const ScanCodeNames *standard = &names_of(c.settings.standard);
    const bool pass = passes(r.unsafe, r.pixels, c.tolerance);
    if (c.json) {
        nlohmann::json j = {{"file", c.input},           {"standard", standard->key},
                            {"unsafe_pixels", r.unsafe}, {"changed_pixels", 0},
                            {"pixels", r.pixels},        {"verdict", verdict(pass)},
                            {"status", pass ? 0 : 1}};
        add_limits(j, c.settings.limits);
        print_summary(json_text(j));
        return;
    }
    print_summary(c.input + ": " + std::to_string(r.unsafe) + " of " + std::to_string(r.pixels) +
                  " pixels unsafe for " + standard->title + limits_text(c.settings.limits) +
                  share(r.unsafe, r.pixels) + ", " + verdict(pass) + "\n");
}

void report_run_line(const RunReport &r) {
    const RunConfig &c = r.config;
    std::optional<bool> pass;
    if (r.counts.unsafe)
        pass = passes(*r.counts.unsafe, r.counts.pixels, c.tolerance);
    if (c.json) {
        nlohmann::json j = run_json(r, "file");
        j["verdict"] = pass ? nlohmann::json(verdict(*pass)) : nlohmann::json(nullptr);
        j["status"] = 0;
        print_summary(json_text(j));
        return;
    }
    const ScanCodeNames *standard = &names_of(r.used.standard);
    const ScanCodeNames *action = &names_of(r.used.action);
    std::string unsafe;
    if (r.counts.unsafe)
        unsafe = "; " + std::to_string(*r.counts.unsafe) + " were unsafe" +
                 share(*r.counts.unsafe, r.counts.pixels) + ", " + verdict(*pass);
    print_summary(c.input + " -> " + c.output + ": " + std::to_string(r.counts.changed) + " of " +
                  std::to_string(r.counts.pixels) + " pixels changed (" + standard->title + ", " +
                  action->title + strict_text(c.strict, r.used.limits) + "), " +
                  (r.layer ? "into new layer \"" + *r.layer + "\"" : "in place") + unsafe + "\n");
}

void report_input_failure(const std::string &file, const std::string &message, int status,
                          bool json) {
    if (json) {
        print_summary(json_text(
            {{"file", file}, {"error", message}, {"verdict", "error"}, {"status", status}}));
        return;
    }
    print_summary(file + ": " + (status == 2 ? "error: " : "failed: ") +
                  without_file(file, message) + "\n");
}

void report_batch(const BatchSummary &s, bool json) {
    const double rate = s.seconds > 0 ? s.inputs / s.seconds : 0;
    if (json) {
        print_summary(json_text({{"summary",
                                  {{"inputs", s.inputs},
                                   {"failed", s.failed},
                                   {"unusable", s.unusable},
                                   {"unsafe_pixels", s.unsafe},
                                   {"pixels", s.pixels},
                                   {"seconds", s.seconds},
                                   {"images_per_second", rate}}}}));
        return;
    }
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.2f s, %.1f images per second", s.seconds, rate);
    print_summary(std::to_string(s.inputs) + " inputs, " + std::to_string(s.failed) + " failed" +
                  (s.unusable ? " (" + std::to_string(s.unusable) + " could not be used)" : "") +
                  ", " + std::to_string(s.unsafe) + " of " + std::to_string(s.pixels) +
                  " pixels unsafe in all, " + timing + "\n");
}

} // namespace vesk::host
