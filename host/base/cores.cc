/*
 * Counts the processors in the affinity mask, or falls back to the hardware's figure.
 */
#include "host/base/cores.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace vesk::host {

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    // hardware_concurrency may return 0 when it cannot tell.
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace vesk::host
