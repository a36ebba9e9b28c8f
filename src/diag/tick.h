// The system's millisecond tick count, the time base of the debug log.
#pragma once
#include <stdint.h>

// Milliseconds since the system started, wrapping at 2^32 (GetTickCount).
uint32_t system_tick();

// Microseconds of a precise monotonic clock (QueryPerformanceCounter,
// CLOCK_MONOTONIC), for spans of the log that the tick count, which moves
// in steps of 10 to 16 ms on Windows and under Wine, cannot time.
uint64_t precise_us();

// A span of precise_us as whole milliseconds and tenths, for the log's
// "%lu.%lu ms".
inline unsigned long span_ms(uint64_t us) {
    return (unsigned long)(us / 1000u);
}

inline unsigned long span_tenths(uint64_t us) {
    return (unsigned long)(us / 100u % 10u);
}

// Seconds since local midnight by the system's wall clock (0..86399), for
// the times a user reads ("12:04:10").
uint32_t local_day_seconds();
