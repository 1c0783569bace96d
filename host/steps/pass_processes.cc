#include "host/steps/pass_processes.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "host/base/cores.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

PassProcesses::PassProcesses(const ProcedureQuery &query, For what) {
    try {
        starter_ = std::thread([this, &query, what] { begin(query, what); });
    } catch (const std::system_error &) {
        // No thread to spare: the passes start their processes when they need them.
    }
}

PassProcesses::~PassProcesses() {
    size_known(0, 0); // a decoding that failed gives none
    if (starter_.joinable())
        starter_.join();
}

void PassProcesses::begin(const ProcedureQuery &query, For what) {
    const std::string path = query.plugin_path();
    const auto [width, height] = size_.get_future().get();
    if (path.empty() || width == 0 || height == 0)
        return;
    // As many processes as the bands will keep busy, no more: a pool of every core gives the
    // bands to whichever threads are free, and the processes started for the others sit idle.
    const unsigned cores = available_cores();
    const unsigned n =
        what == For::Bands ? std::max(1u, std::min(cores, check_bands(width, height, cores))) : 1;
    try {
        pool_ = std::make_unique<PluginPool>(path, PoolOptions{n, 0});
    } catch (const std::exception &) {
        return; // the passes start processes of their own
    }
    pool_->start(n);
}

void PassProcesses::size_known(uint32_t width, uint32_t height) {
    if (std::exchange(sized_, true))
        return;
    size_.set_value({width, height});
}

PluginPool *PassProcesses::pool() {
    if (starter_.joinable())
        starter_.join();
    return pool_.get();
}

PluginRunner PassProcesses::runner() {
    return [this](HostCore &core, const std::string &plugin, const std::string &procedure,
                  const std::vector<protocol::Value> &params, const RunOptions &options) {
        PluginPool *on = pool();
        if (on == nullptr)
            return run_plugin(core, plugin, procedure, params, options);
        RunResult result;
        on->submit({[&](PluginProcess &process) {
                        result = process.path() == plugin
                                     ? process.run(core, procedure, params, options)
                                     : run_plugin(core, plugin, procedure, params, options);
                    },
                    {}});
        on->drain();
        return result;
    };
}

} // namespace vesk::host
