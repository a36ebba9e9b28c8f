// The main window's tick timer.
#include "shell/ticker.h"

namespace {

enum { TICK_TIMER_ID = 0 };

HWND tick_window;
TIMERPROC tick_proc;
int running;

} // namespace

int ticker_start(HWND window, TIMERPROC proc) {
    tick_window = window;
    tick_proc = proc;
    running = SetTimer(window, TICK_TIMER_ID, TICK_MS, proc) != 0;
    return running ? 0 : -1;
}

void ticker_wake() {
    if (running || tick_window == nullptr) {
        return;
    }
    running = SetTimer(tick_window, TICK_TIMER_ID, TICK_MS, tick_proc) != 0;
}

void ticker_pause() {
    if (running) {
        KillTimer(tick_window, TICK_TIMER_ID);
        running = 0;
    }
}

void ticker_stop() {
    ticker_pause();
    tick_window = nullptr;
}

int ticker_running() {
    return running;
}
