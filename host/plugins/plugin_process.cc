#include "host/plugins/plugin_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/base/failure.h"
#include "host/base/signal_cleanup.h"
#include "host/core/protocol_server.h"
#include "hostlib/wire.h"

extern char **environ;

namespace vesk::host {

using protocol::ProcedureDefinition;
using protocol::Value;
using wire::Frame;
using wire::Kind;
using wire::RecvStatus;

// A plug-in process, leader of a process group of its own so that whatever it starts ends
// with it. The record owns it: when the record goes, on every path (an exception from a
// progress display or an allocation included), the group is killed and the child reaped. pid
// changes only under hold_signal_cleanup(), so that another thread may kill the group.
struct ChildProcess {
    std::string path;
    pid_t pid = -1;
    UniqueFd sock;
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();
};

namespace {

using Clock = std::chrono::steady_clock;

// The plug-in always finds its end of the connection here.
constexpr int CHILD_FD = 3;

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 0 once started, else the error number of what failed, with error saying why.
int spawn(const std::string &path, const char *request, ChildProcess &child, std::string &error) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        const int err = errno;
        error = std::string("cannot create a socket pair: ") + std::strerror(err);
        return err;
    }
    UniqueFd ours(fds[0]);
    // Keep the child's end clear of CHILD_FD, where dup2 would otherwise be a no-op that keeps
    // close-on-exec set.
    UniqueFd theirs(::fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
    ::close(fds[1]);
    if (!theirs.valid()) {
        const int err = errno;
        error = std::string("cannot duplicate a descriptor: ") + std::strerror(err);
        return err;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The command's stdout carries its results; a plug-in's chatter goes to stderr.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), CHILD_FD);
    // Whatever else the host holds without close-on-exec (a library user's descriptors, or
    // what its own parent left open) stays out of the plug-in.
    posix_spawn_file_actions_addclosefrom_np(&actions, CHILD_FD + 1);

    std::string fd_text = std::to_string(CHILD_FD);
    std::vector<char *> argv = {const_cast<char *>(path.c_str()), const_cast<char *>(request),
                                fd_text.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t mask;
    child_signal_mask(mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    // Started and recorded as one step: a signal's clean-up never misses the group.
    auto hold = hold_signal_cleanup();
    pid_t pid;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = "cannot start plug-in " + path + ": " + std::strerror(rc);
        return rc;
    }
    child.pid = pid; // first, so that the record ends the child whatever follows
    child.sock = std::move(ours);
    track_process_group(pid);
    child.path = path;
    return 0;
}

// How a child ended, in words, and whether it ended well.
struct Fate {
    std::string words;
    bool clean = false;
};

Fate describe_status(int status) {
    if (WIFEXITED(status))
        return {"exited with status " + std::to_string(WEXITSTATUS(status)),
                WEXITSTATUS(status) == 0};
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char *name = strsignal(sig);
        return {"crashed (signal " + std::to_string(sig) + ", " + (name ? name : "?") + ")"};
    }
    return {"ended"};
}

// True once the child has ended; it is left unreaped, so that its group id stays its own.
bool ended(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR)
            return true; // not ours to wait for: nothing left to wait on
    }
}

