// The system's millisecond tick count, the time base of the debug log.
#pragma once
#include <stdint.h>

// Milliseconds since the system started, wrapping at 2^32 (GetTickCount).
uint32_t system_tick();
