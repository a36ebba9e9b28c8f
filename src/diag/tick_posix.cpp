/*
 * Reads the POSIX clocks for log times: the monotonic clock for ticks and spans, local wall time
 * for the time of day; each function returns 0 on failure.
 */
#include "diag/tick.h"

#include <time.h>

// A monotonic clock cut to 32 bits, so it wraps like GetTickCount.
uint32_t system_tick() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    // Summed in 64 bits and cut last, so the wrap comes cleanly at 2^32 ms, about 49.7 days.
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

uint64_t precise_us() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

uint32_t local_day_seconds() {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    return (uint32_t)local.tm_hour * 3600u + (uint32_t)local.tm_min * 60u + (uint32_t)local.tm_sec;
}
