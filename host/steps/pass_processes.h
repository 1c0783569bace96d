// Plug-in processes for the vesk command on one image, started while the image decodes rather
// than after it: once the plug-ins have said which one registers the procedure and the image's
// header has given its size, the processes its passes will keep busy start at once. Their
// start-up then overlaps the decoding instead of following it.
#ifndef VESK_HOST_PASS_PROCESSES_H
#define VESK_HOST_PASS_PROCESSES_H

#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "host/plugins/plugin_pool.h"
#include "host/steps/procedure_lookup.h"
#include "host/steps/procedure_run.h"

namespace vesk::host {

class PassProcesses {
  public:
    // Bands: as many processes as a check pass's bands keep busy; else one, for a run. query
    // must outlive this.
    enum class For { Run, Bands };
    PassProcesses(const ProcedureQuery &query, For what);
    // Ends the processes, as the pool's destructor does.
    ~PassProcesses();
    PassProcesses(const PassProcesses &) = delete;
    PassProcesses &operator=(const PassProcesses &) = delete;

    // The image's size, from load_input's sized; the first call counts.
    void size_known(uint32_t width, uint32_t height);
    // The processes, once started; null when no plug-in registers the procedure or no size
    // came. Call it after the decoding, from the thread that made this.
    PluginPool *pool();
    // Serves a run on the pool's one process, as run_plugin would in a process of its own.
    PluginRunner runner();

  private:
    void begin(const ProcedureQuery &query, For what);

    std::promise<std::pair<uint32_t, uint32_t>> size_;
    bool sized_ = false;
    std::unique_ptr<PluginPool> pool_;
    std::thread starter_;
};

} // namespace vesk::host

#endif
