// Frames: byte-exact building, the checks in their order, what a classic
// receiver makes of a frame, sequence numbers and the text cuts.
#include "net/frame.h"
#include "net/clip_packet.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Checks the frame format from both ends: build_plain_frame against bytes written by hand, and
// check_frame against whole and damaged frames. The hand-made ones come from frame(), which writes
// the 40 header bytes, and plain(), which adds passphrase field and text. Frames also go through
// the classic check_clip_packet, which must drop them, and classic datagrams through is_frame,
// which must refuse them. The sender's id and sequence counter outlive a call, so
// frame_sender_start comes before any counting. The remaining tests cover the UTF-8 check and the
// cuts that keep characters whole.
typedef std::vector<unsigned char> Bytes;

std::string field(const std::string &passphrase) {
    std::string bytes = passphrase;
    bytes.resize(32, '\0');
    return bytes;
}

// Appends the lowest byte first: 0x1122 with width 4 gives 22 11 00 00. The width may be at most
// 8, since shifting a 64-bit value by 64 is undefined.
void le(Bytes &out, uint64_t value, int width) {
    for (int i = 0; i < width; i++)
        out.push_back((unsigned char)(value >> (8 * i)));
}

// A frame laid out by hand from the table in docs/protocol.md.
Bytes frame(uint32_t kind, uint64_t sender, uint32_t sequence, uint64_t time_ms,
            const std::string &body, uint32_t length, uint32_t version = 1) {
    // Version and kind stand at offsets 4 and 5. The fields after them start at 8 (sender), 16
    // (sequence), 20 (time), 28 (length) and 32 (reserved); the cases below patch bytes by these
    // offsets.
    Bytes b = {0x00, 'T', 'v', 'F', (unsigned char)version, (unsigned char)kind, 0, 0};
    le(b, sender, 8);
    le(b, sequence, 4);
    le(b, time_ms, 8);
    le(b, length, 4);
    le(b, 0, 4);
    // The mark fills bytes 36 to 39, where a classic datagram has error_detection, so a classic
    // receiver finds that field nonzero.
    b.insert(b.end(), {'F', 'R', 'A', 'M'});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The length counts the text alone, not the 32-byte field before it: "abc" makes a frame of 40 +
// 32 + 3 = 75 bytes with length 3.
Bytes plain(const std::string &passphrase, const std::string &text, uint64_t sender = 0x1122,
            uint32_t sequence = 7) {
    return frame(1, sender, sequence, 1700000000000ull, field(passphrase) + text,
                 (uint32_t)text.size());
}

Bytes with_byte(Bytes bytes, size_t at, unsigned char value) {
    bytes[at] = value;
    return bytes;
}

// The receiver's own id. It differs from the senders 0x1122 and 0x55, so a frame is our own only
// where a case passes this value.
const uint64_t OWN_ID = 0xABCDEF0123456789ull;

TEST(BuildPlainFrame, WritesTheLayoutByteForByte) {
    // Kind and length start at 0, so the last two expectations show that the builder fills them
    // in. The other fields count up byte by byte from 1 to 0x14, so a swapped or shifted byte
    // shows.
    FrameHeader header = {1, 0, 0x0807060504030201ull, 0x0C0B0A09, 0x14131211100F0E0Dull, 0};
    unsigned char out[100];
    // With a nonzero filling, a reserved byte that the builder fails to clear becomes visible, as
    // does a write past the end.
    memset(out, 0xEE, sizeof out);
    uint32_t size = build_plain_frame(out, sizeof out, &header, field("Tavlon").data(), "hi", 2);
    const unsigned char expected[] = {
        0x00, 'T',  'v',  'F',  1,    1,    0,    0,                        // zero, magic, v, kind
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,                     // sender id
        0x09, 0x0A, 0x0B, 0x0C,                                             // sequence
        0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,                     // time stamp
        2,    0,    0,    0,    0,    0,    0,    0,    'F', 'R', 'A', 'M', // N, reserved, mark
        'T',  'a',  'v',  'l',  'o',  'n',  0,    0,    0,   0,   0,   0,   0, 0, 0, 0,   0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,   0,   0,   0,   0, 0, 0, 'h', 'i'};
    ASSERT_EQ(size, sizeof expected);
    EXPECT_EQ(Bytes(out, out + size), Bytes(expected, expected + sizeof expected));
    EXPECT_EQ(out[size], 0xEE) << "nothing written behind the frame";
    EXPECT_EQ(header.kind, 1u);
    EXPECT_EQ(header.length, 2u);
}

TEST(BuildPlainFrame, RefusesWhatDoesNotFitTheRoomOrTheLargestDatagram) {
    FrameHeader header = {1, 1, 5, 6, 0, 0};
    std::vector<unsigned char> out(70000);
    std::string big(FRAME_PLAIN_TEXT_MAX + 1, 'x');
    // A plain frame takes 72 bytes besides its text, so four text bytes fit into 76 but not into
    // 75, and even an empty text doesn't fit into 71. A refusal returns 0.
    EXPECT_EQ(build_plain_frame(out.data(), 75, &header, field("").data(), "abcd", 4), 0u);
    EXPECT_EQ(build_plain_frame(out.data(), 71, &header, field("").data(), "", 0), 0u);
    EXPECT_EQ(build_plain_frame(out.data(), 76, &header, field("").data(), "abcd", 4), 76u);
    // With 70000 bytes of room the largest datagram is the limit: one byte over
    // FRAME_PLAIN_TEXT_MAX is refused, and the maximum itself gives exactly FRAME_MAX_DATAGRAM.
    EXPECT_EQ(build_plain_frame(out.data(), (uint32_t)out.size(), &header, field("").data(),
                                big.data(), (uint32_t)big.size()),
              0u);
    EXPECT_EQ(build_plain_frame(out.data(), (uint32_t)out.size(), &header, field("").data(),
                                big.data(), FRAME_PLAIN_TEXT_MAX),
              (uint32_t)FRAME_MAX_DATAGRAM);
}

struct CheckCase {
    const char *name;
    Bytes data;
    std::string receiver;
    FrameVerdict verdict;
    std::string text; // for FRAME_TAKEN
};

// Our own sender id wins over a wrong passphrase, so such a frame is FRAME_OWN whatever its field
// holds. Length 2^32-1 guards the size check: in 32 bits 72 + 4294967295 wraps to 71 and would
// seem to fit. Ill-formed UTF-8 or a zero byte rejects the whole text; nothing is cut or replaced.
TEST(CheckFrame, JudgesShapeThenOwnerThenPassphraseThenText) {
    const std::string utf8 = u8"日本語 😀 한 é ～ 〜"; // UTF-8 in both builds
    const Bytes good = plain("Tavlon", utf8);
    // The length field stays the same while the datagram gains or loses a byte, and either way the
    // frame is refused: the two must agree exactly.
    Bytes longer = good;
    longer.push_back('!');
    Bytes shorter(good.begin(), good.end() - 1);
    // 33 bytes: the 5 that the length field counts and 28 around them. With length 6 the same body
    // would have to be 34 bytes, and a body of 12 is too short for any length.
    const std::string sealed_body(12 + 5 + 16, 'S');
    const CheckCase cases[] = {
        {"plain frame taken", good, "Tavlon", FRAME_TAKEN, utf8},
        {"empty text taken", plain("Tavlon", ""), "Tavlon", FRAME_TAKEN, ""},
        {"empty passphrases match", plain("", "x"), "", FRAME_TAKEN, "x"},
        {"classic datagram is no frame", Bytes(44, 0), "", FRAME_NONE, ""},
        {"no mark: no frame", with_byte(good, 39, 'X'), "Tavlon", FRAME_NONE, ""},
        {"byte 0 not zero: no frame", with_byte(good, 0, 1), "Tavlon", FRAME_NONE, ""},
        {"39 bytes: no frame", Bytes(good.begin(), good.begin() + 39), "Tavlon", FRAME_NONE, ""},
        {"version 2", with_byte(good, 4, 2), "Tavlon", FRAME_BAD_VERSION, ""},
        {"version 0", with_byte(good, 4, 0), "Tavlon", FRAME_BAD_VERSION, ""},
        {"kind 5", with_byte(good, 5, 5), "Tavlon", FRAME_BAD_KIND, ""},
        {"kind 3 (an offer) holding a text", with_byte(good, 5, 3), "Tavlon", FRAME_BAD_OFFER, ""},
        {"kind 0", with_byte(good, 5, 0), "Tavlon", FRAME_BAD_KIND, ""},
        {"header only", Bytes(good.begin(), good.begin() + 40), "Tavlon", FRAME_SHORT, ""},
        {"passphrase field cut", Bytes(good.begin(), good.begin() + 71), "Tavlon", FRAME_SHORT, ""},
        {"one text byte missing", shorter, "Tavlon", FRAME_LENGTH_BEYOND, ""},
        {"length 2^32-1",
         with_byte(with_byte(with_byte(with_byte(good, 28, 0xFF), 29, 0xFF), 30, 0xFF), 31, 0xFF),
         "Tavlon", FRAME_LENGTH_BEYOND, ""},
        {"a byte behind the text", longer, "Tavlon", FRAME_LONGER, ""},
        {"own sender id", plain("Tavlon", "x", OWN_ID), "Tavlon", FRAME_OWN, ""},
        {"own sender id, other passphrase", plain("Other", "x", OWN_ID), "Tavlon", FRAME_OWN, ""},
        {"other passphrase", plain("Other", "x"), "Tavlon", FRAME_NOT_FOR_US, ""},
        {"passphrase differing in case", plain("tavlon", "x"), "Tavlon", FRAME_NOT_FOR_US, ""},
        {"empty sender passphrase, receiver's not", plain("", "x"), "Tavlon", FRAME_NOT_FOR_US, ""},
        {"reserved bytes are not examined", with_byte(with_byte(good, 6, 0xFF), 33, 0xFF), "Tavlon",
         FRAME_TAKEN, utf8},
        {"zero byte in the text", plain("Tavlon", std::string("a\0b", 3)), "Tavlon", FRAME_BAD_TEXT,
         ""},
        {"lone continuation byte", plain("Tavlon", "a\x80"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"overlong slash", plain("Tavlon", "\xC0\xAF"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"overlong three bytes", plain("Tavlon", "\xE0\x80\xAF"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"overlong four bytes", plain("Tavlon", "\xF0\x80\x80\xAF"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"surrogate U+D800", plain("Tavlon", "\xED\xA0\x80"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"above U+10FFFF", plain("Tavlon", "\xF4\x90\x80\x80"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"F5 lead byte", plain("Tavlon", "\xF5\x80\x80\x80"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"sequence cut at the end", plain("Tavlon", "ok\xE3\x81"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"CP932 bytes are no UTF-8", plain("Tavlon", "\x82\xa0"), "Tavlon", FRAME_BAD_TEXT, ""},
        {"largest code point U+10FFFF", plain("Tavlon", "\xF4\x8F\xBF\xBF"), "Tavlon", FRAME_TAKEN,
         "\xF4\x8F\xBF\xBF"},
        {"sealed frame left to the seal module", frame(2, 0x55, 9, 0, sealed_body, 5), "Tavlon",
         FRAME_SEALED, ""},
        {"sealed frame one byte short", frame(2, 0x55, 9, 0, sealed_body, 6), "Tavlon",
         FRAME_LENGTH_BEYOND, ""},
        {"sealed frame without its tag", frame(2, 0x55, 9, 0, std::string(12, 'n'), 0), "Tavlon",
         FRAME_SHORT, ""},
        {"sealed frame of our own", frame(2, OWN_ID, 9, 0, sealed_body, 5), "Tavlon", FRAME_OWN,
         ""},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        FrameHeader header;
        const char *text = "untouched";
        FrameVerdict verdict = check_frame(c.data.data(), (uint32_t)c.data.size(),
                                           field(c.receiver).data(), OWN_ID, &header, &text);
        EXPECT_EQ(verdict, c.verdict) << frame_verdict_message(verdict);
        if (c.verdict == FRAME_TAKEN) {
            // The text starts at 40 + 32 = 72 inside the datagram itself, with no zero behind it,
            // so it has to be read by header.length and only while the data lives. A wrong pointer
            // ends the test before that read.
            ASSERT_EQ(text, (const char *)c.data.data() + 72);
            EXPECT_EQ(std::string(text, header.length), c.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
}

TEST(CheckFrame, ReadsTheHeaderFields) {
    // Both numbers have their top bit set, so reading them through a signed or narrower type would
    // give another value.
    Bytes data = plain("Tavlon", "abc", 0xFEDCBA9876543210ull, 0x89ABCDEF);
    FrameHeader header;
    const char *text;
    ASSERT_EQ(check_frame(data.data(), (uint32_t)data.size(), field("Tavlon").data(), OWN_ID,
                          &header, &text),
              FRAME_TAKEN);
    EXPECT_EQ(header.version, 1u);
    EXPECT_EQ(header.kind, 1u);
    EXPECT_EQ(header.sender_id, 0xFEDCBA9876543210ull);
    EXPECT_EQ(header.sequence, 0x89ABCDEFu);
    EXPECT_EQ(header.time_ms, 1700000000000ull);
    EXPECT_EQ(header.length, 3u);
}

// What every frame must be to a program that knows only the classic
// datagram: dropped, whatever passphrase that program has.
TEST(ClassicReceiver, DropsEveryFrameWhateverItsPassphrase) {
    // The third passphrase equals the first four bytes of a frame, yet its field has a zero at
    // byte 4, where the frame has version 1. Its length is given because the literal begins with a
    // zero byte.
    const std::string receivers[] = {"", "Tavlon", std::string("\0TvF", 4)};
    // The frame built below has 40 + 32 + 4 = 76 bytes, so S = 44 is skipped and the other three
    // reach the check.
    const uint32_t capacities[] = {44, 100, 8044, 65535 + 44};
    FrameHeader header = {1, 1, 0x42, 1, 0, 0};
    std::vector<unsigned char> built(FRAME_MAX_DATAGRAM);
    for (const std::string &sender : {std::string(""), std::string("Tavlon")}) {
        uint32_t size = build_plain_frame(built.data(), (uint32_t)built.size(), &header,
                                          field(sender).data(), "text", 4);
        for (const std::string &receiver : receivers) {
            for (uint32_t capacity : capacities) {
                SCOPED_TRACE(testing::Message() << "sender '" << sender << "' receiver of "
                                                << receiver.size() << " bytes, S " << capacity);
                Bytes buf(built.begin(), built.begin() + size);
                if (buf.size() > capacity)
                    continue; // that receiver's receive fails: dropped too
                buf.resize(capacity, 0);
                const char *text;
                ClipVerdict verdict =
                    check_clip_packet(buf.data(), capacity, field(receiver).data(), &text);
                // Either verdict drops the frame. Even if a passphrase matched its first 32 bytes,
                // the mark would still count as error_detection.
                EXPECT_TRUE(verdict == CLIP_NOT_FOR_US || verdict == CLIP_INVALID);
                EXPECT_EQ(text, nullptr);
            }
        }
    }
}

TEST(IsFrame, NoClassicDatagramIsTakenForAFrame) {
    // An empty passphrase's field is 32 zero bytes: bytes 1-3 are no magic.
    unsigned char classic[100] = {0};
    // Byte 0 is zero as in a frame, but the text starts at byte 40, so "TvF" doesn't land in bytes
    // 1 to 3. In the second datagram "FRAM" lands in bytes 40 to 43, not 36 to 39.
    EXPECT_EQ(build_clip_packet(classic, 100, field("").data(), "TvF"), 47u);
    EXPECT_FALSE(is_frame(classic, 47));
    unsigned char tavlon[100] = {0};
    build_clip_packet(tavlon, 100, field("Tavlon").data(), "FRAM");
    EXPECT_FALSE(is_frame(tavlon, 48));
}

TEST(PairingTag, GoesIntoBytes34And35OfTheClassicDatagram) {
    unsigned char classic[50] = {0};
    build_clip_packet(classic, 50, field("Tavlon").data(), "hi");
    // The tag is the low 16 bits of the sequence number, so 0x0001BEEF gives 0xBEEF. It goes in
    // after the build, which leaves these two bytes zero.
    write_pairing_tag(classic, pairing_tag_of(0x0001BEEF));
    EXPECT_EQ(classic[34], 0xEF);
    EXPECT_EQ(classic[35], 0xBE);
    EXPECT_EQ(read_pairing_tag(classic), 0xBEEF);
    // A classic receiver still takes it unchanged.
    const char *text;
    EXPECT_EQ(check_clip_packet(classic, 50, field("Tavlon").data(), &text), CLIP_ACCEPTED);
    EXPECT_STREQ(text, "hi");
}

TEST(FrameSender, CountsFromOneSkippingEveryMultipleOf65536) {
    frame_sender_start(0x1234);
    EXPECT_EQ(frame_sender_id(), 0x1234u);
    EXPECT_EQ(frame_next_sequence(), 1u);
    EXPECT_EQ(frame_next_sequence(), 2u);
    uint32_t last = 2;
    // Enough steps to pass 65536, 131072 and 196608.
    for (int i = 0; i < 3 * 65536; i++) {
        uint32_t next = frame_next_sequence();
        ASSERT_NE(pairing_tag_of(next), 0) << next;
        // After 65535 comes 65537: last + 1 is 65536, whose low 16 bits are zero, so the
        // comparison adds one more. Without the skip the pairing tag would be 0.
        ASSERT_EQ(next, last + 1 + (((last + 1) & 0xFFFF) == 0)) << next;
        last = next;
    }
    frame_sender_start(0);
    EXPECT_NE(frame_sender_id(), 0u) << "no sender has id 0";
    EXPECT_EQ(frame_next_sequence(), 1u) << "a start counts anew";
}

TEST(Utf8Valid, TakesWellFormedTextOnly) {
    // The valid pairs are the first and last code points of a sequence length, or U+D7FF and
    // U+E000 on either side of the surrogates. A zero byte is refused although UTF-8 allows it;
    // its string needs the length 1, as the bare literal would be empty.
    struct Case {
        std::string text;
        int valid;
    } cases[] = {
        {"", 1},
        {"plain ascii", 1},
        {"\xC2\x80\xDF\xBF", 1},         // U+0080, U+07FF
        {"\xE0\xA0\x80\xEF\xBF\xBF", 1}, // U+0800, U+FFFF
        {"\xED\x9F\xBF\xEE\x80\x80", 1}, // around the surrogates
        {"\xF0\x90\x80\x80", 1},         // U+10000
        {"\xC1\xBF", 0},                 // overlong
        {"\xED\xBF\xBF", 0},             // U+DFFF
        {"\xE3\x80", 0},                 // cut
        {"\xE3\x80\x41", 0},             // continuation missing
        {"\xFF", 0},
        {std::string("\0", 1), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(utf8_valid(c.text.data(), (uint32_t)c.text.size()), c.valid);
    }
}

// Within longer ASCII, each sequence at every offset of an eight-byte
// stretch and across the next: a fault is found wherever it stands.
TEST(Utf8Valid, FindsAFaultAtAnyOffsetWithinAsciiText) {
    struct {
        std::string sequence;
        int valid;
    } cases[] = {
        {"x", 1},
        {"\xC3\xA9", 1},
        {"\xF0\x9F\x98\x80", 1},
        {std::string("\0", 1), 0},
        {"\x7F", 1},
        {"\x80", 0},
        {"\xFF", 0},
        {"\xE3\x80", 0},
        {"\xED\xA0\x80", 0},
    };
    for (const auto &c : cases) {
        // Twenty offsets cover two full stretches of eight and half of a third. From offset 5 a
        // four-byte sequence crosses into the next stretch.
        for (size_t before = 0; before < 20; before++) {
            // With nothing behind it, E3 80 is cut by the end of the text; with 'b' behind it, a
            // continuation byte is missing. Both must fail.
            for (size_t after : {size_t(0), size_t(3), size_t(13)}) {
                std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
                EXPECT_EQ(utf8_valid(text.data(), (uint32_t)text.size()), c.valid)
                    << testing::PrintToString(c.sequence) << " after " << before
                    << " bytes, before " << after;
            }
        }
    }
}

TEST(Utf8Cut, EndsOnACharacterBoundaryWithinTheBound) {
    const std::string text = u8"aé日😀b"; // 1 + 2 + 3 + 4 + 1 bytes
    // Indexed by the bound. The characters end at 1, 3, 6, 10 and 11 bytes, so a bound of 9 falls
    // inside the emoji and gives 6, and a bound of 12 gives the whole 11.
    const uint32_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
    for (uint32_t max = 0; max < sizeof expected / sizeof expected[0]; max++) {
        SCOPED_TRACE(max);
        uint32_t cut = utf8_cut(text.data(), (uint32_t)text.size(), max);
        EXPECT_EQ(cut, expected[max]);
        EXPECT_TRUE(utf8_valid(text.data(), cut));
    }
}

// CP932 as Windows' conversion makes it: ASCII one byte, every other BMP
// unit two (a character CP932 lacks becomes "?", one byte, here U+00E9 is
// taken as lacking), and each half of a surrogate pair "?".
uint32_t cp932_like(const uint16_t *text, uint32_t units, void *context) {
    int *calls = (int *)context;
    ++*calls;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < units; i++) {
        uint16_t u = text[i];
        bytes += (u < 0x80 || u == 0xE9 || (u >= 0xD800 && u <= 0xDFFF)) ? 1 : 2;
    }
    return bytes;
}

TEST(Utf16UnitsForClassic, KeepsWhatTheClassicCutKeepsAndTheCharacterItSplits) {
    // "aあ😀いé" : ANSI "a" + 2 + "??" + 2 + "?" = 8 bytes
    const uint16_t text[] = {'a', 0x3042, 0xD83D, 0xDE00, 0x3044, 0xE9};
    const uint32_t units = 6;
    struct Case {
        uint32_t classic_bytes;
        uint32_t kept;
    } cases[] = {
        {0, 0}, {1, 1}, // "a"
        {2, 2},         // the cut splits あ: kept whole
        {3, 2},         // "aあ"
        {4, 4},         // the first "?" of the emoji: the pair whole
        {5, 4}, {6, 5}, // い split: whole
        {7, 5}, {8, 6}, {9, 6}, {100, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.classic_bytes);
        int calls = 0;
        EXPECT_EQ(utf16_units_for_classic(text, units, c.classic_bytes, cp932_like, &calls),
                  c.kept);
        // Measuring after each of the six units could take 6 calls; the bound of 5 rules that out.
        EXPECT_LE(calls, 5) << "a few measures, not one per unit";
    }
}

TEST(Utf16UnitsWithinUtf8, FitsTheBoundWithoutSplittingAPair) {
    // a(1) é(2) 日(3) 😀(4) lone high surrogate(3, as U+FFFD) b(1)
    const uint16_t text[] = {'a', 0xE9, 0x65E5, 0xD83D, 0xDE00, 0xD800, 'b'};
    // Indexed by the bound. Characters end at 1, 3, 6, 10, 13 and 14 bytes, so 9 bytes hold 3
    // units and 10 hold 5. The value 4 is absent, since it would part the emoji's halves.
    const uint32_t expected_units[] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 5, 5, 5, 6, 7};
    for (uint32_t max = 0; max < sizeof expected_units / sizeof expected_units[0]; max++) {
        SCOPED_TRACE(max);
        EXPECT_EQ(utf16_units_within_utf8(text, 7, max), expected_units[max]);
    }
}

} // namespace
