#include "host/scan_procedure.h"

#include <cstring>

#include "host/command_failure.h"
#include "host/command_output.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace {

int32_t run_mode_of(RunKind kind) {
    switch (kind) {
    case RunKind::Interactive: return RUN_INTERACTIVE;
    case RunKind::LastValues: return RUN_WITH_LAST_VALS;
    case RunKind::NonInteractive: break;
    }
    return RUN_NONINTERACTIVE;
}

} // namespace

ScanArgs requested_settings(const RunConfig &c) {
    ScanArgs s;
    scan_args_unstored(&s);
    s.mode = c.standard;
    s.action = c.action;
    s.new_layerp = c.new_layer ? 1 : 0;
    return s;
}

std::vector<protocol::Value> scan_params(const Procedure &proc, RunKind kind, const LoadedImage &li,
                                         const ScanArgs &settings) {
    std::vector<int32_t> ints(N_SCAN_PARAMS);
    ints[SCAN_PARAM_RUN_MODE] = run_mode_of(kind);
    ints[SCAN_PARAM_IMAGE] = li.image;
    ints[SCAN_PARAM_DRAWABLE] = li.layer;
    ints[SCAN_PARAM_MODE] = settings.mode;
    ints[SCAN_PARAM_ACTION] = settings.action;
    ints[SCAN_PARAM_NEW_LAYERP] = settings.new_layerp;
    return run_params(proc, ints);
}

void warn_of_unread_settings(const DataStore &store) {
    const std::vector<uint8_t> *stored = store.get(PLUG_IN_NAME);
    if (stored != nullptr && stored->size() != SCAN_ARGS_SIZE)
        warn(store.path() + ": the stored settings of " PLUG_IN_NAME " are " +
             std::to_string(stored->size()) + " bytes, not " + std::to_string(SCAN_ARGS_SIZE) +
             "; stored settings ignored");
}

ScanArgs settings_used(const RunConfig &c, const DataStore &store) {
    if (c.kind == RunKind::NonInteractive)
        return requested_settings(c);
    ScanArgs used;
    scan_args_unstored(&used);
    const std::vector<uint8_t> *stored = store.get(PLUG_IN_NAME);
    if (stored != nullptr && stored->size() == SCAN_ARGS_SIZE)
        std::memcpy(&used, stored->data(), SCAN_ARGS_SIZE);
    scan_args_or_defaults(&used);
    return used;
}

const Layer &mark_unsafe(HostCore &core, const Procedure &proc, const LoadedImage &li,
                         int32_t standard, const RunLimits &limits, const std::string &file) {
    ScanArgs marking;
    scan_args_unstored(&marking);
    marking.mode = standard;
    marking.action = ACTION_BLACKEN;
    marking.new_layerp = 1;
    run_procedure(core, proc, scan_params(proc, RunKind::NonInteractive, li, marking), limits,
                  file);
    const Layer *marks = new_layer_of(core, li);
    if (marks == nullptr)
        throw Failure{2, proc.def.name + " made no mask layer"};
    return *marks;
}

} // namespace vesk::host
