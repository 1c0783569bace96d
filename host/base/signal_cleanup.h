// Clean-up for a command stopped by SIGINT, SIGTERM or SIGHUP, or by writing into a closed pipe
// (SIGPIPE, as in vesk ... | head): the temporary files it is
// writing are removed and the process groups of the plug-ins it started are killed; then the
// command dies of the same signal, so that its parent sees status 128 + the signal's number
// and a shell loop around it stops as well.
//
// The signals are blocked in every thread and taken by a thread of their own, which cleans up
// in ordinary code, not in a signal handler. A temporary file or a child is made and recorded
// under hold_signal_cleanup(), so that none exists that the clean-up would miss; once the
// clean-up has begun, a thread that asks to hold it waits until the process ends.
//
// Without install_signal_cleanup() (library users, tests) the records are kept and unused.
#ifndef VESK_HOST_SIGNAL_CLEANUP_H
#define VESK_HOST_SIGNAL_CLEANUP_H

#include <csignal>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace vesk::host {

// Call first in main, before any thread is started: threads inherit the blocked signals. A
// signal that the command was started with ignored (nohup, background jobs) stays ignored.
void install_signal_cleanup();

// The signal mask for a program the command starts: the caller's, less the blocked signals.
void child_signal_mask(sigset_t &mask);

// Held while a resource is made and recorded, or ended and forgotten.
std::unique_lock<std::recursive_mutex> hold_signal_cleanup();

void track_temporary(const std::string &path);
void untrack_temporary(const std::string &path);

// group is a process group id (the id of its leader); the clean-up kills it with SIGKILL.
void track_process_group(pid_t group);
void untrack_process_group(pid_t group);

// Ends the process as sig would have, for its parent to see the same: its default action, or
// exit status 128 + sig.
[[noreturn]] void die_of(int sig);

// child (a process, not a group) cleans up after itself: the clean-up sends it the signal and
// waits for it to end before the command dies.
void hand_on_signals(pid_t child);
void stop_handing_on(pid_t child);

} // namespace vesk::host

#endif
