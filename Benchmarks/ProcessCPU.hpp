#pragma once

#include <time.h>

namespace talmeric {

// CPU seconds this process has used so far, over all its threads.
inline double processCPUSeconds() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

}  // namespace talmeric
