// The precise clock of the log's spans, against the system tick over a
// real wait: it counts microseconds (not ticks, not nanoseconds) and never
// goes back.
#include "diag/tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(PreciseClock, CountsMicrosecondsAlongTheSystemTick) {
    uint64_t before_us = precise_us();
    uint32_t before_ms = system_tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    uint64_t after_us = precise_us();
    uint32_t after_ms = system_tick();
    uint64_t us = after_us - before_us;
    uint32_t ms = after_ms - before_ms;
    EXPECT_GE(us, 120000u);
    EXPECT_LT(us, 5000000u); // a loaded machine may hold the thread, not for seconds
    // The tick moves in steps of up to 16 ms on Windows: a step of slack
    // on either side.
    EXPECT_LE(ms, us / 1000 + 20) << us;
    EXPECT_GE(ms + 20, us / 1000) << us;
}

TEST(PreciseClock, NeverGoesBack) {
    uint64_t last = precise_us();
    for (int i = 0; i < 100000; i++) {
        uint64_t now = precise_us();
        ASSERT_GE(now, last);
        last = now;
    }
}

} // namespace
