// The vesk command's sub-commands, apart from argument parsing. Each returns the exit status:
// 0 success, 1 the procedure or the check reported a failure, 2 bad usage or input. A batch (many
// inputs, or a list of them) runs each input as the single-file form would and exits with the
// worst input's status.
#ifndef VESK_HOST_COMMANDS_H
#define VESK_HOST_COMMANDS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/plugins/plugin_db.h"
#include "host/report/result.h"
#include "host/steps/config.h"
#include "host/steps/procedure_run.h"
#include "host/steps/run_counts.h"

namespace vesk::host {

// One input's work, as the single-file form and a batch do it. procedure gives the procedure
// once the input is loaded; runner serves the plug-in runs (null: a process each, or started's
// processes, begun while the input decodes, when it is given). Each throws a Failure when the
// input's work cannot be done.
class PassProcesses;

struct RunOutcome {
    PassSettings used; // a plain run's with the default limits
    Counts counts;
    std::optional<std::string> layer; // the new layer's name; none in place
};
RunOutcome run_input(const RunConfig &c, const std::function<Procedure()> &procedure,
                     const PluginRunner *runner, bool warn_of_store,
                     PassProcesses *started = nullptr);

// A check's outcome (result.h) has its picture when page wants one.
class HtmlReport;
Outcome check_input(const CheckConfig &c, const std::function<Procedure()> &procedure,
                    const PluginRunner *runner, const HtmlReport *page = nullptr,
                    PassProcesses *started = nullptr);

int run_command(const RunConfig &config);
int check_command(const CheckConfig &config);
int run_batch_command(const RunConfig &config);
int check_batch_command(const CheckConfig &config);
int procedures_command(bool json);

} // namespace vesk::host

#endif
