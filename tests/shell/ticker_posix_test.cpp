// The Linux program's tick on a timerfd: armed only between a wake and a
// pause, its first expiry half a period after the wake, one call of the tick
// procedure however many expiries a late loop finds.
#include "shell/ticker.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>

namespace {

int ticks;

void count_tick() {
    ticks++;
}

long ms_of(const struct timespec &t) {
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

struct itimerspec armed() {
    struct itimerspec when = {};
    EXPECT_EQ(timerfd_gettime(ticker_fd(), &when), 0);
    return when;
}

class Ticker : public ::testing::Test {
  protected:
    void SetUp() override {
        ticks = 0;
        ASSERT_EQ(ticker_start(count_tick), 0);
    }
    void TearDown() override {
        ticker_stop();
    }
};

TEST_F(Ticker, StartsPausedAndAWakeArmsHalfAPeriodThenWholePeriods) {
    EXPECT_EQ(ticker_running(), 0);
    EXPECT_EQ(ms_of(armed().it_value), 0) << "armed before any wake";
    ticker_wake();
    EXPECT_EQ(ticker_running(), 1);
    struct itimerspec when = armed();
    EXPECT_GT(when.it_value.tv_sec * 1000000000L + when.it_value.tv_nsec, 0);
    EXPECT_LE(ms_of(when.it_value), TICK_MS / 2);
    EXPECT_EQ(ms_of(when.it_interval), TICK_MS);
}

TEST_F(Ticker, PauseDisarmsAndStopMakesWakeDoNothing) {
    ticker_wake();
    ticker_pause();
    EXPECT_EQ(ticker_running(), 0);
    struct itimerspec when = armed();
    EXPECT_EQ(when.it_value.tv_sec + when.it_value.tv_nsec, 0);
    ticker_stop();
    ticker_wake();
    EXPECT_EQ(ticker_running(), 0);
    EXPECT_EQ(ticker_fd(), -1);
}

// A late loop finds several expiries in the counter: the tick runs once.
TEST_F(Ticker, SeveralExpiriesGiveOneTick) {
    ticker_wake();
    struct timespec wait = {0, (TICK_MS / 2 + 2 * TICK_MS + 20) * 1000000L};
    nanosleep(&wait, nullptr);
    struct pollfd p = {ticker_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    ticker_expired();
    EXPECT_EQ(ticks, 1);
    // Nothing left to read: a spurious wake-up calls nothing.
    ticker_expired();
    EXPECT_EQ(ticks, 1);
}

// An expiry read after a pause is no tick.
TEST_F(Ticker, AnExpiryReadAfterThePauseCallsNothing) {
    ticker_wake();
    struct timespec wait = {0, (TICK_MS / 2 + 20) * 1000000L};
    nanosleep(&wait, nullptr);
    ticker_pause();
    ticker_expired();
    EXPECT_EQ(ticks, 0);
}

} // namespace
