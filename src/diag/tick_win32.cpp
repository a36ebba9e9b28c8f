#include "diag/tick.h"

#include <windows.h>

uint32_t system_tick() {
    return GetTickCount();
}

uint32_t local_day_seconds() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return (uint32_t)now.wHour * 3600u + (uint32_t)now.wMinute * 60u + now.wSecond;
}