// Kills what is left of the child's group, then reaps the child; its wait status.
int end_group(ChildProcess &child) {
    auto hold = hold_signal_cleanup();
    ::kill(-child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    untrack_process_group(child.pid);
    child.pid = -1;
    return status;
}

// Waits up to grace for the child to end, then kills it, and with it the rest of its group.
// Returns how it ended.
Fate reap(ChildProcess &child, std::chrono::milliseconds grace) {
    if (child.pid <= 0)
        return {"ended"};
    if (grace.count() <= 0) {
        // Stopped on purpose: killed before its connection closes, so that it never sees the
        // host go and says so.
        const bool running = !ended(child.pid);
        const int status = end_group(child);
        child.sock.reset();
        return running ? Fate{"was stopped"} : describe_status(status);
    }
    child.sock.reset();
    auto deadline = Clock::now() + grace;
    while (!ended(child.pid)) {
        if (Clock::now() >= deadline) {
            end_group(child);
            return {"was stopped"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return describe_status(end_group(child));
}

// Waits up to grace for the child to end by itself, then ends what is left of its group.
void close_child(ChildProcess &child, std::chrono::milliseconds grace) noexcept {
    if (child.pid <= 0)
        return;
    child.sock.reset();
    auto deadline = Clock::now() + grace;
    while (!ended(child.pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    end_group(child);
}

int remaining_ms(bool has_deadline, Clock::time_point deadline) {
    if (!has_deadline)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Why a connection ended without the frame that was expected, with the child's fate.
std::string connection_lost(ChildProcess &child, RecvStatus s, const std::string &detail,
                            const char *waiting_for, int timeout_ms) {
    std::string name = "plug-in " + base_name(child.path);
    if (s == RecvStatus::TimedOut) {
        reap(child, std::chrono::milliseconds(0));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeout_ms / 1000.0);
        return name + " did not finish within " + seconds + " seconds and was stopped";
    }
    if (s == RecvStatus::Closed) {
        return name + " " + reap(child, std::chrono::seconds(5)).words + " before " + waiting_for;
    }
    return name + ": " + detail + " (the plug-in " +
           reap(child, std::chrono::milliseconds(200)).words + ")";
}

} // namespace

int timeout_ms_of(double seconds) {
    if (!(seconds > 0))
        return -1;
    return int(std::ceil(std::min(seconds * 1000, 2e9)));
}

// No words and no waiting: only what cannot throw.
ChildProcess::~ChildProcess() {
    if (pid > 0) {
        sock.reset();
        end_group(*this);
    }
}

bool query_plugin(const std::string &path, std::vector<ProcedureDefinition> &procs,
                  std::string &error, int timeout_ms) {
    ChildProcess child;
    if (spawn(path, "-query", child, error) != 0)
        return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool has_deadline = timeout_ms >= 0;
    for (;;) {
        Frame frame;
        std::string detail;
        RecvStatus s =
            wire::recv_frame(child.sock.get(), frame, remaining_ms(has_deadline, deadline), detail);
        if (s == RecvStatus::Closed) {
            Fate fate = reap(child, std::chrono::seconds(5));
            if (!fate.clean) {
                error = "plug-in " + base_name(path) + " " + fate.words + " while registering";
                return false;
            }
            return true;
        }
        if (s != RecvStatus::Ok) {
            error = connection_lost(child, s, detail, "registering", timeout_ms);
            return false;
        }
        if (frame.kind != uint32_t(Kind::InstallProcedure) || frame.fd.valid()) {
            error = "plug-in " + base_name(path) + " sent a " + wire::kind_name(frame.kind) +
                    " frame while registering";
            reap(child, std::chrono::milliseconds(0));
            return false;
        }
        wire::Reader r(frame.payload);
        ProcedureDefinition p;
        if (!protocol::read_procedure(r, p) || !r.finish() || p.name.empty()) {
            error = "plug-in " + base_name(path) + " sent a malformed procedure registration" +
                    r.in_brackets();
            reap(child, std::chrono::milliseconds(0));
            return false;
        }
        procs.push_back(std::move(p));
        if (!wire::send_frame(child.sock.get(), Kind::Reply, wire::Writer(), detail)) {
            error = connection_lost(child, RecvStatus::Error, detail, "registering", timeout_ms);
            return false;
        }
    }
}

PluginProcess::PluginProcess(std::string path)
    : path_(std::move(path)), child_(std::make_unique<ChildProcess>()) {}

PluginProcess::~PluginProcess() {
    close();
}

void PluginProcess::close() noexcept {
    close_child(*child_, std::chrono::seconds(5));
}

void PluginProcess::abort() noexcept {
    auto hold = hold_signal_cleanup();
    if (child_->pid > 0)
        ::kill(-child_->pid, SIGKILL);
}

pid_t PluginProcess::pid() const {
    return child_->pid;
}

bool PluginProcess::start(std::string &error) {
    if (child_->pid > 0)
        return true;
    if (spawn(path_, "-run", *child_, error) != 0)
        return false;
    buffers_->reset();
    started_++;
    return true;
}

RunResult PluginProcess::run(HostCore &core, const std::string &procedure,
                             const std::vector<Value> &params, const RunOptions &options) {
    core.take_refusals(); // only this run's refusals count against it
    RunResult result = serve(core, procedure, params, options);
    result.refusals = core.take_refusals();
    return result;
}

RunResult PluginProcess::serve(HostCore &core, const std::string &procedure,
                               const std::vector<Value> &params, const RunOptions &options) {
    RunResult result;
    ChildProcess &child = *child_;
    // When the host's own code throws in the middle of a run, the connection is out of step
    // with the plug-in: the process goes with the run.
    struct EndOnThrow {
        ChildProcess &child;
        int exceptions = std::uncaught_exceptions();
        ~EndOnThrow() {
            if (std::uncaught_exceptions() > exceptions && child.pid > 0) {
                child.sock.reset();
                end_group(child);
            }
        }
    } end_on_throw{child};

    bool has_deadline = options.timeout_ms >= 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
    std::string detail;

    for (bool fresh = false; !fresh;) {
        if (child.pid > 0 && ended(child.pid))
            reap(child, std::chrono::milliseconds(0));
        if (child.pid <= 0) {
            if (const int err = spawn(path_, "-run", child, result.error); err != 0) {
                result.out_of_memory = lack_of_memory(err);
                return result;
            }
            buffers_->reset();
            started_++;
            fresh = true;
        }
        // Made for the process it goes to: what it says was let go is that process's.
        wire::Writer request;
        request.str(procedure);
        protocol::write_values(request, params);
        const std::vector<uint32_t> released = buffers_->take_released();
        request.u32(uint32_t(released.size()));
        for (uint32_t id : released)
            request.u32(id);
        // A plug-in that is already gone shows up below, with its exit status.
        wire::send_frame(child.sock.get(), Kind::RunRequest, request, detail);

        for (bool heard = false;; heard = true) {
            Frame frame;
            RecvStatus s = wire::recv_frame(child.sock.get(), frame,
                                            remaining_ms(has_deadline, deadline), detail);
            // A kept process that ends before it says a word of this run may have ended while
            // it waited (killed from outside, say), which is no fault of the run. Nothing of
            // the run has been served, so a fresh process takes it; what that one does is the
            // run's.
            if ((s == RecvStatus::Closed || s == RecvStatus::Error) && !heard && !fresh) {
                // One that hung up is on its way out; one that sent garbage may never go.
                reap(child, s == RecvStatus::Closed ? std::chrono::milliseconds(5000)
                                                    : std::chrono::milliseconds(200));
                break;
            }
            if (s != RecvStatus::Ok) {
                result.timed_out = s == RecvStatus::TimedOut;
                result.error =
                    connection_lost(child, s, detail, "returning its results", options.timeout_ms);
                return result;
            }
            if (frame.kind == uint32_t(Kind::RunReturn)) {
                wire::Reader r(frame.payload);
                if (frame.fd.valid() || !protocol::read_values(r, result.returns) || !r.finish()) {
                    result.error = connection_lost(child, RecvStatus::Error,
                                                   "malformed return values" + r.in_brackets(), "",
                                                   options.timeout_ms);
                    result.returns.clear();
                    return result;
                }
                result.ok = true; // the process waits for the next run
                return result;
            }
            bool for_memory = false;
            if (!serve_call(core, frame, child.sock.get(), detail, buffers_.get(), &for_memory)) {
                if (for_memory) {
                    // Killed while it waits for the reply: the host's message is the only one.
                    reap(child, std::chrono::milliseconds(0));
                    result.out_of_memory = true;
                    result.error = "plug-in " + base_name(path_) + ": " + detail;
                    return result;
                }
                result.error =
                    connection_lost(child, RecvStatus::Error, detail, "", options.timeout_ms);
                return result;
            }
        }
    }
    return result; // not reached: a fresh process ends every attempt above
}

RunResult run_plugin(HostCore &core, const std::string &path, const std::string &procedure,
                     const std::vector<Value> &params, const RunOptions &options) {
    PluginProcess process(path);
    return process.run(core, procedure, params, options);
}

} // namespace vesk::host
