// The summaries the vesk command prints: a sentence, or one JSON object with --json.
#ifndef VESK_HOST_COMMAND_REPORT_H
#define VESK_HOST_COMMAND_REPORT_H

#include <cstdint>
#include <string>

#include "host/commands.h"
#include "host/host_core.h"
#include "host/run_counts.h"
#include "plugin/vesk_procedure.h"

namespace vesk::host {

// What a run did: its settings as the plug-in worked with them, its counts, and the layer it
// added (null in place).
struct RunReport {
    const RunConfig &config;
    ScanArgs used;
    Counts counts;
    const Layer *mask;
};

void report_run(const RunReport &r);

struct CheckReport {
    const CheckConfig &config;
    uint64_t unsafe, pixels;
};

void report_check(const CheckReport &r);

} // namespace vesk::host

#endif
