/*
 * Writes the command's text to its streams: a warning that cannot be written is ignored, while a
 * summary that cannot is thrown as a Failure.
 */
#include "host/command_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/command_failure.h"

namespace vesk::host {

void warn(const std::string &message) {
    std::fprintf(stderr, "vesk: warning: %s\n", message.c_str());
}

std::string json_text(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void print_summary(const std::string &text) {
    // Cleared so that an errno left by earlier work is not blamed; EIO stands in when the failure
    // sets none.
    errno = 0;
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout))
        throw Failure{2, std::string("cannot write to standard output: ") +
                             std::strerror(errno != 0 ? errno : EIO)};
}
} // namespace vesk::host
