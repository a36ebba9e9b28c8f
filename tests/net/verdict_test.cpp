// The receiver's judgement of a datagram and its table of frame senders.
#include "net/verdict.h"
#include "net/senders.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Builds classic and frame datagrams in memory and checks how judge_datagram sorts them and which
// frames the sender table lets through. plain() and classic() produce the bytes, and judge() lays
// them in a receive buffer and hands back the verdict. The table keeps its state from one call to
// the next, so each test starts by resetting it and the order of frames within a test matters. The
// last test drives the table directly, without datagrams.
typedef std::vector<unsigned char> Bytes;

const uint32_t S = 8044; // NUM_ClpTextLen 8000
const uint32_t CAPACITY = 65508;
const uint64_t OWN_ID = 77;

std::string field(const std::string &passphrase) {
    std::string bytes = passphrase;
    // Pads with zeros and also cuts anything longer than 32 bytes: "Tavlon" becomes 6 letters and
    // 26 zeros.
    bytes.resize(32, '\0');
    return bytes;
}

Bytes plain(uint64_t sender, uint32_t sequence, const std::string &text,
            const std::string &passphrase = "Tavlon") {
    Bytes out(FRAME_MAX_DATAGRAM);
    FrameHeader header = {1, 1, sender, sequence, 0, 0};
    uint32_t size = build_plain_frame(out.data(), (uint32_t)out.size(), &header,
                                      field(passphrase).data(), text.data(), (uint32_t)text.size());
    out.resize(size);
    return out;
}

Bytes classic(const std::string &text, uint16_t tag, const std::string &passphrase = "Tavlon") {
    Bytes out(text.size() + 44, 0);
    build_clip_packet(out.data(), (uint32_t)out.size(), field(passphrase).data(), text.c_str());
    write_pairing_tag(out.data(), tag);
    return out;
}

// Received into a buffer that still holds an earlier, longer datagram's
// bytes: the judgement must not see them.
Judged judge(const Bytes &datagram, std::vector<unsigned char> &buf, uint32_t s = S) {
    // The caller owns buf because the result's text is a bare pointer that is read after this
    // returns. Refilling the same buf for the next datagram means a result must be checked before
    // judge() is called again.
    buf.assign(CAPACITY, 'Z');
    memcpy(buf.data(), datagram.data(), datagram.size());
    Judged judged;
    judge_datagram(buf.data(), (uint32_t)datagram.size(), CAPACITY, s, field("Tavlon").data(),
                   OWN_ID, &judged);
    return judged;
}

class Verdict : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without this, sender 5's sequence 12 from one test would make its sequence 10 in another
        // test old.
        senders_reset();
    }
    std::vector<unsigned char> buf;
};

TEST_F(Verdict, AClassicDatagramIsJudgedAsBeforeAndGivesItsTag) {
    Judged j = judge(classic("hello", 0x1234), buf);
    EXPECT_EQ(j.kind, DATAGRAM_CLASSIC);
    EXPECT_EQ(j.classic, CLIP_ACCEPTED);
    EXPECT_STREQ(j.text, "hello");
    EXPECT_EQ(j.length, 5u);
    EXPECT_EQ(j.pairing_tag, 0x1234);

    j = judge(classic("hi", 0, "Other"), buf);
    EXPECT_EQ(j.kind, DATAGRAM_CLASSIC);
    EXPECT_EQ(j.classic, CLIP_NOT_FOR_US);
    EXPECT_EQ(j.text, nullptr);
}

TEST_F(Verdict, WhatAShortClassicDatagramDidNotCarryReadsAsZero) {
    Bytes cut = classic("abc", 0);
    cut[32] = 200; // the length claims more than it carries
    // The whole packet is 3 + 44 = 47 bytes. Cut to 43 it still holds the three letters, and a
    // judgement that trusted the claimed 200 would run on into the 'Z' filler.
    cut.resize(43);
    Judged j = judge(cut, buf);
    EXPECT_EQ(j.classic, CLIP_ACCEPTED);
    EXPECT_STREQ(j.text, "abc");
}

