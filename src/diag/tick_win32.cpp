#include "diag/tick.h"

#include <windows.h>

uint32_t system_tick() {
    return GetTickCount();
}

uint64_t precise_us() {
    LARGE_INTEGER frequency, now;
    if (!QueryPerformanceFrequency(&frequency) || !QueryPerformanceCounter(&now) ||
        frequency.QuadPart <= 0) {
        return (uint64_t)GetTickCount() * 1000u;
    }
    // Whole seconds and the rest apart: the count times a million would
    // overflow after a few days of a 10 MHz counter.
    uint64_t count = (uint64_t)now.QuadPart, per_second = (uint64_t)frequency.QuadPart;
    return count / per_second * 1000000u + count % per_second * 1000000u / per_second;
}

uint32_t local_day_seconds() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return (uint32_t)now.wHour * 3600u + (uint32_t)now.wMinute * 60u + now.wSecond;
}
