#include "host/base/signal_cleanup.h"

#include <pthread.h>
#include <set>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vesk::host {

namespace {

constexpr int HANDLED[] = {SIGINT, SIGTERM, SIGHUP};

struct Records {
    std::recursive_mutex lock;
    std::set<std::string> temporaries;
    std::set<pid_t> groups;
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

[[noreturn]] void clean_up_and_die(int sig) {
    Records &r = records();
    r.lock.lock(); // never released: nothing new is made from here on
    for (const std::string &path : r.temporaries)
        ::unlink(path.c_str());
    for (pid_t group : r.groups)
        ::kill(-group, SIGKILL);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void wait_for_signal(sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    clean_up_and_die(sig);
}

} // namespace

void install_signal_cleanup() {
    Records &r = records();
    std::lock_guard<std::recursive_mutex> hold(r.lock);
    if (r.installed)
        return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : HANDLED) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, sig);
    }
    if (sigisemptyset(&set))
        return;
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(wait_for_signal, set).detach();
    } catch (const std::system_error &) {
        // Without the thread the signals keep their default action: no clean-up, but no hang.
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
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

} // namespace vesk::host
