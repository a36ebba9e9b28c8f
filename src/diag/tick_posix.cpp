#include "diag/tick.h"

#include <time.h>

// A monotonic clock cut to 32 bits, so it wraps like GetTickCount.
uint32_t system_tick() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}
