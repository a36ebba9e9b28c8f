// The two tick counters of the clipboard exchange (one tick = 100 ms).
#pragma once
#include <stdint.h>

// While non-zero, clipboard changes are shown but not sent.
extern uint32_t send_holdoff;
// While non-zero, the tray icon keeps its sent or received state.
extern uint32_t notify_hold;

// One tick: counts send_holdoff down, then notify_hold. Returns 1 when
// notify_hold was already zero, i.e. the tray icon is to show idle.
int counters_tick();

// 1 while a coming tick has work for the counters: a count to run down, or,
// with both at zero, an event's icon still to turn back to idle (`icon_idle`
// 0), which the tick after notify_hold reached zero does. 0 otherwise.
int counters_pending(int icon_idle);

// Ticks a received text loads into send_holdoff: NUM_DontSendTime, but at
// least 2, so that two instances never pass a text back and forth for ever.
uint32_t receive_holdoff_ticks();
