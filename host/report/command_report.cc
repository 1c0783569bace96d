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

// "3 of 64 pixels changed (NTSC, reduce luminance), into new layer "x"; 2 were unsafe; 1 still
// unsafe; --strict fixes every pixel", judged's text after what is still unsafe.
std::string run_text(const RunReport &r, const Outcome &o, const std::string &judged) {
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

// A line: its JSON with --json, else its text.
void print_line(bool json, const nlohmann::json &j, const std::string &text) {
    print_summary(json ? json_text(j) : text + "\n");
}

// What a check's line says after its counts: the verdict, and what no one sees.
std::string check_tail(const CheckConfig &c, const Outcome &o) {
    return judged_text(o, c.tolerance) + checked_peaks_text(o, c.settings.limits) +
           transparent_text(o.transparent) + levels_text(o, c.tolerance);
}

LineWork run_work(const RunReport &r) {
    LineWork w = line_work(r.config, r.used);
    w.layer = r.layer;
    // The mask is the added layer's.
    if (r.layer)
        w.mask = r.config.mask;
    return w;
}

} // namespace

LineWork line_work(const CheckConfig &c) {
    LineWork w;
    w.settings = c.settings;
    w.strict = c.strict;
    w.tolerance = c.tolerance;
    w.mask = c.mask;
    return w;
}

LineWork line_work(const RunConfig &c, const PassSettings &used) {
    LineWork w;
    w.run = true;
    w.settings = used;
    w.strict = c.strict;
    w.tolerance = c.tolerance;
    w.output = c.output;
    return w;
}

void report_run(const RunReport &r, const Outcome &o) {
    print_line(r.config.json, result_json(o, run_work(r)),
               run_text(r, o, judged_text(o, r.config.tolerance)));
}

void report_check(const CheckConfig &c, const Outcome &o) {
    print_line(c.json, result_json(o, line_work(c)), check_text(c, o) + check_tail(c, o));
}

void report_check_line(const CheckConfig &c, const Outcome &o) {
    print_line(c.json, result_json(o, line_work(c)),
               o.file + ": " + check_text(c, o) + check_tail(c, o));
}

void report_run_line(const RunReport &r, const Outcome &o) {
    const RunConfig &c = r.config;
    print_line(c.json, result_json(o, run_work(r)),
               o.file + " -> " + c.output + ": " + run_text(r, o, judged_text(o, c.tolerance)));
}

void report_failed(const Outcome &o, bool json) {
    if (json)
        return print_summary(json_text(failed_json(o)));
    // An input's line drops the file that opens its message; a frame's keeps the whole message.
    print_summary(name_of(o) + ": error: " + (o.frame ? o.error : without_file(o.file, o.error)) +
                  "\n");
}

void report_levels_note(const std::string &file, const std::string &note, bool json) {
    if (!json)
        print_summary((file.empty() ? "" : file + ": ") + note + "\n");
}

void report_batch(const Summary &s, const LineWork &w, bool json) {
    if (json)
        return print_summary(json_text(summary_json(s, w, nullptr)));
    print_summary(counted(s.inputs, "input") + verdicts_text(s) + ", " +
                  of_text(s.unsafe, s.pixels) + " pixels unsafe in all, " +
                  (s.still_unsafe ? std::to_string(*s.still_unsafe) + " still unsafe, " : "") +
                  printed("%.2f s, ", s.seconds) + printed("%.1f images per second", rate_of(s)) +
                  "\n");
}

} // namespace vesk::host