TEST_F(Verdict, AClassicDatagramLongerThanTheBufferIsDropped) {
    std::string text(101, 'x');
    // 101 + 44 = 145 bytes is one more than the limit of 144; the 100-character text below fits
    // exactly.
    Judged j = judge(classic(text, 0), buf, 100 + 44);
    EXPECT_EQ(j.kind, DATAGRAM_TOO_LONG);
    EXPECT_EQ(j.text, nullptr);
    j = judge(classic(text.substr(0, 100), 0), buf, 100 + 44);
    EXPECT_EQ(j.kind, DATAGRAM_CLASSIC);
    EXPECT_EQ(j.classic, CLIP_ACCEPTED);
}

TEST_F(Verdict, AFrameLargerThanTheClassicBufferIsTakenWithItsTextEnded) {
    std::string text(20000, 'y');
    Judged j = judge(plain(5, 1, text), buf, 100 + 44);
    EXPECT_EQ(j.kind, DATAGRAM_FRAME);
    EXPECT_EQ(j.frame, FRAME_TAKEN);
    EXPECT_EQ(j.length, 20000u);
    EXPECT_EQ(std::string(j.text), text) << "a zero byte right behind the text";
    EXPECT_EQ(j.header.sender_id, 5u);
    EXPECT_EQ(j.header.sequence, 1u);
}

// Sequence 11 of sender 5 never arrived before, yet it is refused because 12 was already taken.
TEST_F(Verdict, EachFrameIsTakenOnceAndNeverAfterANewerOne) {
    struct Step {
        uint64_t sender;
        uint32_t sequence;
        FrameVerdict verdict;
    } steps[] = {
        {5, 10, FRAME_TAKEN}, {5, 10, FRAME_OLD},  // delivered twice
        {5, 9, FRAME_OLD},                         // an older copy, late
        {5, 12, FRAME_TAKEN}, {6, 3, FRAME_TAKEN}, // another sender, own count
        {5, 11, FRAME_OLD},   {8, 1, FRAME_TAKEN}, // sender 5 restarted: a new id, counting from 1
        {6, 4, FRAME_TAKEN},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.sender << "/" << s.sequence);
        Judged j = judge(plain(s.sender, s.sequence, "t"), buf);
        EXPECT_EQ(j.frame, s.verdict);
        EXPECT_EQ(j.text != nullptr, s.verdict == FRAME_TAKEN);
    }
}

TEST_F(Verdict, ARejectedFrameDoesNotCountAsTaken) {
    EXPECT_EQ(judge(plain(5, 10, "\xFF"), buf).frame, FRAME_BAD_TEXT);
    EXPECT_EQ(judge(plain(5, 10, "x", "Other"), buf).frame, FRAME_NOT_FOR_US);
    EXPECT_EQ(judge(plain(OWN_ID, 10, "x"), buf).frame, FRAME_OWN);
    // Sequence 10 again, on purpose: had either refusal of sender 5 above been recorded, this
    // would be FRAME_OLD.
    EXPECT_EQ(judge(plain(5, 10, "x"), buf).frame, FRAME_TAKEN);
}

TEST(Senders, ForgetTheSenderTakenFromLeastRecentlyWhenFull) {
    senders_reset();
    for (uint64_t id = 1; id <= SENDER_TABLE_SIZE; id++)
        sender_taken(id, 100);
    sender_taken(1, 101); // sender 1 is fresh again; sender 2 is now the oldest
    sender_taken(1000, 1);
    // Sender 2 was last recorded at 100, so 50 can only count as newer once its entry is gone.
    EXPECT_TRUE(sender_is_newer(2, 50)) << "forgotten: taken as restarted";
    for (uint64_t id = 3; id <= SENDER_TABLE_SIZE; id++)
        EXPECT_FALSE(sender_is_newer(id, 100)) << id;
    EXPECT_FALSE(sender_is_newer(1, 101));
    EXPECT_TRUE(sender_is_newer(1, 102));
    EXPECT_FALSE(sender_is_newer(1000, 1));
    sender_taken(1000, 1); // a repeat recorded again lowers nothing
    // The highest sequence stays 101 after this lower one, so 101 is still refused below.
    sender_taken(1, 50);
    EXPECT_FALSE(sender_is_newer(1, 101));
}

} // namespace
