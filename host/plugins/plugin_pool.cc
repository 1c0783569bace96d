#include "host/plugins/plugin_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "host/base/cores.h"

namespace vesk::host {

struct PluginPool::Slot {
    PoolJob job;
    bool done = false;
    bool abandoned = false; // its after is not to be called
    std::exception_ptr error;
};

struct PluginPool::Worker {
    Worker(const std::string &path, unsigned i) : process(path), index(i) {}
    PluginProcess process;
    std::thread thread;
    const unsigned index; // the lower, the sooner it takes a job
    bool idle = true;     // not in a job's work
    bool holds_turn = false;
};

namespace {

// The pool and the worker whose job this thread is working on, for pass_done.
thread_local PluginPool *current_pool = nullptr;
thread_local void *current_worker = nullptr;

} // namespace

PluginPool::PluginPool(std::string plugin_path, PoolOptions options)
    : path_(std::move(plugin_path)) {
    const unsigned n = or_all_cores(options.processes);
    window_ = options.window != 0 ? options.window : size_t(n) * 2;
    // A spare for each turn while there are cores for them: on cores that the turns leave
    // idle, a job's counting costs the next pass nothing.
    const unsigned cores = available_cores();
    const unsigned spares = std::min(n, cores > n ? cores - n : 0u);
    // Threads that cannot start (no memory for their stacks, or too many threads) leave the
    // pool smaller; it fails only when not one of each kind starts.
    std::exception_ptr none;
    try {
        for (unsigned i = 0; i < n + spares; i++) {
            auto w = std::make_unique<Worker>(path_, i);
            std::lock_guard<std::mutex> hold(lock_);
            workers_.push_back(std::move(w));
            Worker &started = *workers_.back();
            started.thread = std::thread([this, &started] { serve(started); });
            serving_++;
        }
    } catch (const std::exception &) {
        std::lock_guard<std::mutex> hold(lock_);
        none = std::current_exception();
        if (!workers_.empty() && !workers_.back()->thread.joinable())
            workers_.pop_back();
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        turns_ = free_turns_ = std::min(n, unsigned(workers_.size()));
    }
    try {
        for (size_t i = 0; i < workers_.size(); i++)
            finishers_.emplace_back([this] { finish_jobs(); });
    } catch (const std::exception &) {
        none = std::current_exception();
    }
    if (workers_.empty() || finishers_.empty()) {
        stop();
        std::rethrow_exception(none);
    }
}

PluginPool::~PluginPool() {
    stop();
}

void PluginPool::stop() {
    std::unique_lock<std::mutex> hold(lock_);
    stopping_ = true;
    queue_.clear();
    const bool abandoned = !order_.empty();
    for (auto &slot : order_)
        slot->abandoned = true;
    order_.clear();
    work_ready_.notify_all();
    // A job that is running may be waiting on a plug-in with no time limit. Killing its
    // process ends the run; a job may run again, so until its thread is done, again.
    while (abandoned && serving_ > 0) {
        hold.unlock();
        for (auto &w : workers_)
            w->process.abort();
        hold.lock();
        job_done_.wait_for(hold, std::chrono::milliseconds(20));
    }
    hold.unlock();
    for (auto &w : workers_)
        if (w->thread.joinable())
            w->thread.join();
    // No job can reach the finishers now: they end once they have none.
    hold.lock();
    after_ready_.notify_all();
    hold.unlock();
    for (std::thread &t : finishers_)
        t.join();
    finishers_.clear();
}

void PluginPool::done(Slot &slot, std::exception_ptr error) {
    slot.error = std::move(error);
    slot.done = true;
    running_--;
    job_done_.notify_all();
}

void PluginPool::finish_jobs() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        after_ready_.wait(hold, [this] { return !after_.empty() || (stopping_ && serving_ == 0); });
        if (after_.empty())
            return;
        std::shared_ptr<Slot> slot = std::move(after_.front());
        after_.pop_front();
        std::function<void()> after = std::move(slot->job.after);
        const bool skip = slot->abandoned;
        hold.unlock();
        std::exception_ptr error;
        try {
            if (!skip)
                after();
        } catch (...) {
            error = std::current_exception();
        }
        after = nullptr; // what it held goes now, not when the job is delivered
        hold.lock();
        done(*slot, error);
    }
}

