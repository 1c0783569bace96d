// How a step of the vesk command refuses to go on: it throws a Failure, which ends the command
// with its exit status after one line on stderr ("vesk: message") and, for --json, one object on
// stdout.
#ifndef VESK_HOST_COMMAND_FAILURE_H
#define VESK_HOST_COMMAND_FAILURE_H

#include <new>
#include <string>

namespace vesk::host {

struct Failure {
    int status;
    std::string message;
};

// Lack of memory has one status and one shape of message wherever it strikes.
inline Failure no_memory(const std::string &file, const std::string &what) {
    return {2, file + ": not enough memory for " + what};
}

// Prints the failure, with JSON when asked, and returns its status.
int report_failure(const Failure &f, bool json);

// Runs a command's body: its failures, lack of memory included, end it with their status.
template <typename Body> int guarded(const std::string &file, bool json, Body body) {
    try {
        return body();
    } catch (const Failure &f) {
        return report_failure(f, json);
    } catch (const std::bad_alloc &) {
        return report_failure(no_memory(file, "the work on it"), json);
    }
}

} // namespace vesk::host

#endif
