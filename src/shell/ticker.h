// The main window's tick: one timer of TICK_MS that drives every countdown of
// the program (hold-offs, the tray icon's hold, the text pane's return).
#pragma once
#include <windows.h>

enum { TICK_MS = 100 };

// Starts the timer on `window`, calling `proc` every TICK_MS. Returns 0, or
// -1 when the system refused a timer.
int ticker_start(HWND window, TIMERPROC proc);

// Makes sure the timer runs: starts it again when it was paused. Called by
// every event that gives a tick something to do; costs a compare when the
// timer already runs.
void ticker_wake();

// Pauses the timer until the next ticker_wake.
void ticker_pause();

// Ends the timer (at shutdown); ticker_wake does nothing afterwards.
void ticker_stop();

// 1 while the timer runs.
int ticker_running();
