// How a step of the vesk command refuses to go on: it throws a Failure, which ends the command
// (or, in a batch, that input's work) with its exit status and one line naming what failed.
#ifndef VESK_HOST_BASE_FAILURE_H
#define VESK_HOST_BASE_FAILURE_H

#include <stdexcept>
#include <string>

namespace vesk::host {

struct Failure : std::runtime_error {
    Failure(int status_, std::string message_)
        : std::runtime_error(message_), status(status_), message(std::move(message_)) {}
    int status;
    std::string message;
};

// Lack of memory has one status and one shape of message wherever it strikes.
inline Failure no_memory(const std::string &file, const std::string &what) {
    return {2, file + ": not enough memory for " + what};
}

} // namespace vesk::host

#endif
