#include "diag/tick.h"

#include <windows.h>

uint32_t system_tick() {
    return GetTickCount();
}
