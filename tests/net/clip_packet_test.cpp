// The datagram: byte-exact building, and the receiver's verdicts in order.
#include "net/clip_packet.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Checks that build_clip_packet lays out a datagram byte for byte and that check_clip_packet
// judges one in a fixed order. The helpers write the expected datagram by hand, so an error in the
// builder can't hide in the expectation. Tables of cases then give both functions buffers of
// exactly S bytes, with zeros behind the datagram. Built datagrams also go straight through the
// check, and the log messages are compared last.
typedef std::vector<unsigned char> Bytes;

// 44 bytes of a datagram are not text, 40 ahead of it and 4 zeros behind it, so 8044 leaves room
// for 8000.
const uint32_t DEFAULT_CAPACITY = 8044; // NUM_ClpTextLen 8000

// The 32-byte passphrase field for a passphrase.
std::string field(const std::string &passphrase) {
    std::string bytes = passphrase;
    // A passphrase over 32 bytes would be cut here. Callers pass data() of the returned temporary,
    // which lives only until the end of that call's expression.
    bytes.resize(32, '\0');
    return bytes;
}

// A datagram laid out by hand: field, length (little-endian), two zeros,
// error_detection 0, the text and four zero bytes.
Bytes datagram(const std::string &passphrase, uint32_t length, const std::string &text) {
    Bytes bytes;
    std::string f = field(passphrase);
    bytes.insert(bytes.end(), f.begin(), f.end());
    // The length is an argument of its own, so a case can claim 100 bytes and carry two. 300 is
    // 0x012C and gives 0x2C, 0x01; nothing above 65535 fits.
    bytes.push_back((unsigned char)(length & 0xFF));
    bytes.push_back((unsigned char)(length >> 8));
    bytes.insert(bytes.end(), 6, 0);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), 4, 0);
    return bytes;
}

// Works on a copy, so the caller's datagram stays as it was and calls can be nested to change
// several bytes. The index must lie within the bytes.
Bytes with_byte(Bytes bytes, size_t at, unsigned char value) {
    bytes[at] = value;
    return bytes;
}

// Makes a datagram that ends early; n must not exceed its size.
Bytes first(const Bytes &bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + (long)n);
}

// A buffer as the transport keeps it: `capacity` bytes, zero-filled.
Bytes zeroed(uint32_t capacity) {
    return Bytes(capacity, 0);
}

uint32_t length_field(const Bytes &buf) {
    return buf[32] | (uint32_t)buf[33] << 8;
}

TEST(BuildClipPacket, WritesTheLayoutByteForByte) {
    const unsigned char expected[] = {
        'T', 'a', 'v', 'l', 'o', 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0, 0, 0, 0,
        0,   0,   0,   0,   0,   0,   0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i', 0, 0, 0, 0};
    Bytes buf = zeroed(DEFAULT_CAPACITY);
    uint32_t size = build_clip_packet(buf.data(), DEFAULT_CAPACITY, field("Tavlon").data(), "hi");
    ASSERT_EQ(size, sizeof expected);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), Bytes(expected, expected + sizeof expected));
}

struct BuildCase {
    const char *name;
    uint32_t capacity;
    std::string passphrase;
    std::string text;
    uint32_t length; // expected L
};

// S = 50 leaves 50 - 44 = 6 bytes for text, so "abcdefg" goes out as "abcdef" with length 6 and a
// size of 50.
TEST(BuildClipPacket, FillsTheDatagramAndCutsTheTextToTheCapacity) {
    // The cut counts bytes, not characters: S = 47 leaves three, so the lead byte 0x82 goes out
    // without its 0xA0.
    const std::string dbcs = "ab\x82\xa0"; // "ab" and one CP932 double-byte character
    const BuildCase cases[] = {
        {"empty text is 44 bytes", DEFAULT_CAPACITY, "Tavlon", "", 0},
        {"text of exactly S-44 fills S", 50, "Tavlon", "abcdef", 6},
        {"text of S-43 loses its last byte", 50, "Tavlon", "abcdefg", 6},
        {"long text cut to 8000", DEFAULT_CAPACITY, "Tavlon", std::string(9000, 'x'), 8000},
        {"length above 255 in both bytes", DEFAULT_CAPACITY, "Tavlon", std::string(300, 'y'), 300},
        {"largest capacity", 65535 + 44, "Tavlon", std::string(70000, 'z'), 65535},
        {"no room for text", 44, "Tavlon", "abc", 0},
        {"empty passphrase is 32 zero bytes", DEFAULT_CAPACITY, "", "hi", 2},
        {"31-byte passphrase leaves byte 31 zero", DEFAULT_CAPACITY,
         "0123456789012345678901234567890", "hi", 2},
        {"cut splits a double-byte character", 47, "Tavlon", dbcs, 3},
    };
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf = zeroed(c.capacity);
        uint32_t size =
            build_clip_packet(buf.data(), c.capacity, field(c.passphrase).data(), c.text.c_str());
        ASSERT_EQ(size, c.length + 44);
        Bytes expected = datagram(c.passphrase, c.length, c.text.substr(0, c.length));
        expected.resize(c.capacity, 0); // the rest of the buffer stays zero
        EXPECT_EQ(buf, expected);
    }
}

