// How the host serves a run of a procedure in a plug-in: a process of its own for each run, or
// a plug-in process kept from run to run.
#ifndef VESK_HOST_PLUGINS_PLUGIN_RUNNER_H
#define VESK_HOST_PLUGINS_PLUGIN_RUNNER_H

#include <functional>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/protocol.h"

namespace vesk::host {

// Serves one run of a procedure in a plug-in, as run_plugin does with a process of its own; a
// batch may hand its jobs another (a plug-in process kept from run to run).
using PluginRunner =
    std::function<RunResult(HostCore &, const std::string &plugin, const std::string &procedure,
                            const std::vector<protocol::Value> &, const RunOptions &)>;

// Serves runs of process's plug-in on that kept process, and runs of any other in a process of
// their own. The runner is then bound to process's thread as the process is (see PluginProcess).
inline PluginRunner kept_runner(PluginProcess &process) {
    return [&process](HostCore &core, const std::string &plugin, const std::string &procedure,
                      const std::vector<protocol::Value> &params, const RunOptions &options) {
        if (plugin != process.path())
            return run_plugin(core, plugin, procedure, params, options);
        return process.run(core, procedure, params, options);
    };
}

} // namespace vesk::host

#endif
