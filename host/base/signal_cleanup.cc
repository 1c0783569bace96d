#include "host/base/signal_cleanup.h"

#include <cerrno>
#include <pthread.h>
#include <set>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vesk::host {

namespace {

constexpr int HANDLED[] = {SIGINT, SIGTERM, SIGHUP};

// The waiting thread, to which a thread that wrote into a closed pipe hands its SIGPIPE.
pthread_t waiter;

struct Records {
    std::recursive_mutex lock;
    std::set<std::string> temporaries;
    std::set<pid_t> groups;
    std::set<pid_t> handed_on; // children that take the signal themselves
    sigset_t blocked;
    bool installed = false;
};

// Never destroyed: the waiting thread may still use it while the process exits.
Records &records() {
    static Records *r = [] {
        Records *n = new Records;
        sigemptyset(&n->blocked);
        return n;
    }();
    return *r;
}

} // namespace

void die_of(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

namespace {

[[noreturn]] void clean_up_and_die(int sig) {
    Records &r = records();
    r.lock.lock(); // never released: nothing new is made from here on
    for (const std::string &path : r.temporaries)
        ::unlink(path.c_str());
    for (pid_t group : r.groups)
        ::kill(-group, SIGKILL);
    // A child that cleans up after itself gets the same signal, and its time to do so.
    for (pid_t child : r.handed_on) {
        ::kill(child, sig);
        siginfo_t info{};
        while (::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    die_of(sig);
}

// SIGPIPE strikes the thread that wrote, not the process, so the waiting thread cannot take it
// from sigwait: the writer hands it on (pthread_kill is async-signal-safe) and waits there,
// writing nothing more, until the clean-up ends the process.
void hand_on_sigpipe(int) {
    ::pthread_kill(waiter, SIGPIPE);
    for (;;)
        ::pause();
}

void wait_for_signal(sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    clean_up_and_die(sig);
}

bool ignored(int sig) {
    struct sigaction old {};
    return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

} // namespace

void install_signal_cleanup() {
    Records &r = records();
    std::lock_guard<std::recursive_mutex> hold(r.lock);
    if (r.installed)
        return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : HANDLED)
        if (!ignored(sig))
            sigaddset(&set, sig);
    // A closed standard output (vesk ... | head) ends the command as these signals do. Started
    // with SIGPIPE ignored, it stays so: a write there then fails with EPIPE, an error.
    const bool pipe = !ignored(SIGPIPE);
    if (sigisemptyset(&set) && !pipe)
        return;
    sigset_t waited = set;
    if (pipe)
        sigaddset(&waited, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    try {
        std::thread t(wait_for_signal, waited);
        waiter = t.native_handle(); // it never ends before the process does
        t.detach();
    } catch (const std::system_error &) {
        // Without the thread the signals keep their default action: no clean-up, but no hang.
        ::pthread_sigmask(SIG_UNBLOCK, &waited, nullptr);
        return;
    }
    if (pipe) {
        struct sigaction hand {};
        hand.sa_handler = hand_on_sigpipe;
        sigemptyset(&hand.sa_mask);
        ::sigaction(SIGPIPE, &hand, nullptr);
        sigset_t only_pipe;
        sigemptyset(&only_pipe);
        sigaddset(&only_pipe, SIGPIPE);
        ::pthread_sigmask(SIG_UNBLOCK, &only_pipe, nullptr);
    }
    r.blocked = set;
    r.installed = true;
}

void child_signal_mask(sigset_t &mask) {
    Records &r = records();
    std::lock_guard<std::recursive_mutex> hold(r.lock);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int sig : HANDLED)
        if (sigismember(&r.blocked, sig) == 1)
            sigdelset(&mask, sig);
}

std::unique_lock<std::recursive_mutex> hold_signal_cleanup() {
    return std::unique_lock<std::recursive_mutex>(records().lock);
}

void track_temporary(const std::string &path) {
    auto hold = hold_signal_cleanup();
    records().temporaries.insert(path);
}

void untrack_temporary(const std::string &path) {
    auto hold = hold_signal_cleanup();
    records().temporaries.erase(path);
}

void track_process_group(pid_t group) {
    auto hold = hold_signal_cleanup();
    records().groups.insert(group);
}

void untrack_process_group(pid_t group) {
    auto hold = hold_signal_cleanup();
    records().groups.erase(group);
}

void hand_on_signals(pid_t child) {
    auto hold = hold_signal_cleanup();
    records().handed_on.insert(child);
}

void stop_handing_on(pid_t child) {
    auto hold = hold_signal_cleanup();
    records().handed_on.erase(child);
}

} // namespace vesk::host