// The first text fills bytes 40 to 64. The second datagram ends at byte 46, so old text would
// remain from byte 47 on if the builder wrote only its own 47 bytes.
TEST(BuildClipPacket, AShortTextAfterALongOneLeavesOnlyZerosBehindIt) {
    Bytes buf = zeroed(100);
    build_clip_packet(buf.data(), 100, field("Tavlon").data(), "a long text of many bytes");
    uint32_t size = build_clip_packet(buf.data(), 100, field("Tavlon").data(), "abc");
    ASSERT_EQ(size, 47u);
    Bytes expected = datagram("Tavlon", 3, "abc");
    expected.resize(100, 0);
    EXPECT_EQ(buf, expected);
}

struct CheckCase {
    const char *name;
    uint32_t capacity;
    std::string receiver;
    Bytes received;
    ClipVerdict verdict;
    const char *text;      // null when rejected
    uint32_t length_after; // the length field after the check (accepting verdicts)
};

// The case with two faults shows the order: a wrong passphrase hides a set error_detection byte. A
// length that is too large doesn't reject; it is cut to S - 44 and written back, so 65535 becomes
// 8000. Where a datagram ends early, the zeros of the buffer count as its bytes: "Tav" alone
// matches the passphrase "Tav", and one cut at 36 bytes keeps its length 5 but has an empty text.
TEST(CheckClipPacket, JudgesPassphraseThenErrorDetectionThenLength) {
    const Bytes hello = datagram("Tavlon", 5, "hello");
    const CheckCase cases[] = {
        {"empty text accepted", DEFAULT_CAPACITY, "Tavlon", datagram("Tavlon", 0, ""),
         CLIP_ACCEPTED, "", 0},
        {"text accepted", DEFAULT_CAPACITY, "Tavlon", hello, CLIP_ACCEPTED, "hello", 5},
        {"text of exactly S-44 accepted whole", 50, "Tavlon", datagram("Tavlon", 6, "abcdef"),
         CLIP_ACCEPTED, "abcdef", 6},
        {"other passphrase", DEFAULT_CAPACITY, "Tavlon", datagram("Secret", 5, "hello"),
         CLIP_NOT_FOR_US, nullptr, 0},
        {"passphrase differing only in case", DEFAULT_CAPACITY, "Tavlon",
         datagram("tavlon", 5, "hello"), CLIP_NOT_FOR_US, nullptr, 0},
        {"receiver's passphrase a prefix of the sender's", DEFAULT_CAPACITY, "Tav", hello,
         CLIP_NOT_FOR_US, nullptr, 0},
        {"bytes behind the sender's terminator count", DEFAULT_CAPACITY, "Tavlon",
         with_byte(hello, 20, 'X'), CLIP_NOT_FOR_US, nullptr, 0},
        {"empty passphrases match", DEFAULT_CAPACITY, "", datagram("", 2, "hi"), CLIP_ACCEPTED,
         "hi", 2},
        {"empty sender passphrase, receiver's not", DEFAULT_CAPACITY, "Tavlon",
         datagram("", 2, "hi"), CLIP_NOT_FOR_US, nullptr, 0},
        {"error_detection byte 36", DEFAULT_CAPACITY, "Tavlon", with_byte(hello, 36, 1),
         CLIP_INVALID, nullptr, 0},
        {"error_detection byte 39", DEFAULT_CAPACITY, "Tavlon", with_byte(hello, 39, 0x80),
         CLIP_INVALID, nullptr, 0},
        {"error_detection and wrong passphrase", DEFAULT_CAPACITY, "Other", with_byte(hello, 37, 1),
         CLIP_NOT_FOR_US, nullptr, 0},
        {"bytes 34-35 are not examined", DEFAULT_CAPACITY, "Tavlon",
         with_byte(with_byte(hello, 34, 0xFF), 35, 0x7F), CLIP_ACCEPTED, "hello", 5},
        {"length 65535 cut to 8000, text to its first zero", DEFAULT_CAPACITY, "Tavlon",
         datagram("Tavlon", 65535, "hello"), CLIP_ACCEPTED_CUT, "hello", 8000},
        {"length beyond a small capacity", 50, "Tavlon", datagram("Tavlon", 7, "abcdef"),
         CLIP_ACCEPTED_CUT, "abcdef", 6},
        {"length smaller than the text cuts the text", DEFAULT_CAPACITY, "Tavlon",
         datagram("Tavlon", 3, "hello"), CLIP_ACCEPTED, "hel", 3},
        {"length larger than the text carried", DEFAULT_CAPACITY, "Tavlon",
         first(datagram("Tavlon", 100, "hi"), 42), CLIP_ACCEPTED, "hi", 100},
        {"cut splits a double-byte character", 47, "Tavlon",
         first(datagram("Tavlon", 4, "ab\x82\xa0"), 44), CLIP_ACCEPTED_CUT, "ab\x82", 3},
        {"datagram ending inside the field, receiver zero from there on", DEFAULT_CAPACITY, "Tav",
         first(hello, 3), CLIP_ACCEPTED, "", 0},
        {"datagram ending inside the field, receiver's passphrase longer", DEFAULT_CAPACITY,
         "Tavlon", first(hello, 3), CLIP_NOT_FOR_US, nullptr, 0},
        {"empty datagram, empty passphrase", DEFAULT_CAPACITY, "", Bytes(), CLIP_ACCEPTED, "", 0},
        {"datagram ending before error_detection", DEFAULT_CAPACITY, "Tavlon", first(hello, 36),
         CLIP_ACCEPTED, "", 5},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The resize below may only add zeros; with a longer datagram it would drop bytes that the
        // case is about.
        ASSERT_LE(c.received.size(), c.capacity);
        Bytes buf = c.received;
        buf.resize(c.capacity, 0);
        // A start value that no case expects, so the check has to set the pointer itself, to null
        // when it rejects.
        const char *text = "untouched";
        ClipVerdict verdict =
            check_clip_packet(buf.data(), c.capacity, field(c.receiver).data(), &text);
        EXPECT_EQ(verdict, c.verdict);
        if (c.text) {
            // The text is not copied but read in place, so it is valid only as long as buf. With
            // length 3 "hello" has to read as "hel", which takes a zero written at byte 43.
            EXPECT_EQ(text, (const char *)buf.data() + 40);
            EXPECT_STREQ(text, c.text);
            EXPECT_EQ(length_field(buf), c.length_after);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
}

TEST(CheckClipPacket, EveryBuiltDatagramIsAcceptedWithItsText) {
    const uint32_t capacities[] = {44, 45, 50, 300, DEFAULT_CAPACITY, 65535 + 44};
    for (uint32_t capacity : capacities) {
        // Empty, an exact fit and one byte too many. A capacity below 44 would make the unsigned
        // subtraction wrap; at 44 the sizes are 0, 0 and 1.
        const uint32_t sizes[] = {0, capacity - 44, capacity - 43};
        for (uint32_t n : sizes) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", text " << n);
            std::string text(n, 'q');
            Bytes sent = zeroed(capacity);
            uint32_t size =
                build_clip_packet(sent.data(), capacity, field("Tavlon").data(), text.c_str());
            // Only the bytes counted by the returned size travel, and the receiver's zeros are
            // added anew.
            Bytes buf(sent.begin(), sent.begin() + size);
            buf.resize(capacity, 0);
            const char *received = nullptr;
            // Plain CLIP_ACCEPTED even for the text one byte too long, because the builder has
            // already cut it and stored the shorter length.
            EXPECT_EQ(check_clip_packet(buf.data(), capacity, field("Tavlon").data(), &received),
                      CLIP_ACCEPTED);
            ASSERT_NE(received, nullptr);
            EXPECT_EQ(std::string(received), text.substr(0, capacity - 44));
        }
    }
}

TEST(ClipVerdictMessage, GivesTheLogLineOfEachVerdict) {
    EXPECT_STREQ(clip_verdict_message(CLIP_NOT_FOR_US), "受信対象外のパケット\n");
    EXPECT_STREQ(clip_verdict_message(CLIP_INVALID), "不正なパケット(error_detection)\n");
    EXPECT_STREQ(clip_verdict_message(CLIP_ACCEPTED_CUT), "パケットが長すぎるので後半をカット\n");
    // Acceptance has no log line, so a caller must be ready for null; a cut text has one although
    // it is taken.
    EXPECT_EQ(clip_verdict_message(CLIP_ACCEPTED), nullptr);
}

} // namespace
