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

// Ticks a received text loads into send_holdoff: NUM_DontSendTime, but at
// least 2, so that two instances never pass a text back and forth for ever.
uint32_t receive_holdoff_ticks();
