// The vesk command's sub-commands, apart from argument parsing. Each returns the exit status:
// 0 success, 1 the procedure or the check reported a failure, 2 bad usage or input.
// Standards and actions are the procedure's codes (plugin/vesk_procedure.h).
#ifndef VESK_HOST_COMMANDS_H
#define VESK_HOST_COMMANDS_H

#include <cstdint>
#include <string>

#include "plugin/vesk_procedure.h"

namespace vesk::host {

enum class RunKind { NonInteractive, LastValues, Interactive };

struct RunConfig {
    std::string input, output, mask;
    int32_t standard = STANDARD_NTSC;
    int32_t action = ACTION_REDUCE_LUMINANCE;
    bool new_layer = true;
    RunKind kind = RunKind::NonInteractive;
    bool quiet = false;
    bool json = false;
    double timeout_seconds = 0; // 0: none
    uint64_t max_pixels = 256ull << 20;
    unsigned threads = 0; // for writing files; 0: every processor the process may use
};

struct CheckConfig {
    std::string input, mask;
    int32_t standard = STANDARD_NTSC;
    bool quiet = false;
    bool json = false;
    double timeout_seconds = 0;
    uint64_t max_pixels = 256ull << 20;
    unsigned threads = 0; // for writing files; 0: every processor the process may use
};

int run_command(const RunConfig &config);
int check_command(const CheckConfig &config);
int procedures_command(bool json);

} // namespace vesk::host

#endif
