// How many processors the host's work may use: the process's CPU affinity, and the one rule
// by which a count of 0 (the options' "as many as there are") becomes that figure.
#ifndef VESK_HOST_BASE_CORES_H
#define VESK_HOST_BASE_CORES_H

#include <algorithm>

namespace vesk::host {

// The processors this process may run on (its CPU affinity), at least 1.
unsigned available_cores();

// n, or every processor available when n is 0.
inline unsigned or_all_cores(unsigned n) {
    return n != 0 ? n : available_cores();
}

// Each of jobs at once its share of the processors, at least 1.
inline unsigned cores_per_job(unsigned jobs) {
    return std::max(1u, available_cores() / std::max(jobs, 1u));
}

} // namespace vesk::host

#endif
