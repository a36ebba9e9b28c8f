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

} // namespace
