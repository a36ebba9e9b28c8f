// Busy-clipboard retries: what waits, for how long, which one wins, when it
// is given up. The exchange's platform file plays the clipboard here: a try
// "fails" as long as the clipboard is to stay busy.
#include "clip/retry.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

namespace {

// Stand-ins for blocks: any distinct addresses do.
char block_a, block_b, block_c;
const unsigned TEXT = 1, UNICODE_TEXT = 13;

class Retry : public ::testing::Test {
  protected:
    void SetUp() override {
        recv_wait_drop();
        change_wait_drop();
    }
    void TearDown() override {
        SetUp();
    }
};

// What one tick does with the waiting text while the clipboard is busy:
// the tick's try, then back to the wait or given up. Returns the block that
// was given up on this tick, or null.
RetryBlock busy_tick(int *tried) {
    unsigned format;
    RetryBlock block;
    *tried = recv_wait_take(&format, &block);
    if (*tried && !recv_wait_again(format, block)) {
        return block;
    }
    return nullptr;
}

TEST_F(Retry, AReceivedTextIsTriedOnEachOfTheNextTenTicksThenGivenUp) {
    EXPECT_EQ(nullptr, recv_wait_begin(TEXT, &block_a));
    EXPECT_NE(0, retry_pending());
    for (int tick = 1; tick <= RETRY_TICKS; tick++) {
        SCOPED_TRACE(tick);
        int tried;
        RetryBlock given_up = busy_tick(&tried);
        EXPECT_EQ(1, tried);
        EXPECT_EQ((uint32_t)tick + 1, recv_wait_tries()) << "the first try counts";
        EXPECT_EQ(tick == RETRY_TICKS ? &block_a : nullptr, given_up);
        EXPECT_EQ(tick == RETRY_TICKS ? 0 : 1, retry_pending());
    }
    unsigned format;
    RetryBlock block;
    EXPECT_EQ(0, recv_wait_take(&format, &block)) << "nothing is tried after it was given up";
}

// The clipboard is free again on the k-th tick: the text is handed out once
// for that try and nothing waits after it.
TEST_F(Retry, AReceivedTextIsHandedOutForTheTryThatOpens) {
    for (int k : {1, 3, 9, (int)RETRY_TICKS}) {
        SCOPED_TRACE(k);
        recv_wait_begin(UNICODE_TEXT, &block_b);
        int handed_out = 0;
        for (int tick = 1; tick <= RETRY_TICKS + 2; tick++) {
            unsigned format = 0;
            RetryBlock block = nullptr;
            if (!recv_wait_take(&format, &block)) {
                continue;
            }
            EXPECT_EQ(UNICODE_TEXT, format);
            EXPECT_EQ(&block_b, block);
            if (tick < k) {
                ASSERT_EQ(1, recv_wait_again(format, block));
            } else {
                handed_out++;
                EXPECT_EQ(0, retry_pending()) << "the wait holds the block no longer";
            }
        }
        EXPECT_EQ(1, handed_out);
    }
}

TEST_F(Retry, TheNewestReceivedTextWins) {
    struct {
        const char *what;
        // tried ticks of the first text before the second comes
        int ticks_before_second;
        bool second_waits; // false: the second is written at once (dropped)
    } cases[] = {
        {"second comes before any retry and waits", 0, true},
        {"second comes after retries and waits", 4, true},
        {"second is written at once", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recv_wait_begin(TEXT, &block_a);
        for (int i = 0; i < c.ticks_before_second; i++) {
            int tried;
            ASSERT_EQ(nullptr, busy_tick(&tried));
        }
        RetryBlock freed = c.second_waits ? recv_wait_begin(TEXT, &block_b) : recv_wait_drop();
        EXPECT_EQ(&block_a, freed) << "the older block goes back to be freed";
        if (!c.second_waits) {
            EXPECT_EQ(0, retry_pending());
            continue;
        }
        // The newer text's wait starts afresh: ten more tries.
        int tries = 0;
        RetryBlock given_up = nullptr;
        while (given_up == nullptr) {
            int tried;
            given_up = busy_tick(&tried);
            ASSERT_EQ(1, tried);
            tries++;
        }
        EXPECT_EQ(&block_b, given_up);
        EXPECT_EQ(RETRY_TICKS, tries);
    }
}

// A text that began waiting while an older one was being tried is newer: the
// older is given up even with time left.
TEST_F(Retry, ATextThatCameDuringATryOutrunsIt) {
    recv_wait_begin(TEXT, &block_a);
    unsigned format;
    RetryBlock block;
    ASSERT_EQ(1, recv_wait_take(&format, &block));
    EXPECT_EQ(nullptr, recv_wait_begin(TEXT, &block_c)) << "the tried one is not the wait's";
    EXPECT_EQ(0, recv_wait_again(format, block));
    ASSERT_EQ(1, recv_wait_take(&format, &block));
    EXPECT_EQ(&block_c, block);
}

// Ticks on which a waiting change is read again while the clipboard stays
// busy, from its notification on.
std::vector<int> change_tries(int ticks, int newer_at) {
    std::vector<int> tried;
    change_wait_begin();
    for (int tick = 1; tick <= ticks; tick++) {
        if (tick == newer_at) {
            change_wait_drop();
            change_wait_begin();
        }
        if (change_wait_take()) {
            tried.push_back(tick);
            change_wait_again();
        }
    }
    return tried;
}

TEST_F(Retry, AChangeIsReadAgainOnEachOfTheNextTenTicks) {
    std::vector<int> expected;
    for (int tick = 1; tick <= RETRY_TICKS; tick++) {
        expected.push_back(tick);
    }
    EXPECT_EQ(expected, change_tries(30, 0));
    EXPECT_EQ(0, retry_pending());
}

// A newer notification between tick 5 and 6 takes the waiting one's place:
// one try a tick, ten from the newer one on.
TEST_F(Retry, ANewerNotificationStartsTheWaitAfresh) {
    std::vector<int> expected;
    for (int tick = 1; tick <= 5 + RETRY_TICKS; tick++) {
        expected.push_back(tick);
    }
    EXPECT_EQ(expected, change_tries(40, 6));
}

TEST_F(Retry, AChangeThatIsReadWaitsNoLonger) {
    change_wait_begin();
    ASSERT_EQ(1, change_wait_take());
    EXPECT_EQ(0, retry_pending());
    EXPECT_EQ(0, change_wait_take());
    // ...and a notification read at once drops a waiting one.
    change_wait_begin();
    change_wait_drop();
    EXPECT_EQ(0, change_wait_take());
}

// A newer notification that met the busy clipboard during the try keeps its
// own wait, with its own ten ticks.
TEST_F(Retry, ANotificationThatCameDuringATryKeepsItsWait) {
    change_wait_begin();
    for (int tick = 1; tick < RETRY_TICKS; tick++) {
        ASSERT_EQ(1, change_wait_take());
        ASSERT_EQ(1, change_wait_again());
    }
    ASSERT_EQ(1, change_wait_take()); // the last try of the first one
    change_wait_begin();
    EXPECT_EQ(1, change_wait_again());
    int tries = 0;
    while (change_wait_take()) {
        tries++;
        change_wait_again();
    }
    EXPECT_EQ(RETRY_TICKS, tries);
}

TEST_F(Retry, AChangeGivenUpCountsItsTries) {
    change_wait_begin();
    int taken = 0;
    while (change_wait_take()) {
        taken++;
        if (!change_wait_again()) {
            break;
        }
    }
    EXPECT_EQ(RETRY_TICKS, taken);
    EXPECT_EQ((uint32_t)RETRY_TICKS + 1, change_wait_tries()) << "the first try counts";
}

// A local change sent while a received text waits makes that text outdated;
// with none waiting, nothing is handed back.
TEST_F(Retry, ASentChangeOutdatesTheWaitingText) {
    EXPECT_EQ(nullptr, recv_wait_outdated_by_send());
    recv_wait_begin(TEXT, &block_a);
    EXPECT_EQ(&block_a, recv_wait_outdated_by_send());
    EXPECT_EQ(0, retry_pending());
    unsigned format;
    RetryBlock block;
    EXPECT_EQ(0, recv_wait_take(&format, &block));
}

TEST_F(Retry, TextAndChangeWaitIndependently) {
    recv_wait_begin(TEXT, &block_a);
    change_wait_begin();
    ASSERT_EQ(1, change_wait_take());
    EXPECT_NE(0, retry_pending()) << "the text still waits";
    EXPECT_EQ(&block_a, recv_wait_drop());
    EXPECT_EQ(0, retry_pending());
}

} // namespace
