// Frames missed per host, from gaps in each sender's sequence numbers.
#include "net/missed.h"
#include "net/status.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const uint32_t HOST = 0x0A000011;
const uint32_t OTHER_HOST = 0x0A000012;
const uint32_t MINUTE = 60 * 1000;

struct Heard {
    uint64_t sender;
    uint32_t sequence;
};

TEST(Missed, GapsInTheSequenceOfEachSender) {
    const struct {
        const char *what;
        std::vector<Heard> heard;
        int32_t missed;
    } cases[] = {
        {"every number", {{1, 1}, {1, 2}, {1, 3}}, 0},
        {"one lost", {{1, 1}, {1, 3}}, 1},
        {"three lost", {{1, 7}, {1, 11}}, 3},
        {"repeats of one copy", {{1, 4}, {1, 4}, {1, 4}, {1, 5}}, 0},
        {"a late copy takes its gap back", {{1, 1}, {1, 5}, {1, 3}}, 2},
        {"a late copy twice takes it back once", {{1, 1}, {1, 5}, {1, 3}, {1, 3}}, 2},
        {"too late to be told apart", {{1, 1}, {1, 100}, {1, 2}}, 98},
        {"the skipped number is no gap", {{1, 65535}, {1, 65537}}, 0},
        {"one lost beside the skipped one", {{1, 65534}, {1, 65537}}, 1},
        {"a late copy beside the skipped one", {{1, 65534}, {1, 65537}, {1, 65535}}, 0},
        {"two senders at one host add up", {{1, 1}, {2, 10}, {1, 3}, {2, 14}}, 4},
        {"a restarted sender starts without a gap", {{1, 40}, {9, 1}, {9, 2}}, 0},
    };
    for (const auto &c : cases) {
        missed_reset();
        uint32_t t = 1000;
        for (const Heard &h : c.heard) {
            missed_frame_heard(HOST, h.sender, h.sequence, t += 10);
        }
        EXPECT_EQ(missed_frames(HOST, t), c.missed) << c.what;
        EXPECT_EQ(missed_frames(OTHER_HOST, t), -1) << c.what;
    }
}

TEST(Missed, SameSenderIdAtAnotherHostIsAnotherSender) {
    missed_reset();
    missed_frame_heard(HOST, 5, 1, 0);
    missed_frame_heard(OTHER_HOST, 5, 10, 0);
    missed_frame_heard(HOST, 5, 2, 0);
    EXPECT_EQ(missed_frames(HOST, 0), 0);
    EXPECT_EQ(missed_frames(OTHER_HOST, 0), 0);
}

TEST(Missed, CountsLeaveAfterTenMinutes) {
    missed_reset();
    const uint32_t t0 = 0xFFFF0000u; // the tick count wraps on the way
    missed_frame_heard(HOST, 1, 1, t0);
    missed_frame_heard(HOST, 1, 3, t0);              // 1 missed at 0 min
    missed_frame_heard(HOST, 1, 6, t0 + 4 * MINUTE); // 2 more at 4 min
    EXPECT_EQ(missed_frames(HOST, t0 + 4 * MINUTE), 3);
    EXPECT_EQ(missed_frames(HOST, t0 + 10 * MINUTE - 1), 3);
    EXPECT_EQ(missed_frames(HOST, t0 + 10 * MINUTE), 2);
    EXPECT_EQ(missed_frames(HOST, t0 + 14 * MINUTE), 0);
    // Still a host heard from: 0, not unknown.
    EXPECT_EQ(missed_frames(HOST, t0 + 60 * MINUTE), 0);
    // A steady loss over an hour shows only its last ten minutes or so.
    missed_reset();
    uint32_t seq = 1;
    for (uint32_t m = 0; m < 60; m++) {
        missed_frame_heard(HOST, 1, seq, m * MINUTE);
        seq += 2; // one lost each minute
    }
    int32_t shown = missed_frames(HOST, 59 * MINUTE);
    EXPECT_GE(shown, 9);
    EXPECT_LE(shown, 10);
}

TEST(Missed, LeastRecentSenderGivesWayWhenTheTableIsFull) {
    missed_reset();
    missed_frame_heard(HOST, 1, 1, 0);
    missed_frame_heard(HOST, 1, 5, 0); // 3 missed
    for (uint32_t i = 0; i < MISSED_SENDERS; i++) {
        missed_frame_heard(OTHER_HOST + 1 + i, 100 + i, 1, 0);
    }
    EXPECT_EQ(missed_frames(HOST, 0), -1);
    // Heard again: a new sender, no gap against what was forgotten.
    missed_frame_heard(HOST, 1, 9, 0);
    EXPECT_EQ(missed_frames(HOST, 0), 0);
}

} // namespace

namespace {

// An IPv4 address in network order, as the transport keeps it.
uint32_t address(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    uint32_t out;
    memcpy(&out, bytes, 4);
    return out;
}

TEST(Missed, StatusShowsEachHostsMissedFramesOfTheLastTenMinutes) {
    const uint32_t HOST = address(10, 0, 0, 17), OTHER_HOST = address(10, 0, 0, 18);
    missed_reset();
    status_reset();
    StatusTime now = {1000, 12 * 3600};
    status_heard(HOST, HEARD_TAKEN, &now);
    status_heard(OTHER_HOST, HEARD_TAKEN, &now);
    missed_frame_heard(HOST, 1, 1, now.ms);
    missed_frame_heard(HOST, 1, 4, now.ms); // 2 missed
    char text[2048];
    status_format(text, sizeof text, &now, "\n");
    std::string s = text;
    std::string host_line = s.substr(s.find("10.0.0.17"));
    host_line = host_line.substr(0, host_line.find('\n'));
    EXPECT_NE(host_line.find("欠けたフレーム(10分) 2"), std::string::npos) << s;
    // A host that sent no frame has no such figure.
    std::string other = s.substr(s.find("10.0.0.18"));
    other = other.substr(0, other.find('\n'));
    EXPECT_EQ(other.find("欠けたフレーム"), std::string::npos) << s;
    // Ten minutes on, heard again: the count has left the window.
    now.ms += MISSED_WINDOW_MS;
    status_heard(HOST, HEARD_TAKEN, &now);
    status_format(text, sizeof text, &now, "\n");
    EXPECT_NE(std::string(text).find("欠けたフレーム(10分) 0"), std::string::npos) << text;
}

} // namespace
