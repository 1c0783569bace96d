// One run of a procedure for the vesk command, and what it left in the image.
#ifndef VESK_HOST_PROCEDURE_RUN_H
#define VESK_HOST_PROCEDURE_RUN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/plugins/plugin_db.h"
#include "host/plugins/plugin_process.h"
#include "host/plugins/plugin_runner.h"
#include "host/steps/input_image.h"
#include "hostlib/protocol.h"

namespace vesk::host {

// The run's parameters, typed by the procedure's own table and filled by position; a Failure
// when the table asks for other than integers there.
std::vector<protocol::Value> run_params(const Procedure &proc, const std::vector<int32_t> &ints);

class PluginPool;

struct RunLimits {
    double timeout_seconds = 0;           // 0: none
    bool quiet = false;                   // no progress bar
    const PluginRunner *runner = nullptr; // null: run_plugin
    // Processes that the bands of a check pass (count_unsafe) share, before runner; null: a
    // pool of its own when there is no runner either.
    PluginPool *pool = nullptr;
    // The kept buffers of runner's process, when it has one: a check pass gives back what the
    // plug-in wrote, for its next pass to write again rather than in new memory.
    PluginBuffers *buffers = nullptr;
};

// Runs the procedure on the image of file; throws a Failure unless it returned STATUS_SUCCESS
// and the host served every call it made. cancel_hint follows the status in the message.
// Returns what the run returned, its status first.
std::vector<protocol::Value> run_procedure(HostCore &core, const Procedure &proc,
                                           const std::vector<protocol::Value> &params,
                                           const RunLimits &limits, const std::string &file,
                                           const char *cancel_hint = "");

// The layer the run added on top of li's image, if any.
const Layer *new_layer_of(HostCore &core, const LoadedImage &li);

} // namespace vesk::host

#endif
