// The seam through which a batch runs its inputs: a list of independent jobs, up to N at once,
// whose results come back in input order whatever finishes first.
//
// run(i, runner) does job i and gives its result; runner serves the plug-in runs it makes.
// take(i, result) is called on the caller's thread for i = 0, 1, 2, ... as soon as that result
// and every one before it are in, so that it may print them. A job or a take that throws stops
// the jobs not yet begun; the exception leaves run_in_order once the running ones have ended
// (a job's, when its turn to be taken comes).
//
// Each job runs on a worker thread that lives until the job's runs end, so that a plug-in
// process, which dies with the thread that started it, is never stopped early; the runner
// starts a process for each run (run_plugin).
#ifndef VESK_HOST_ORDERED_JOBS_H
#define VESK_HOST_ORDERED_JOBS_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/plugin_process.h"
#include "host/procedure_run.h"

namespace vesk::host {

template <typename Result>
void run_in_order(size_t count, unsigned jobs,
                  const std::function<Result(size_t, const PluginRunner &)> &run,
                  const std::function<void(size_t, Result &&)> &take) {
    struct Slot {
        bool done = false;
        std::optional<Result> result;
        std::exception_ptr error;
    };
    std::vector<Slot> slots(count);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    const PluginRunner runner = run_plugin;

    auto work = [&] {
        while (!stop) {
            const size_t i = next++;
            if (i >= count)
                return;
            Slot got;
            try {
                got.result.emplace(run(i, runner));
            } catch (...) {
                got.error = std::current_exception();
            }
            got.done = true;
            std::lock_guard lock(mutex);
            slots[i] = std::move(got);
            ready.notify_all();
        }
    };

    struct Workers {
        std::vector<std::thread> threads;
        std::atomic<bool> &stop;
        std::atomic<size_t> &next;
        size_t count;
        ~Workers() {
            stop = true;
            for (std::thread &t : threads)
                t.join();
        }
    } workers{{}, stop, next, count};
    const size_t n = std::min<size_t>(std::max(1u, jobs), count);
    for (size_t w = 0; w < n; w++)
        workers.threads.emplace_back(work);

    for (size_t i = 0; i < count; i++) {
        Slot taken;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return slots[i].done; });
            taken = std::move(slots[i]);
        }
        if (taken.error)
            std::rethrow_exception(taken.error);
        take(i, std::move(*taken.result));
    }
}

} // namespace vesk::host

#endif
