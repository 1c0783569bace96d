#include "host/report/command_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/steps/command_output.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

namespace {

// The message without the file that opens it, which the line already names.
std::string without_file(const std::string &file, const std::string &message) {
    const std::string lead = file + ": ";
    return message.compare(0, lead.size(), lead) == 0 ? message.substr(lead.size()) : message;
}

// ", strict at 100/40 IRE" after the action, for a strict run.
std::string strict_text(bool strict, const IreLimits &limits) {
    return strict ? ", strict" + limits_text(limits) : "";
}

// What a run did, as one JSON object; `file_key` names the input ("input" alone, "file" in a
// batch's lines).
nlohmann::json run_json(const RunReport &r, const Outcome &o, const char *file_key) {
    const RunConfig &c = r.config;
    nlohmann::json j = counts_json(o, file_key);
    j["output"] = c.output;
    j["standard"] = names_of(r.used.standard).key;
    j["action"] = names_of(r.used.action).key;
    j["target"] = r.layer ? "new-layer" : "in-place";
    if (r.layer)
        j["layer"] = *r.layer;
    if (c.strict) {
        j["strict"] = true;
        add_limits(j, r.used.limits);
    }
    return j;
}

// "3 of 64 pixels changed (NTSC, reduce luminance), into new layer "x"; 2 were unsafe; 1 still
// unsafe; --strict fixes every pixel", judged's text after what is still unsafe.
std::string run_text(const RunReport &r, const Outcome &o, const std::string &judged = "") {
    const ScanCodeNames *standard = &names_of(r.used.standard);
    const ScanCodeNames *action = &names_of(r.used.action);
    return of_text(o.changed.value_or(0), o.pixels) + " pixels changed (" + standard->title + ", " +
           action->title + strict_text(r.config.strict, r.used.limits) + "), " +
           (r.layer ? "into new layer \"" + *r.layer + "\"" : "in place") +
           (o.unsafe ? "; " + std::to_string(*o.unsafe) + " were unsafe" : "") +
           transparent_text(o.transparent) + still_text(o, r.config.strict, judged);
}

// "3 of 64 pixels unsafe for NTSC at 100/40 IRE"
std::string check_text(const CheckConfig &c, const Outcome &o) {
    return of_text(o.unsafe.value_or(0), o.pixels) + " pixels unsafe for " +
           names_of(c.settings.standard).title + limits_text(c.settings.limits);
}

nlohmann::json check_json(const CheckConfig &c, const Outcome &o, const char *file_key) {
    nlohmann::json j = counts_json(o, file_key);
    j["standard"] = names_of(c.settings.standard).key;
    add_limits(j, c.settings.limits);
    return j;
}

// A single input's summary: its JSON, naming the mask file written when there is one, or its text.
void print_one(bool json, nlohmann::json j, const std::string &mask, const std::string &text) {
    if (!json)
        return print_summary(text + "\n");
    if (!mask.empty())
        j["mask"] = mask;
    print_summary(json_text(j));
}

} // namespace

void report_run(const RunReport &r, const Outcome &o) {
    // The mask is the added layer's.
    print_one(r.config.json, run_json(r, o, "input"), r.layer ? r.config.mask : "", run_text(r, o));
}

void report_check(const CheckConfig &c, const Outcome &o) {
    print_one(c.json, check_json(c, o, "input"), c.mask,
              check_text(c, o) + transparent_text(o.transparent));
}

void report_check_line(const CheckConfig &c, const Outcome &o) {
    if (c.json) {
        nlohmann::json j = check_json(c, o, "file");
        j["changed_pixels"] = 0; // a check changes none
        add_verdict(j, o, c.tolerance);
        print_summary(json_text(j));
        return;
    }
    print_summary(o.file + ": " + check_text(c, o) + judged_text(o, c.tolerance) +
                  transparent_text(o.transparent) + "\n");
}

void report_run_line(const RunReport &r, const Outcome &o) {
    const RunConfig &c = r.config;
    if (c.json) {
        nlohmann::json j = run_json(r, o, "file");
        add_verdict(j, o, c.tolerance);
        print_summary(json_text(j));
        return;
    }
    print_summary(o.file + " -> " + c.output + ": " + run_text(r, o, judged_text(o, c.tolerance)) +
                  "\n");
}

void report_failed(const Outcome &o, bool json) {
    if (json) {
        nlohmann::json j = {
            {"file", o.file}, {"error", o.error}, {"verdict", "error"}, {"status", o.status}};
        if (o.frame) {
            j["frame"] = *o.frame;
            j["time"] = o.time;
        }
        print_summary(json_text(j));
        return;
    }
    // An input's line drops the file that opens its message; a frame's keeps the whole message.
    print_summary(name_of(o) + ": " + (o.status == 2 ? "error: " : "failed: ") +
                  (o.frame ? o.error : without_file(o.file, o.error)) + "\n");
}

void report_batch(const Summary &s, bool json) {
    if (json) {
        print_summary(json_text({{"summary", summary_json(s, "inputs", "images_per_second")}}));
        return;
    }
    print_summary(
        counted(s.inputs, "input") + ", " + std::to_string(s.failed) + " failed" +
        unusable_text(s) + ", " + of_text(s.unsafe, s.pixels) + " pixels unsafe in all, " +
        (s.still_unsafe ? std::to_string(*s.still_unsafe) + " still unsafe, " : "") +
        printed("%.2f s, ", s.seconds) + printed("%.1f images per second", rate_of(s)) + "\n");
}

} // namespace vesk::host
