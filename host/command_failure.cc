/*
 * Reports a Failure on stderr, then as JSON on stdout if asked, and hands its status back for the
 * exit.
 */
#include "host/command_failure.h"

#include <cstdio>

#include "host/command_output.h"

namespace vesk::host {

int report_failure(const Failure &f, bool json) {
    std::fprintf(stderr, "vesk: %s\n", f.message.c_str());
    if (json) {
        std::fputs(json_text({{"error", f.message}, {"status", f.status}}).c_str(), stdout);
        std::fflush(stdout);
    }
    return f.status;
}

} // namespace vesk::host
