// What waits for the key: the newest copy, the newest frame of each of a few
// senders, handed back in the order they came once the key is ready.
#include "net/seal_wait.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> handed; // "copy TEXT" or "frame TEXT from SOURCE"

void record_copy(const char *utf8, uint32_t length) {
    handed.push_back("copy " + std::string(utf8, length));
}

void record_frame(unsigned char *frame, uint32_t size, uint32_t source) {
    handed.push_back("frame " + std::string((const char *)frame, size) + " from " +
                     std::to_string(source));
}

int hold_frame(const char *text, uint32_t source, uint64_t sender, uint32_t sequence,
               uint32_t now) {
    return seal_wait_hold_frame((const unsigned char *)text, (uint32_t)strlen(text), source, sender,
                                sequence, now);
}

class SealWait : public ::testing::Test {
  protected:
    void SetUp() override {
        seal_wait_drop();
        handed.clear();
    }
    void TearDown() override {
        seal_wait_drop();
    }
    std::vector<std::string> release(uint32_t now) {
        handed.clear();
        seal_wait_release(now, record_copy, record_frame);
        EXPECT_EQ(0, seal_wait_pending()) << "everything was handed on or dropped";
        return handed;
    }
};

// One step of a case: a copy (sender 0) or a frame, at a time in ms.
struct Step {
    const char *text;
    uint32_t source;
    uint64_t sender; // 0: a local copy
    uint32_t sequence;
    uint32_t at_ms;
};

struct WaitCase {
    const char *what;
    std::vector<Step> steps;
    uint32_t ready_at_ms;
    std::vector<std::string> expected;
};

const std::vector<WaitCase> wait_cases = {
    {"nothing waited: nothing is handed on", {}, 1000, {}},
    {"the newest of three copies goes out alone",
     {{"one", 0, 0, 0, 10}, {"two", 0, 0, 0, 20}, {"three", 0, 0, 0, 30}},
     1500,
     {"copy three"}},
    {"a sender's newest frame is judged, its older copy and repeats are not",
     {{"a1", 7, 0xA, 1, 10}, {"a1", 7, 0xA, 1, 30}, {"a2", 7, 0xA, 2, 40}},
     1500,
     {"frame a2 from 7"}},
    {"a late repeat of an older copy does not replace the newer one",
     {{"a2", 7, 0xA, 2, 10}, {"a1", 7, 0xA, 1, 20}},
     1500,
     {"frame a2 from 7"}},
    {"frames of several senders are judged in the order they came",
     {{"b", 8, 0xB, 5, 10}, {"a", 7, 0xA, 9, 20}, {"c", 9, 0xC, 1, 30}},
     1500,
     {"frame b from 8", "frame a from 7", "frame c from 9"}},
    {"a frame that came before the local copy loses to it; one after it is judged after it",
     {{"before", 7, 0xA, 1, 10}, {"mine", 0, 0, 0, 20}, {"after", 8, 0xB, 1, 30}},
     1500,
     {"copy mine", "frame after from 8"}},
    {"a frame more than 5 s old is dropped, a younger one is judged",
     {{"old", 7, 0xA, 1, 100}, {"young", 8, 0xB, 1, 1200}},
     100 + SEAL_WAIT_MAX_AGE_MS + 1,
     {"frame young from 8"}},
    {"a frame exactly 5 s old is still judged",
     {{"edge", 7, 0xA, 1, 100}},
     100 + SEAL_WAIT_MAX_AGE_MS,
     {"frame edge from 7"}},
    {"ages are taken across the tick's wrap",
     {{"wrapped", 7, 0xA, 1, 0xFFFFFF00u}},
     0x100,
     {"frame wrapped from 7"}},
    {"a fifth sender takes the place of the frame that came first",
     {{"s1", 1, 1, 1, 10},
      {"s2", 2, 2, 1, 20},
      {"s3", 3, 3, 1, 30},
      {"s4", 4, 4, 1, 40},
      {"s5", 5, 5, 1, 50}},
     1500,
     {"frame s2 from 2", "frame s3 from 3", "frame s4 from 4", "frame s5 from 5"}},
};

TEST_F(SealWait, WhatWaitedIsHandedOnOnceTheKeyIsReady) {
    static_assert(SEAL_WAIT_SENDERS == 4, "the last case fills four places");
    for (const WaitCase &c : wait_cases) {
        SCOPED_TRACE(c.what);
        seal_wait_drop();
        for (const Step &s : c.steps) {
            if (s.sender == 0) {
                ASSERT_EQ(0, seal_wait_hold_copy(s.text, (uint32_t)strlen(s.text)));
            } else {
                hold_frame(s.text, s.source, s.sender, s.sequence, s.at_ms);
            }
        }
        EXPECT_EQ(c.steps.empty() ? 0 : 1, seal_wait_pending());
        EXPECT_EQ(c.expected, release(c.ready_at_ms));
        EXPECT_EQ(std::vector<std::string>{}, release(c.ready_at_ms)) << "handed on once";
    }
}

TEST_F(SealWait, AnOlderSequenceSaysANewerFrameWaits) {
    EXPECT_EQ(0, hold_frame("a5", 7, 0xA, 5, 10));
    EXPECT_EQ(1, hold_frame("a4", 7, 0xA, 4, 20));
    EXPECT_EQ(0, hold_frame("a5", 7, 0xA, 5, 30)) << "a repeat of the same copy";
}

// A call that holds anew (the passphrase changed again meanwhile) leaves
// that for the next key; nothing handed on is lost or handed twice.
TEST_F(SealWait, AHoldDuringTheReleaseWaitsForTheNextKey) {
    ASSERT_EQ(0, seal_wait_hold_copy("first", 5));
    hold_frame("theirs", 7, 0xA, 1, 10);
    seal_wait_release(
        100,
        [](const char *utf8, uint32_t length) {
            record_copy(utf8, length);
            seal_wait_hold_copy("again", 5);
        },
        record_frame);
    EXPECT_EQ((std::vector<std::string>{"copy first", "frame theirs from 7"}), handed);
    EXPECT_EQ(1, seal_wait_pending());
    EXPECT_EQ((std::vector<std::string>{"copy again"}), release(200));
}

// A frame is decrypted in place by its judge: what the judge gets is the
// module's own copy, not the caller's buffer.
TEST_F(SealWait, FramesAndCopiesAreKeptInBlocksOfTheirOwn) {
    char text[] = "held";
    char frame[] = "sealed";
    ASSERT_EQ(0, seal_wait_hold_copy(text, 4));
    ASSERT_EQ(0, seal_wait_hold_frame((const unsigned char *)frame, 6, 1, 0xA, 1, 0));
    memset(text, 'x', 4);
    memset(frame, 'y', 6);
    EXPECT_EQ((std::vector<std::string>{"copy held", "frame sealed from 1"}), release(10));
}

} // namespace
