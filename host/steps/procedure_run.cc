/*
 * Turns integers into typed parameters, runs one procedure with them and reduces the outcome to
 * returned values or one thrown Failure. run_params builds a list that run_procedure can pass on;
 * run_procedure then sorts out refusals, process errors and the returned status, with refused and
 * status_name wording the messages. new_layer_of reads core afterwards to find a layer put above
 * the loaded one.
 */
#include "host/steps/procedure_run.h"

#include <algorithm>

#include "host/base/failure.h"
#include "host/core/progress.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace {

const char *status_name(int32_t status) {
    switch (status) {
    case STATUS_EXECUTION_ERROR: return "an execution error";
    case STATUS_CALLING_ERROR: return "a calling error";
    case STATUS_PASS_THROUGH: return "pass-through";
    case STATUS_SUCCESS: return "success";
    default: return "an unknown status";
    }
}

// A run the host could not fully serve did not do its work, whatever the plug-in says.
Failure refused(const std::vector<Refusal> &refusals, const std::string &procedure,
                const std::string &file) {
    // Memory running out takes precedence wherever it stands in the list, even behind an ordinary
    // refusal.
    for (const Refusal &r : refusals)
        if (r.out_of_memory)
            return no_memory(file, "what " + r.call + " asked of the host (" + r.why + ")");
    const Refusal &first = refusals.front();
    std::string more;
    if (refusals.size() > 1)
        more = " (and " + std::to_string(refusals.size() - 1) + " more refused calls)";
    return {1, file + ": " + procedure + " failed: the host refused " + first.call + ": " +
                   first.why + more};
}

} // namespace

std::vector<protocol::Value> run_params(const Procedure &proc, const std::vector<int32_t> &ints) {
    std::vector<protocol::Value> params;
    // The shorter list sets the end: five parameters and two integers give two values, and surplus
    // integers are dropped.
    for (size_t i = 0; i < proc.def.params.size() && i < ints.size(); i++) {
        protocol::Value v;
        v.type = proc.def.params[i].type;
        v.i = ints[i];
        if (protocol::value_kind(v.type) != protocol::ValueKind::Integer)
            throw Failure{2, proc.def.name + ": parameter " + proc.def.params[i].name +
                                 " is not an integer"};
        params.push_back(v);
    }
    return params;
}

std::vector<protocol::Value> run_procedure(HostCore &core, const Procedure &proc,
                                           const std::vector<protocol::Value> &params,
                                           const RunLimits &limits, const std::string &file,
                                           const char *cancel_hint) {
    TerminalProgress progress(!limits.quiet);
    core.set_progress(&progress);
    RunOptions options;
    options.timeout_ms = timeout_ms_of(limits.timeout_seconds);
    RunResult result =
        limits.runner != nullptr
            ? (*limits.runner)(core, proc.plugin_path, proc.def.name, params, options)
            : run_plugin(core, proc.plugin_path, proc.def.name, params, options);
    progress.finish();
    // progress is a local object, so core lets go of its address before the checks below can
    // throw.
    core.set_progress(nullptr);
    // Refusals come first, so they are reported even when the plug-in also claims success or timed
    // out.
    if (!result.refusals.empty())
        throw refused(result.refusals, proc.def.name, file);
    if (result.out_of_memory)
        throw no_memory(file, "a plug-in process (" + result.error + ")");
    if (result.timed_out)
        throw Failure{2, result.error}; // no verdict on the work, in run as in check
    if (!result.ok)
        throw Failure{1, result.error};
    if (result.returns.empty() || result.returns[0].type != PARAM_STATUS)
        throw Failure{1, proc.def.name + " returned no status"};
    int32_t status = result.returns[0].i;
    if (status != STATUS_SUCCESS)
        throw Failure{1, proc.def.name + " returned " + status_name(status) + cancel_hint};
    // returns is a member of result, so without std::move it would be copied.
    return std::move(result.returns);
}

const Layer *new_layer_of(HostCore &core, const LoadedImage &li) {
    const Image *im = core.image(li.image);
    // Index 0 is the top of the stack: layers 9, 7 with 7 loaded give layer 9, while 7 alone gives
    // null.
    if (im == nullptr || im->layers.empty() || im->layers[0] == li.layer)
        return nullptr;
    return core.layer(im->layers[0]);
}

} // namespace vesk::host
