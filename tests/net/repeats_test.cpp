// The repeats of a copy's frame: when each copy goes, that a newer frame
// replaces the copies of the one before, and what a late caller gets.
#include "net/repeats.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

std::string due(uint32_t now_ms) {
    uint32_t size = 0;
    const unsigned char *bytes = repeats_due(now_ms, &size);
    return bytes == nullptr ? std::string("(none)") : std::string((const char *)bytes, size);
}

void start(const std::string &frame, uint32_t copies, uint32_t now_ms) {
    ASSERT_EQ(
        repeats_start((const unsigned char *)frame.data(), (uint32_t)frame.size(), copies, now_ms),
        0);
}

// The times (ms after the first copy) at which a 1 ms poller sees copies.
std::vector<uint32_t> sent_at(uint32_t copies, uint32_t t0) {
    std::vector<uint32_t> at;
    start("frame", copies, t0);
    at.push_back(0); // the first copy went with repeats_start's caller
    for (uint32_t t = t0; t <= t0 + 1000; t++) {
        if (due(t) != "(none)") {
            at.push_back(t - t0);
        }
    }
    return at;
}

TEST(FrameCopies, SettingIsBoundedToOneAndTheMaximum) {
    const struct {
        int32_t setting;
        uint32_t copies;
    } cases[] = {{INT32_MIN, 1}, {-1, 1},  {0, 1},   {1, 1},         {2, 2},
                 {3, 3},         {16, 16}, {17, 16}, {INT32_MAX, 16}};
    for (const auto &c : cases) {
        EXPECT_EQ(frame_copies(c.setting), c.copies) << c.setting;
    }
}

TEST(Repeats, EachCopyGoesOnceAtItsTime) {
    const struct {
        uint32_t copies;
        std::vector<uint32_t> at;
    } cases[] = {
        {1, {0}}, {2, {0, 80}}, {3, {0, 20, 80}}, {4, {0, 20, 50, 80}}, {5, {0, 20, 40, 60, 80}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sent_at(c.copies, 5000), c.at) << c.copies << " copies";
        EXPECT_FALSE(repeats_pending());
    }
    // The most copies: one each, strictly later each time, within the span.
    std::vector<uint32_t> most = sent_at(FRAME_COPIES_MAX, 0);
    ASSERT_EQ(most.size(), (size_t)FRAME_COPIES_MAX);
    EXPECT_EQ(most[1], (uint32_t)REPEAT_SECOND_MS);
    EXPECT_EQ(most.back(), (uint32_t)REPEAT_SPAN_MS);
    for (size_t k = 1; k < most.size(); k++) {
        EXPECT_GT(most[k], most[k - 1]);
    }
}

TEST(Repeats, WaitSaysWhenTheNextCopyIsDue) {
    start("abc", 3, 1000);
    EXPECT_TRUE(repeats_pending());
    EXPECT_EQ(repeats_wait_ms(1000), 20);
    EXPECT_EQ(repeats_wait_ms(1019), 1);
    EXPECT_EQ(due(1019), "(none)");
    EXPECT_EQ(repeats_wait_ms(1025), 0);
    EXPECT_EQ(due(1025), "abc");
    EXPECT_EQ(repeats_wait_ms(1025), 55);
    EXPECT_EQ(due(1080), "abc");
    EXPECT_FALSE(repeats_pending());
    EXPECT_EQ(repeats_wait_ms(1080), -1);
    EXPECT_EQ(due(5000), "(none)");
}

TEST(Repeats, KeepsItsOwnCopyOfTheBytes) {
    std::string frame(3000, 'x');
    frame[0] = '\0';
    ASSERT_EQ(repeats_start((const unsigned char *)frame.data(), (uint32_t)frame.size(), 2, 0), 0);
    std::string sent = frame;
    frame.assign(frame.size(), 'y');
    EXPECT_EQ(due(80), sent);
}

TEST(Repeats, NewerFrameReplacesTheCopiesStillWaiting) {
    start("older", 3, 100);
    EXPECT_EQ(due(120), "older");
    start("newer", 3, 130);
    // The older frame's last copy would have gone at 180: nothing of it now.
    std::string seen;
    for (uint32_t t = 130; t <= 400; t++) {
        std::string d = due(t);
        if (d != "(none)") {
            seen += d + "@" + std::to_string(t - 130) + " ";
        }
    }
    EXPECT_EQ(seen, "newer@20 newer@80 ");
    // One copy only: nothing waits, and the older one is not brought back.
    start("only", 1, 500);
    EXPECT_FALSE(repeats_pending());
    EXPECT_EQ(due(600), "(none)");
}

TEST(Repeats, LateCallerSendsOneCopyNotABurst) {
    start("late", 5, 0);
    EXPECT_EQ(due(45), "late"); // copies at 20 and 40 as one
    EXPECT_TRUE(repeats_pending());
    EXPECT_EQ(due(1000), "late"); // at 60 and 80 as one
    EXPECT_FALSE(repeats_pending());
    EXPECT_EQ(due(1001), "(none)");
}

TEST(Repeats, ClockWrapsBetweenCopies) {
    start("wrap", 3, 0xFFFFFFF0u);
    EXPECT_EQ(due(0xFFFFFFFFu), "(none)");
    EXPECT_EQ(due(4), "wrap"); // 20 ms on
    EXPECT_EQ(repeats_wait_ms(4), 60);
    EXPECT_EQ(due(64), "wrap"); // 80 ms on
    EXPECT_FALSE(repeats_pending());
}

TEST(Repeats, CancelDropsWhatWaits) {
    start("gone", 3, 0);
    repeats_cancel();
    EXPECT_FALSE(repeats_pending());
    EXPECT_EQ(due(20), "(none)");
    EXPECT_EQ(due(80), "(none)");
}

} // namespace
