#pragma once
// Seconds of processor time this process has used, on all its threads: what a run costs beside
// what its wall time shows on a shared machine.
#include <time.h>

namespace bench {

inline double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace bench
