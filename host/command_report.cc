/*
 * Turns the facts of a finished run or check into one string, JSON or a sentence, and hands it to
 * print_summary, whose Failure passes through to the caller. The counts come ready in the report.
 */
#include "host/command_report.h"

#include <nlohmann/json.hpp>

#include "host/command_output.h"

namespace vesk::host {

void report_run(const RunReport &r) {
    const RunConfig &c = r.config;
    // The settings the plug-in worked with, which a dialog or stored values can make differ from
    // the config's.
    const ScanCodeNames *standard = standard_names(r.used.mode);
    const ScanCodeNames *action = action_names(r.used.action);
    if (c.json) {
        nlohmann::json j = {{"input", c.input},
                            {"output", c.output},
                            {"standard", standard->key},
                            {"action", action->key},
                            {"target", r.mask ? "new-layer" : "in-place"},
                            {"unsafe_pixels", nullptr},
                            {"changed_pixels", r.counts.changed},
                            {"pixels", r.counts.pixels}};
        // Presence is tested, not value: a count of 0 is written as 0, and null stays when there
        // was no count.
        if (r.counts.unsafe)
            j["unsafe_pixels"] = *r.counts.unsafe;
        if (r.mask)
            j["layer"] = r.mask->name;
        // A run in place made no layer, so the mask path is left out even if given.
        if (r.mask && !c.mask.empty())
            j["mask"] = c.mask;
        print_summary(json_text(j));
        return;
    }
    print_summary(
        std::to_string(r.counts.changed) + " of " + std::to_string(r.counts.pixels) +
        " pixels changed (" + standard->title + ", " + action->title + "), " +
        (r.mask ? "into new layer \"" + r.mask->name + "\"" : "in place") +
        (r.counts.unsafe ? "; " + std::to_string(*r.counts.unsafe) + " were unsafe" : "") + "\n");
}

void report_check(const CheckReport &r) {
    const CheckConfig &c = r.config;
    const ScanCodeNames *standard = standard_names(c.standard);
    if (c.json) {
        // Unlike a run's, this unsafe count is a plain number, so the JSON never holds null for
        // it.
        nlohmann::json j = {{"input", c.input},
                            {"standard", standard->key},
                            {"unsafe_pixels", r.unsafe},
                            {"pixels", r.pixels}};
        if (!c.mask.empty())
            j["mask"] = c.mask;
        print_summary(json_text(j));
        return;
    }
    print_summary(std::to_string(r.unsafe) + " of " + std::to_string(r.pixels) +
                  " pixels unsafe for " + standard->title + "\n");
}

} // namespace vesk::host
