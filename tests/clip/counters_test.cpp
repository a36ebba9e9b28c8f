// The two tick counters: how long a hold-off and an event's icon last.
#include "clip/counters.h"
#include "config/settings.h"

#include <gtest/gtest.h>

namespace {

class Counters : public ::testing::Test {
  protected:
    void SetUp() override {
        send_holdoff = 0;
        notify_hold = 0;
    }
    void TearDown() override {
        send_holdoff = 0;
        notify_hold = 0;
        setting_store(ROW_DontSendTime, 0);
    }
};

TEST_F(Counters, AnEventsIconShowsUntilTheTickAfterTheHoldRunsOut) {
    const uint32_t holds[] = {0, 1, 2, 10};
    for (uint32_t k : holds) {
        SCOPED_TRACE(k);
        notify_hold = k;
        for (uint32_t tick = 1; tick <= k; tick++)
            EXPECT_EQ(counters_tick(), 0) << "tick " << tick;
        EXPECT_EQ(notify_hold, 0u);
        EXPECT_EQ(counters_tick(), 1) << "tick " << k + 1;
        EXPECT_EQ(counters_tick(), 1) << "stays idle";
        EXPECT_EQ(notify_hold, 0u);
    }
}

TEST_F(Counters, AHoldOffOfKTicksEndsOnTheKthTickAndStaysZero) {
    const uint32_t holdoffs[] = {0, 1, 2, 5};
    for (uint32_t k : holdoffs) {
        SCOPED_TRACE(k);
        send_holdoff = k;
        for (uint32_t tick = 1; tick <= k; tick++) {
            EXPECT_NE(send_holdoff, 0u);
            counters_tick();
            EXPECT_EQ(send_holdoff, k - tick);
        }
        counters_tick();
        EXPECT_EQ(send_holdoff, 0u);
    }
}

TEST_F(Counters, TheTwoCountersRunIndependently) {
    send_holdoff = 2;
    notify_hold = 0;
    EXPECT_EQ(counters_tick(), 1); // idle although the hold-off runs
    EXPECT_EQ(send_holdoff, 1u);
    send_holdoff = 0;
    notify_hold = 1;
    EXPECT_EQ(counters_tick(), 0);
    EXPECT_EQ(send_holdoff, 0u);
    EXPECT_EQ(notify_hold, 0u);
}

TEST_F(Counters, AReceivedTextHoldsOffAtLeastTwoTicks) {
    const struct {
        int32_t dont_send_time;
        uint32_t ticks;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {100, 100}, {-1, 4294967295u}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dont_send_time);
        setting_store(ROW_DontSendTime, c.dont_send_time);
        EXPECT_EQ(receive_holdoff_ticks(), c.ticks);
    }
}

TEST_F(Counters, TheCountersHaveWorkWhileACountRunsOrTheIconIsStillToGoIdle) {
    const struct {
        const char *what;
        uint32_t send_holdoff, notify_hold;
        int icon_idle;
        int pending;
    } cases[] = {
        {"nothing counts and the icon is idle", 0, 0, 1, 0},
        {"a hold-off runs", 3, 0, 1, 1},
        {"the icon's hold runs", 0, 1, 0, 1},
        {"both run", 2, 10, 0, 1},
        {"the hold ran out, the icon shows the event yet", 0, 0, 0, 1},
        {"a hold loaded while the icon shows idle", 0, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        send_holdoff = c.send_holdoff;
        notify_hold = c.notify_hold;
        EXPECT_EQ(c.pending, counters_pending(c.icon_idle));
    }
}

// A timer that stops when counters_pending says no, as the main window's
// tick does: it runs exactly as many ticks as a timer that never stopped
// needs to bring both counts to zero and the icon back to idle, and no more.
TEST_F(Counters, ATimerPausedByThePendingRuleStopsOnlyWhenAllIsDone) {
    const struct {
        uint32_t holdoff, hold;
        bool icon_shows_event;
        int ticks;
    } cases[] = {
        {0, 0, true, 1},   // an icon hold of 0: idle on the first tick
        {2, 0, false, 2},  // a received hold-off with no icon change
        {1, 1, true, 2},   // after the settings dialog's OK
        {2, 10, true, 11}, // a copy sent with the defaults
        {30, 10, true, 30}, {5, 5, true, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.holdoff << "/" << c.hold);
        send_holdoff = c.holdoff;
        notify_hold = c.hold;
        int icon_idle = c.icon_shows_event ? 0 : 1;
        int ticks = 0;
        while (counters_pending(icon_idle) && ticks < 1000) {
            if (counters_tick() == 1)
                icon_idle = 1;
            ticks++;
        }
        EXPECT_EQ(c.ticks, ticks);
        EXPECT_EQ(0u, send_holdoff);
        EXPECT_EQ(0u, notify_hold);
        EXPECT_EQ(1, icon_idle);
    }
}

} // namespace
