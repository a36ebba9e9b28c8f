// The system's millisecond tick count, the time base of the debug log.
#pragma once
#include <stdint.h>

// Milliseconds since the system started, wrapping at 2^32 (GetTickCount).
uint32_t system_tick();

// Seconds since local midnight by the system's wall clock (0..86399), for
// the times a user reads ("12:04:10").
uint32_t local_day_seconds();
