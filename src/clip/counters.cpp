// The two tick counters of the clipboard exchange.
#include "clip/counters.h"

#include "config/settings.h"

uint32_t send_holdoff = 0;
uint32_t notify_hold = 0;

// The idle answer comes on the first tick that finds notify_hold already
// zero, not on the tick that brings it there: a hold of k ticks shows the
// event's icon until the (k+1)-th tick.
int counters_tick() {
    if (send_holdoff != 0)
        send_holdoff--;
    if (notify_hold != 0) {
        notify_hold--;
        return 0;
    }
    return 1;
}

int counters_pending(int icon_idle) {
    return send_holdoff != 0 || notify_hold != 0 || icon_idle == 0;
}

// Taken as unsigned, as send_holdoff is: a negative setting holds off long.
uint32_t receive_holdoff_ticks() {
    uint32_t ticks = (uint32_t)NUM_DontSendTime;
    return ticks < 2 ? 2 : ticks;
}
