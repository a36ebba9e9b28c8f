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

int arm(long ms) {
    struct itimerspec spec = {};
    spec.it_interval.tv_sec = ms / 1000;
    spec.it_interval.tv_nsec = (ms % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    return timerfd_settime(timer_fd, 0, &spec, nullptr);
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

// The first tick comes a whole TICK_MS after the wake: a count of k loaded
// now runs out after k * TICK_MS, within the bounds of a free-running timer.
void ticker_wake() {
    if (running || timer_fd < 0)
        return;
    running = arm(TICK_MS) == 0;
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
