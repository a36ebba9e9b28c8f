// The program's tick: one timer of TICK_MS that drives every countdown of
// the program (hold-offs, the tray icon's hold, the text pane's return). It
// runs only while a coming tick has work: the tick pauses it when it finds
// none, and every event that gives a tick work wakes it. Portable code calls
// ticker_wake; only start-up sees the platform's half.
#pragma once

enum { TICK_MS = 100 };

#if defined(_WIN32)
#include <windows.h>

// Starts the timer on `window`, calling `proc` every TICK_MS, the first time
// TICK_MS from now. Returns 0, or -1 when the system refused a timer.
int ticker_start(HWND window, TIMERPROC proc);
#else
typedef void (*TickProc)();

// Makes the timer (a timerfd, not yet running) that calls `proc` every
// TICK_MS while it runs. Returns 0, or -1 when the system refused one.
int ticker_start(TickProc proc);

// The timer's descriptor for the event loop's poll, -1 before ticker_start.
int ticker_fd();

// The event loop's handling of a readable ticker_fd: calls `proc` once for
// the expiries that passed (a late loop does not run a burst of ticks).
void ticker_expired();
#endif

// Makes sure the timer runs. A paused timer starts again, its first tick
// TICK_MS/2 from now; a running one keeps its phase. Called right after every
// event that gives a tick something to do; costs a compare when the timer
// already runs, and does nothing before ticker_start or after ticker_stop.
void ticker_wake();

// Pauses the timer until the next ticker_wake.
void ticker_pause();

// Ends the timer (at shutdown); ticker_wake does nothing afterwards.
void ticker_stop();

// 1 while the timer runs.
int ticker_running();
