// Several kept plug-in processes busy at once, for batches of images and frames: jobs run on
// the pool's threads, each thread with a process of its own, and are delivered back on the
// submitting thread in the order they were submitted, whatever finishes first. Each pass stays
// single-threaded in its plug-in; the parallelism is the host's.
//
// Each thread starts its own process and keeps it until the pool ends, so that the plug-in
// lives as long as the thread it follows (see PluginProcess). A job whose plug-in crashes or
// times out gets that in its RunResult; the process is replaced for the thread's next job.
// What a job does with the results of its runs may go to a thread of the pool's own (after),
// so that the process starts on the next job meanwhile.
//
// The processes asked for are the jobs' turns: that many jobs at once, each holding its turn
// until its work returns, or until it says that its pass is done (pass_done), when what is
// left of its work (counting, and the check passes that takes) goes on beside the next job's
// pass. That next job runs on one of a few spare threads, each with a process of its own, which
// start only then: a pool whose jobs never say so starts as many processes as it has turns.
//
// Interactive runs do not belong here: a dialog is shown once, by a single run_plugin.
#ifndef VESK_HOST_PLUGIN_POOL_H
#define VESK_HOST_PLUGIN_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/plugins/plugin_process.h"

namespace vesk::host {

struct PoolOptions {
    unsigned processes = 0; // 0: the cores this process may run on
    // Jobs submitted and not yet delivered, at most: what bounds the memory that finished jobs
    // waiting for an earlier one can hold. 0: twice the processes.
    size_t window = 0;
};

struct PoolJob {
    // On one of the pool's threads: prepares a HostCore and the parameters, runs them on the
    // thread's process (once or more) and keeps what deliver needs. Released once it returns.
    std::function<void(PluginProcess &)> work;
    // On the thread that submits, after work (and after), in the order of submission. May be
    // empty.
    std::function<void()> deliver;
    // On another of the pool's threads once work has returned, while work's thread goes on to
    // the next job; the job is done when it returns. Not called when work throws. May be empty.
    std::function<void()> after = {};
};

class PluginPool {
  public:
    // No process starts before a job needs one. Starts as many threads as it can of those
    // asked for (processes() says how many); throws std::system_error (or std::bad_alloc) when
    // not one can be started.
    explicit PluginPool(std::string plugin_path, PoolOptions options = {});
    // Jobs not yet delivered are abandoned: those not started never start, the processes of
    // those running are killed (their runs fail), and their deliver is never called. Then
    // every process is ended and every thread joined.
    ~PluginPool();
    PluginPool(const PluginPool &) = delete;
    PluginPool &operator=(const PluginPool &) = delete;

    // The jobs at once: the processes asked for, or as many as could be had.
    unsigned processes() const { return turns_; }

    // From a job's work on a pool's thread: its pass is done, and the rest of its work may go
    // on beside the next job's, which takes its turn. Elsewhere, or called again, it does
    // nothing.
    static void pass_done();

    // Starts the processes of n threads (at most all of them) now rather than at their first
    // job, so that their start-up overlaps what the caller does meanwhile. One that cannot
    // start is tried again by its first job, which reports why.
    void start(unsigned n);

    // Queues job. While the window is full it waits, delivering the jobs done in order.
    // Whatever a deliver throws, or a work (rethrown in place of its deliver), comes out of
    // the submit (which then has not queued its job) or drain that delivers that job; the
    // pool goes on.
    void submit(PoolJob job);
    // Waits for every job submitted and delivers each in order.
    void drain();
    // Waits for the oldest job not yet delivered, then delivers it and those done after it, in
    // order, for a caller that pulls results one at a time; false when none was waiting. Throws
    // as drain does.
    bool deliver_next();
    // Abandons the jobs not yet delivered as the destructor does (their processes killed, for a
    // job that has failed makes the others moot), then returns once none is running; the pool
    // serves the jobs submitted after, on fresh processes.
    void abandon() noexcept;

  private:
    struct Slot;
    struct Worker;
    void serve(Worker &worker);
    void finish_jobs();
    // Marks slot done with error; under lock_.
    void done(Slot &slot, std::exception_ptr error);
    void deliver_done(std::unique_lock<std::mutex> &hold);
    void stop();
    // Whether worker is the first idle thread that may take the next job now; under lock_.
    bool takes_next(const Worker &worker) const;
    void give_back_turn(Worker &worker);

    std::string path_;
    size_t window_;
    std::mutex lock_;
    std::condition_variable work_ready_, job_done_;
    std::deque<std::shared_ptr<Slot>> queue_; // not started, oldest first
    std::deque<std::shared_ptr<Slot>> order_; // not delivered, in submission order
    std::deque<std::shared_ptr<Slot>> after_; // work done, after not started, oldest first
    std::condition_variable after_ready_;
    bool stopping_ = false;
    unsigned running_ = 0;  // jobs whose work, or after, is under way or waits for after
    unsigned to_start_ = 0; // processes that start() asked for and no thread has started yet
    unsigned serving_ = 0;  // threads that have not ended their process yet
    unsigned turns_ = 0;    // jobs at once (see above)
    unsigned free_turns_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> finishers_; // as many as workers_, for the jobs' after
};

} // namespace vesk::host

#endif
