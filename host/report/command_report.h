// The summaries the vesk command prints: a sentence, or one JSON object with --json.
#ifndef VESK_HOST_COMMAND_REPORT_H
#define VESK_HOST_COMMAND_REPORT_H

#include <cstdint>
#include <optional>
#include <string>

#include "host/core/host_core.h"
#include "host/steps/config.h"
#include "host/steps/run_counts.h"
#include "plugin/vesk_procedure.h"

namespace vesk::host {

// What a run did: its settings as the plug-in worked with them, its counts, and the name of the
// layer it added (none in place). A strict run says so, and names its limits unless they are the
// defaults; so does a check under limits.
struct RunReport {
    const RunConfig &config;
    PassSettings used;
    Counts counts;
    std::optional<std::string> layer;
};

void report_run(const RunReport &r);

struct CheckReport {
    const CheckConfig &config;
    uint64_t unsafe, pixels;
};

void report_check(const CheckReport &r);

// A batch's line for one input, prefixed with its file (JSON: one object with "file" and a
// "verdict": pass or fail by the tolerance; for a run the verdict is its input's, null when its
// unsafe pixels could not be counted).
void report_check_line(const CheckReport &r);
void report_run_line(const RunReport &r);
// The line of an input whose work could not be done; status as its exit status would be.
void report_input_failure(const std::string &file, const std::string &message, int status,
                          bool json);

struct BatchSummary {
    size_t inputs = 0, failed = 0, unusable = 0; // failed includes the unusable
    uint64_t unsafe = 0, pixels = 0;             // over the inputs counted
    double seconds = 0;
};

void report_batch(const BatchSummary &s, bool json);

} // namespace vesk::host

#endif
