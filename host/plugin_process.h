// Plug-ins as child processes: start one with the host's protocol arguments, ask it what it
// registers, or run one of its procedures while serving its calls against a HostCore.
//
// A plug-in that crashes, exits early, breaks the protocol or outlives its time limit is
// stopped and reported in one line that names what happened; the host model is left as the
// calls that completed left it.
#ifndef VESK_HOST_PLUGIN_PROCESS_H
#define VESK_HOST_PLUGIN_PROCESS_H

#include <string>
#include <vector>

#include "host/host_core.h"
#include "hostlib/protocol.h"

namespace vesk::host {

struct RunOptions {
    int timeout_ms = -1; // the whole run; < 0 waits for ever
};

struct RunResult {
    bool ok = false;   // the procedure returned values
    std::string error; // why not
    std::vector<protocol::Value> returns;
    bool timed_out = false;        // the plug-in outlived its time limit and was stopped
    std::vector<Refusal> refusals; // calls that did not get done during the run
};

// Procedures registered by the plug-in at path.
bool query_plugin(const std::string &path, std::vector<protocol::ProcedureDefinition> &procs,
                  std::string &error, int timeout_ms = 30000);

RunResult run_plugin(HostCore &core, const std::string &path, const std::string &procedure,
                     const std::vector<protocol::Value> &params, const RunOptions &options);

} // namespace vesk::host

#endif
