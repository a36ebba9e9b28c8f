// The main window's tick timer. It runs from a ticker_wake to the
// ticker_pause of a tick that found nothing left to do, so an idle program
// gets no timer messages at all.
//
// At start-up the timer starts as it always has, its first tick a whole
// period on; the start-up joins the clipboard viewer chain right after, so
// the counts the first notification loads run from the start like any other.
//
// When the first tick comes. A timer that ran all along would have its next
// tick anywhere from 0 to TICK_MS after an event, so a count of k that the
// event loads reaches zero more than (k-1) and at most k periods later. A
// timer restarted at the event with a whole period would put that zero on
// the upper edge every time, and a tick late by a millisecond (Wine on a
// busy machine, or Windows' 15.6 ms timer granularity) would hold a copy it
// must not. So a woken timer's first tick comes half a period after the
// wake, and every later one a whole period after the one before: the count
// ends in the middle of that window, with half a tick to spare either way.
#include "shell/ticker.h"

#include "diag/balance.h"

namespace {

enum { TICK_TIMER_ID = 0 };

HWND tick_window;
TIMERPROC tick_proc;
int running;
// The coming tick is the first since the wake: it sets the whole period.
int first_tick;

void CALLBACK on_tick(HWND window, UINT message, UINT_PTR id, DWORD time) {
    if (first_tick) {
        first_tick = 0;
        // Replacing the timer starts its count again: the next tick comes a
        // whole period after this one.
        SetTimer(tick_window, TICK_TIMER_ID, TICK_MS, on_tick);
    }
    tick_proc(window, message, id, time);
}

} // namespace

int ticker_start(HWND window, TIMERPROC proc) {
    tick_window = window;
    tick_proc = proc;
    first_tick = 0;
    int was_running = running;
    running = SetTimer(window, TICK_TIMER_ID, TICK_MS, on_tick) != 0;
    if (running && !was_running) {
        balance_take(BALANCE_TIMER);
    } else if (!running && was_running) {
        balance_give(BALANCE_TIMER);
    }
    return running ? 0 : -1;
}

// A timer that runs keeps its phase: waking it again must not push its next
// tick away, or a stream of events would hold every count where it is.
void ticker_wake() {
    if (running || tick_window == nullptr) {
        return;
    }
    running = SetTimer(tick_window, TICK_TIMER_ID, TICK_MS / 2, on_tick) != 0;
    if (running) {
        balance_take(BALANCE_TIMER);
    }
    first_tick = running;
}

void ticker_pause() {
    if (running) {
        KillTimer(tick_window, TICK_TIMER_ID);
        running = 0;
        balance_give(BALANCE_TIMER);
        first_tick = 0;
    }
}

void ticker_stop() {
    ticker_pause();
    tick_window = nullptr;
}

int ticker_running() {
    return running;
}
