// Plug-ins as child processes: start one with the host's protocol arguments, ask it what it
// registers, or run its procedures while serving its calls against a HostCore, in a process
// of its own per run or in one kept across runs.
//
// A plug-in that crashes, exits early, breaks the protocol or outlives its time limit is
// stopped and reported in one line that names what happened; the host model is left as the
// calls that completed left it.
#ifndef VESK_HOST_PLUGIN_PROCESS_H
#define VESK_HOST_PLUGIN_PROCESS_H

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "host/core/host_core.h"
#include "host/core/protocol_server.h"
#include "hostlib/protocol.h"

namespace vesk::host {

struct RunOptions {
    int timeout_ms = -1; // the whole run; < 0 waits for ever
};

// A time limit in seconds as whole milliseconds, rounded up so that a limit under one is not
// none at all; -1 (for ever) when the limit is not above 0.
int timeout_ms_of(double seconds);

struct RunResult {
    bool ok = false;   // the procedure returned values
    std::string error; // why not
    std::vector<protocol::Value> returns;
    bool timed_out = false; // the plug-in outlived its time limit and was stopped
    // Not done for lack of memory: the process could not be started, or the host could not
    // serve a call and ended it.
    bool out_of_memory = false;
    std::vector<Refusal> refusals; // calls that did not get done during the run
};

// Procedures registered by the plug-in at path.
bool query_plugin(const std::string &path, std::vector<protocol::ProcedureDefinition> &procs,
                  std::string &error, int timeout_ms = 30000);

// One run in a process of its own, started for it and ended after it.
RunResult run_plugin(HostCore &core, const std::string &path, const std::string &procedure,
                     const std::vector<protocol::Value> &params, const RunOptions &options);

struct ChildProcess;

// A plug-in process kept across runs. The first run starts it; each run is served against the
// core it is given and reported as run_plugin reports it. A run that the plug-in does not see
// through (it crashed, outlived its time limit, broke the protocol) ends the process with it,
// and the next run starts a fresh one. A kept process that ended while it waited (killed from
// outside) is replaced too, before the run it would have failed.
//
// The plug-in dies with the thread that started it (its parent-death signal follows the
// thread, not the process): run it only from a thread that outlives the process, and from one
// thread at a time.
class PluginProcess {
  public:
    explicit PluginProcess(std::string path);
    // As close().
    ~PluginProcess();
    PluginProcess(const PluginProcess &) = delete;
    PluginProcess &operator=(const PluginProcess &) = delete;

    RunResult run(HostCore &core, const std::string &procedure,
                  const std::vector<protocol::Value> &params, const RunOptions &options);
    // Starts the process now rather than at the first run, so that its start-up overlaps the
    // caller's own work; the first run finds it kept. False with why when it cannot be started,
    // which that run then reports again.
    bool start(std::string &error);
    // Hangs up, which ends a plug-in between runs; one still there after a few seconds is
    // killed with its process group.
    void close() noexcept;
    // From any thread: kills the process and its group at once. A run in progress then fails.
    void abort() noexcept;

    const std::string &path() const { return path_; }
    // The kept process, -1 when there is none.
    pid_t pid() const;
    // How many processes it has started.
    unsigned started() const { return started_; }
    // The buffers that the plug-in keeps (see PluginBuffers): a buffer of a run's results that
    // is given back here once the host is done with it is written again by a later run of the
    // same process, rather than made anew. Lives as long as whoever holds it.
    const std::shared_ptr<PluginBuffers> &buffers() const { return buffers_; }

  private:
    RunResult serve(HostCore &core, const std::string &procedure,
                    const std::vector<protocol::Value> &params, const RunOptions &options);

    std::string path_;
    std::unique_ptr<ChildProcess> child_;
    std::shared_ptr<PluginBuffers> buffers_ = std::make_shared<PluginBuffers>();
    unsigned started_ = 0;
};

} // namespace vesk::host

#endif