// The first idle thread takes the next job when a turn is free: a job finds a process that
// is started whenever there is one, and the spares take jobs only beside a job whose pass is
// done.
bool PluginPool::takes_next(const Worker &worker) const {
    if (queue_.empty() || free_turns_ == 0)
        return false;
    for (const auto &w : workers_)
        if (w->idle)
            return w.get() == &worker;
    return false;
}

void PluginPool::give_back_turn(Worker &worker) {
    if (!std::exchange(worker.holds_turn, false))
        return;
    free_turns_++;
    work_ready_.notify_all(); // only the first idle thread may take it
}

void PluginPool::pass_done() {
    PluginPool *pool = current_pool;
    if (pool == nullptr)
        return;
    std::lock_guard<std::mutex> hold(pool->lock_);
    pool->give_back_turn(*static_cast<Worker *>(current_worker));
}

void PluginPool::serve(Worker &worker) {
    for (;;) {
        std::shared_ptr<Slot> slot;
        std::function<void(PluginProcess &)> work;
        bool start_only = false;
        {
            std::unique_lock<std::mutex> hold(lock_);
            const auto to_start = [this, &worker] {
                return to_start_ > 0 && worker.process.pid() < 0 && worker.index < turns_;
            };
            work_ready_.wait(hold, [this, &worker, &to_start] {
                return stopping_ || takes_next(worker) || to_start();
            });
            if (queue_.empty() && stopping_)
                break;
            if (!takes_next(worker)) {
                to_start_--;
                start_only = true;
            } else {
                slot = std::move(queue_.front());
                queue_.pop_front();
                work = std::move(slot->job.work);
                running_++;
                free_turns_--;
                worker.holds_turn = true;
                worker.idle = false;
                // The next idle thread is first now: it may take the next job.
                if (!queue_.empty() && free_turns_ > 0)
                    work_ready_.notify_all();
            }
        }
        if (start_only) {
            std::string ignored; // the thread's first job meets it again, and says why
            worker.process.start(ignored);
            continue;
        }
        std::exception_ptr error;
        current_pool = this;
        current_worker = &worker;
        try {
            if (work)
                work(worker.process);
        } catch (...) {
            error = std::current_exception();
        }
        current_pool = nullptr;
        current_worker = nullptr;
        work = nullptr; // what it held goes now, not when the job is delivered
        std::lock_guard<std::mutex> hold(lock_);
        give_back_turn(worker);
        worker.idle = true;
        work_ready_.notify_all();
        if (!error && !slot->abandoned && slot->job.after) {
            after_.push_back(std::move(slot));
            after_ready_.notify_one();
        } else {
            done(*slot, error);
        }
    }
    worker.process.close();
    std::lock_guard<std::mutex> hold(lock_);
    serving_--;
    job_done_.notify_all();
    after_ready_.notify_all();
}

void PluginPool::abandon() noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    queue_.clear();
    // Those waiting for their after are skipped by the finishers.
    for (auto &slot : order_)
        slot->abandoned = true;
    order_.clear();
    while (running_ > 0) {
        hold.unlock();
        for (auto &w : workers_)
            w->process.abort();
        hold.lock();
        job_done_.wait_for(hold, std::chrono::milliseconds(20));
    }
}

void PluginPool::start(unsigned n) {
    std::lock_guard<std::mutex> hold(lock_);
    to_start_ = std::min<unsigned>(to_start_ + n, processes());
    work_ready_.notify_all();
}

void PluginPool::deliver_done(std::unique_lock<std::mutex> &hold) {
    while (!order_.empty() && order_.front()->done) {
        std::shared_ptr<Slot> slot = std::move(order_.front());
        order_.pop_front();
        hold.unlock();
        if (slot->error)
            std::rethrow_exception(slot->error);
        if (slot->job.deliver)
            slot->job.deliver();
        slot.reset();
        hold.lock();
    }
}

void PluginPool::submit(PoolJob job) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        deliver_done(hold);
        if (order_.size() < window_)
            break;
        job_done_.wait(hold);
    }
    auto slot = std::make_shared<Slot>();
    slot->job = std::move(job);
    order_.push_back(slot);
    queue_.push_back(std::move(slot));
    work_ready_.notify_all(); // only the first idle thread may take it
}

void PluginPool::drain() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        deliver_done(hold);
        if (order_.empty())
            return;
        job_done_.wait(hold);
    }
}

bool PluginPool::deliver_next() {
    std::unique_lock<std::mutex> hold(lock_);
    if (order_.empty())
        return false;
    job_done_.wait(hold, [this] { return order_.front()->done; });
    deliver_done(hold);
    return true;
}

} // namespace vesk::host
