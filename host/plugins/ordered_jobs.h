// The seam through which a batch runs its inputs: a list of independent jobs, up to N at once,
// whose results come back in input order whatever finishes first.
//
// run(i, runner) does job i and gives its result; runner serves the plug-in runs it makes.
// take(i, result) is called on the caller's thread for i = 0, 1, 2, ... as soon as that result
// and every one before it are in, so that it may print them. A job or a take that throws stops
// the jobs not yet begun and fails the plug-in runs of those running; the exception leaves
// run_in_order once they have ended (a job's, when its turn to be taken comes).
//
// The jobs run on a PluginPool's threads: the runner serves runs of plugin on the kept process
// of the job's thread, so that a batch starts about one plug-in process per job, not one per
// run. A run that crashes or times out fails alone; the next run on that thread starts a fresh
// process. Runs of any other plug-in get a process each (run_plugin).
#ifndef VESK_HOST_ORDERED_JOBS_H
#define VESK_HOST_ORDERED_JOBS_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/plugins/plugin_pool.h"
#include "host/plugins/plugin_process.h"
#include "host/plugins/plugin_runner.h"

namespace vesk::host {

template <typename Result>
void run_in_order(size_t count, unsigned jobs, const std::string &plugin,
                  const std::function<Result(size_t, const PluginRunner &)> &run,
                  const std::function<void(size_t, Result &&)> &take) {
    if (count == 0)
        return;
    const unsigned n = unsigned(std::min<size_t>(std::max(1u, jobs), count));
    // Destroyed before what the jobs refer to: jobs not delivered when an exception leaves
    // are abandoned, and those running end before it is rethrown.
    PluginPool pool(plugin, {n, 0});
    for (size_t i = 0; i < count; i++) {
        auto result = std::make_shared<std::optional<Result>>();
        pool.submit({[&run, i, result](PluginProcess &process) {
                         const PluginRunner runner = kept_runner(process);
                         result->emplace(run(i, runner));
                     },
                     [&take, i, result] { take(i, std::move(**result)); }});
    }
    pool.drain();
}

} // namespace vesk::host

#endif
