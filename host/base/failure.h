// How a step of the vesk command refuses to go on: it throws a Failure, which ends the command
// (or, in a batch, that input's work) with its exit status and one line naming what failed.
#ifndef VESK_HOST_BASE_FAILURE_H
#define VESK_HOST_BASE_FAILURE_H

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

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

// Whether f is lack of memory, which may pass with less going on beside it.
inline bool for_lack_of_memory(const Failure &f) {
    return f.status == 2 && f.message.find(": not enough memory") != std::string::npos;
}

// A thread, process or mapping that could not be made for want of memory or of room for one
// more: std::thread says EAGAIN, the system calls ENOMEM or EAGAIN.
inline bool lack_of_memory(const std::error_code &e) {
    return e == std::errc::resource_unavailable_try_again || e == std::errc::not_enough_memory;
}
inline bool lack_of_memory(int error_number) {
    return error_number == EAGAIN || error_number == ENOMEM;
}

} // namespace vesk::host

#endif
