// The tick timer under Wine's real timers: it pauses and wakes; a started
// timer's first tick comes a period on, a woken one's half a period on, and
// the later ones a period apart; waking a running timer leaves its ticks
// where they were.
// Timings are checked from below (a tick never comes early) or as the best
// of several rounds, so a loaded machine cannot fail them.
#include "shell/ticker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

double now_ms() {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return count.QuadPart * 1000.0 / frequency.QuadPart;
}

std::vector<double> ticks;
int pause_on_tick;

void CALLBACK record_tick(HWND, UINT, UINT_PTR, DWORD) {
    ticks.push_back(now_ms());
    if (pause_on_tick) {
        ticker_pause();
    }
}

// Dispatches messages for `ms`, or until `want` ticks have come; `each` is
// called between waits (at least every 20 ms).
void pump(double ms, size_t want = 0, void (*each)() = nullptr) {
    double end = now_ms() + ms;
    while (now_ms() < end && (want == 0 || ticks.size() < want)) {
        DWORD wait = (DWORD)std::min(20.0, std::max(1.0, end - now_ms()));
        MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&message);
        }
        if (each != nullptr) {
            each();
        }
    }
}

class Ticker : public ::testing::Test {
  protected:
    void SetUp() override {
        window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(nullptr, window);
        ticks.clear();
        pause_on_tick = 0;
    }
    void TearDown() override {
        ticker_stop();
        DestroyWindow(window);
    }
    HWND window = nullptr;
};

TEST_F(Ticker, AStartedTimerTicksAPeriodOnAWokenOneHalfAPeriodThenAPeriodApart) {
    double best_first = 1e9;
    for (int round = 0; round < 10; round++) {
        ticks.clear();
        double woken = now_ms();
        if (round == 0) {
            ASSERT_EQ(0, ticker_start(window, record_tick));
        } else {
            ticker_wake();
        }
        ASSERT_EQ(1, ticker_running());
        pump(5000, 3);
        ASSERT_EQ(3u, ticks.size());
        ticker_pause();
        double first = ticks[0] - woken;
        double due = round == 0 ? TICK_MS : TICK_MS / 2;
        EXPECT_GE(first, due - 2) << "round " << round;
        // Later ticks keep to the schedule set at the first one: none comes
        // before its place on it. (A tick delivered late, as on a busy
        // machine, makes the gap to the next one shorter, so the gaps
        // themselves are not bounded.)
        EXPECT_GE(ticks[1] - woken, due + TICK_MS - 2) << "round " << round;
        EXPECT_GE(ticks[2] - woken, due + 2 * TICK_MS - 2) << "round " << round;
        if (round > 0) {
            best_first = std::min(best_first, first);
        }
    }
    // A whole period before a woken timer's first tick would put every
    // count's end on the upper edge of its window; the best of the woken rounds
    // shows the half (nine rounds, so that a busy machine's late deliveries
    // do not hide it).
    EXPECT_LT(best_first, TICK_MS - 10);
}

TEST_F(Ticker, APausedTimerDoesNotTickUntilItIsWoken) {
    pause_on_tick = 1;
    ASSERT_EQ(0, ticker_start(window, record_tick));
    pump(5000, 1);
    ASSERT_EQ(1u, ticks.size());
    EXPECT_EQ(0, ticker_running());
    pump(4 * TICK_MS);
    EXPECT_EQ(1u, ticks.size()) << "ticks came after the pause";

    ticker_wake();
    EXPECT_EQ(1, ticker_running());
    pump(5000, 2);
    EXPECT_EQ(2u, ticks.size()) << "no tick after the wake";
}

void wake() {
    ticker_wake();
}

TEST_F(Ticker, WakingARunningTimerLeavesItsTicksWhereTheyWere) {
    ASSERT_EQ(0, ticker_start(window, record_tick));
    // Woken every few milliseconds, as a stream of events would: a wake that
    // set the timer again each time would never let it tick.
    pump(10 * TICK_MS, 0, wake);
    EXPECT_GE(ticks.size(), 4u);
}

TEST_F(Ticker, AfterTheStopWakingDoesNothing) {
    ASSERT_EQ(0, ticker_start(window, record_tick));
    ticker_stop();
    ticker_wake();
    EXPECT_EQ(0, ticker_running());
    pump(4 * TICK_MS);
    EXPECT_TRUE(ticks.empty());
}

} // namespace
