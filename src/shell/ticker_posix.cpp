// The tick on a timerfd: armed periodic while something counts, disarmed
// otherwise, so that an idle program sleeps in poll without a timeout.
#include "shell/ticker.h"

#include <stdint.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

int timer_fd = -1;
TickProc tick_proc;
int running;

// The first expiry `first_ms` from now, then every TICK_MS; 0 disarms.
int arm(long first_ms) {
    struct itimerspec when = {};
    if (first_ms != 0) {
        when.it_value.tv_sec = first_ms / 1000;
        when.it_value.tv_nsec = (first_ms % 1000) * 1000000L;
        when.it_interval.tv_nsec = TICK_MS * 1000000L;
    }
    return timerfd_settime(timer_fd, 0, &when, nullptr);
}

} // namespace

int ticker_start(TickProc proc) {
    tick_proc = proc;
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return timer_fd >= 0 ? 0 : -1;
}

int ticker_fd() {
    return timer_fd;
}

void ticker_expired() {
    uint64_t expiries;
    if (read(timer_fd, &expiries, sizeof expiries) != (ssize_t)sizeof expiries)
        return;
    if (running && tick_proc != nullptr)
        tick_proc();
}

// A woken timer's first tick comes half a period after the wake, every
// later one a whole period after the one before (as the Windows program's):
// a count of k loaded at an event runs out in the middle of the window a
// free-running timer would give it, with half a tick to spare either way. A
// running timer keeps its phase.
void ticker_wake() {
    if (running || timer_fd < 0)
        return;
    running = arm(TICK_MS / 2) == 0;
}

void ticker_pause() {
    if (running) {
        arm(0);
        running = 0;
    }
}

void ticker_stop() {
    ticker_pause();
    if (timer_fd >= 0)
        close(timer_fd);
    timer_fd = -1;
}

int ticker_running() {
    return running;
}
