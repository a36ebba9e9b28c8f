// Sealed frames: what a sealed receiver takes, and everything it must not.
#include "net/seal_frame.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/clip_packet.h"
#include "net/senders.h"
#include "seal_vectors.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The receiver's id, kept different from SENDER so that the frames built here are not dropped as
// the host's own.
const uint64_t OWN_ID = 0x0A0B0C0D0E0F1011ULL;
const uint64_t SENDER = 0x1122334455667788ULL;
const uint64_t NOW = 1767225600000ULL; // 2026-01-01 00:00 UTC
const unsigned char KEY[SEAL_KEY_SIZE] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                          12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                          23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Differs from KEY from the first byte on; the bytes not given are zero.
const unsigned char OTHER_KEY[SEAL_KEY_SIZE] = {9};
const std::string TEXT = u8"口座番号 1234-5678 😀"; // UTF-8 in both builds

Bytes hex(const char *text) {
    Bytes out;
    // Takes two digits at a time and ignores a single one left at the end.
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        unsigned value = 0;
        sscanf(text + i, "%2x", &value);
        out.push_back((unsigned char)value);
    }
    return out;
}

// Builds a frame that a receiver holding KEY at time NOW would take; each test changes only the
// argument it is about.
Bytes seal(const std::string &text, uint32_t sequence, uint64_t stamp = NOW,
           const unsigned char *key = KEY, uint64_t sender = SENDER) {
    // Starts at the largest datagram and is cut to the built size below, so that the vector's end
    // is the frame's end and tests can append to it or shorten it.
    Bytes out(FRAME_MAX_DATAGRAM);
    FrameHeader header = {};
    header.sender_id = sender;
    header.sequence = sequence;
    header.time_ms = stamp;
    uint32_t size = build_sealed_frame(out.data(), (uint32_t)out.size(), &header, key, text.data(),
                                       (uint32_t)text.size());
    // The ciphertext is as long as the text, so the frame grows by a fixed overhead only. A
    // refused build returns 0 and fails here.
    EXPECT_EQ(size, text.size() + FRAME_SEALED_OVERHEAD);
    out.resize(size);
    return out;
}

struct Result {
    SealedVerdict verdict;
    std::string text;
    Bytes buffer; // what the receive buffer holds afterwards
};

// Judges a copy of `datagram`, as a receive into a buffer of its own would.
Result judge(Bytes datagram, uint64_t now = NOW, const unsigned char *key = KEY) {
    SealedJudged judged;
    judge_sealed_datagram(datagram.data(), (uint32_t)datagram.size(), key, OWN_ID, now, &judged);
    // The buffer is copied after judging, so it shows what judging left in it and not what
    // arrived.
    Result r{judged.verdict, "", datagram};
    if (judged.verdict == SEALED_TAKEN) {
        // The text must end in a zero byte and hold none before it, so that code using it as a C
        // string sees all of it.
        EXPECT_EQ(strlen(judged.text), judged.length);
        r.text.assign(judged.text, judged.length);
    } else {
        // Any verdict but SEALED_TAKEN must hand out no text pointer.
        EXPECT_EQ(judged.text, nullptr);
    }
    return r;
}

// Searches by length and not as C strings, because frames hold zero bytes.
bool contains(const Bytes &hay, const std::string &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class SealedFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        // The table of sequences seen per sender outlives a test. Without this, a frame numbered 1
        // from SENDER would be old after a test that had used higher numbers.
        senders_reset();
    }
};

TEST_F(SealedFrame, CarriesTheTextAndNoByteOfItInTheClear) {
    Bytes frame = seal(TEXT, 1);
    // The first 6 bytes are the first two characters, at three bytes each; a piece is enough to
    // reveal text left unencrypted.
    EXPECT_FALSE(contains(frame, TEXT.substr(0, 6)));
    EXPECT_EQ(frame[FRAME_AT_KIND], FRAME_KIND_SEALED);
    Result r = judge(frame);
    EXPECT_EQ(r.verdict, SEALED_TAKEN);
    EXPECT_EQ(r.text, TEXT);
}

// Key, text, sequence and stamp are the same for both, so the nonce must differ by itself. Under
// GCM a nonce used twice with one key exposes the XOR of the two texts and helps to forge tags.
TEST_F(SealedFrame, EachFrameHasItsOwnNonce) {
    Bytes first = seal(TEXT, 1);
    Bytes second = seal(TEXT, 1);
    EXPECT_NE(Bytes(first.begin() + FRAME_AT_NONCE, first.begin() + FRAME_AT_CIPHERTEXT),
              Bytes(second.begin() + FRAME_AT_NONCE, second.begin() + FRAME_AT_CIPHERTEXT));
    EXPECT_NE(first, second);
}

// A frame sealed by another implementation (python3-cryptography, from the
// bytes of docs/protocol.md) is opened.
TEST_F(SealedFrame, OpensAFrameSealedElsewhere) {
    const GcmVector &v = GCM_VECTORS[4];
    // The authenticated data is the frame's header. Nonce, ciphertext and tag follow it in that
    // order, which is the layout on the wire.
    Bytes frame = hex(v.aad);
    for (const char *part : {v.nonce, v.cipher, v.tag}) {
        Bytes b = hex(part);
        frame.insert(frame.end(), b.begin(), b.end());
    }
    Bytes key = hex(v.key);
    Bytes plain = hex(v.plain);
    FrameHeader header;
    // The stamp inside the vector is fixed, so it is read back and used as the receiver's clock;
    // otherwise the frame would be stale.
    read_frame_header(frame.data(), &header);
    Result r = judge(frame, header.time_ms, key.data());
    ASSERT_EQ(r.verdict, SEALED_TAKEN);
    EXPECT_EQ(r.text, std::string(plain.begin(), plain.end()));
}

// What a host without the key can send, and what it does to the buffer.
TEST_F(SealedFrame, RefusesWhatAHostWithoutTheKeyCanSend) {
    Bytes frame = seal(TEXT, 7);
    uint32_t n = (uint32_t)TEXT.size();
    struct Case {
        const char *what;
        Bytes datagram;
        SealedVerdict verdict;
    };
    // Changes a fresh copy each time, so the flips do not add up and every case is one bit pattern
    // away from the valid frame.
    auto flipped = [&](size_t at, unsigned char bit) {
        Bytes b = frame;
        b[at] ^= bit;
        return b;
    };
    Bytes plain_frame(FRAME_MAX_DATAGRAM);
    FrameHeader header = {};
    header.sender_id = SENDER;
    header.version = FRAME_VERSION;
    // Higher than the real frame's 7: had this frame reached the sender table, the last check of
    // the test would find the real one old.
    header.sequence = 100;
    header.time_ms = NOW;
    char passphrase[32] = "Tavlon";
    plain_frame.resize(build_plain_frame(plain_frame.data(), (uint32_t)plain_frame.size(), &header,
                                         passphrase, TEXT.data(), n));
    // The older layout by hand: passphrase from 0, length at 32, text from 40. One byte is enough
    // for the length, as TEXT is 27 bytes. The spare byte at the end stays zero.
    Bytes classic(CLIP_PACKET_OVERHEAD + n + 1, 0);
    memcpy(classic.data(), passphrase, 6);
    classic[32] = (unsigned char)n;
    memcpy(classic.data() + 40, TEXT.data(), n);
    Bytes random(200);
    for (size_t i = 0; i < random.size(); i++) {
        // A fixed pattern, so a failure can be repeated. It starts 17, 148, 23, which is no
        // frame's beginning, and is therefore judged as a classic datagram.
        random[i] = (unsigned char)(i * 131 + 17);
    }
    Bytes shortened(frame.begin(), frame.end() - 1);
    // The header is covered by the tag although it travels unencrypted, so a flip in the sender,
    // sequence, time or a reserved byte fails just as one in the ciphertext does. The tag starts n
    // bytes after FRAME_AT_CIPHERTEXT, and + 15 is its last byte. A wrong length is refused before
    // any of this, as malformed.
    const Case cases[] = {
        {"classic datagram with the right passphrase", classic, SEALED_CLASSIC},
        {"plain frame with the right passphrase", plain_frame, SEALED_PLAIN},
        {"random bytes", random, SEALED_CLASSIC},
        {"another passphrase's key", seal(TEXT, 8, NOW, OTHER_KEY), SEALED_FORGED},
        {"bit flipped in the kind", flipped(FRAME_AT_KIND, 0x03), SEALED_MALFORMED},
        {"bit flipped in the sender id", flipped(FRAME_AT_SENDER, 0x01), SEALED_FORGED},
        {"bit flipped in the sequence", flipped(FRAME_AT_SEQUENCE + 3, 0x80), SEALED_FORGED},
        {"bit flipped in the time stamp", flipped(FRAME_AT_TIME, 0x04), SEALED_FORGED},
        {"bit flipped in a reserved byte", flipped(6, 0x01), SEALED_FORGED},
        {"bit flipped in the nonce", flipped(FRAME_AT_NONCE + 5, 0x10), SEALED_FORGED},
        {"bit flipped in the ciphertext", flipped(FRAME_AT_CIPHERTEXT + n / 2, 0x01),
         SEALED_FORGED},
        {"bit flipped in the tag", flipped(FRAME_AT_CIPHERTEXT + n + 15, 0x80), SEALED_FORGED},
        {"one byte short", shortened, SEALED_MALFORMED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = judge(c.datagram);
        EXPECT_EQ(r.verdict, c.verdict);
        // Decrypting can produce the text before the tag is found wrong; with only the tag flipped
        // it would be the whole true text. Other verdicts are not checked, as the classic and
        // plain datagrams carry the text openly from the start.
        if (c.verdict == SEALED_FORGED) {
            EXPECT_FALSE(contains(r.buffer, TEXT.substr(0, 6))) << "unverified text left behind";
        }
    }
    // None of them moved the sender table: the real frame is still new.
    EXPECT_EQ(judge(frame).verdict, SEALED_TAKEN);
}

// The sender's id and sequence are taken only from verified frames: a
// forged frame with the real sender's id and the highest sequence does not
// silence the real sender.
TEST_F(SealedFrame, AForgeryDoesNotMoveTheSenderTable) {
    EXPECT_EQ(judge(seal(TEXT, 0xFFFFFFFF, NOW, OTHER_KEY)).verdict, SEALED_FORGED);
    // This one has the right key but is 400 s ahead, past the 300 s limit. Being verified is not
    // enough: a stale frame must not record its sequence either.
    EXPECT_EQ(judge(seal(TEXT, 0xFFFFFFFF, NOW + 400000)).verdict, SEALED_STALE);
    // Sequence 2 could not be taken if either frame above had stored 0xFFFFFFFF.
    EXPECT_EQ(judge(seal(TEXT, 2)).verdict, SEALED_TAKEN);
}

TEST_F(SealedFrame, TakesEachCopyOnceAndNeverAnOlderOne) {
    Bytes first = seal(u8"一", 1);
    Bytes second = seal(u8"二", 2);
    // The second frame arrives first, so the first is refused for its lower sequence although it
    // was never seen.
    EXPECT_EQ(judge(second).verdict, SEALED_TAKEN);
    EXPECT_EQ(judge(second).verdict, SEALED_OLD) << "the same frame again";
    EXPECT_EQ(judge(first).verdict, SEALED_OLD) << "an older copy arriving late";
    EXPECT_EQ(judge(seal(u8"三", 3)).verdict, SEALED_TAKEN);
    // The sender restarted: a new id counts from 1 again.
    EXPECT_EQ(judge(seal(u8"四", 1, NOW, KEY, SENDER + 1)).verdict, SEALED_TAKEN);
}

// The limit holds in both directions and includes its end: 300000 ms off is taken, 300001 is not.
TEST_F(SealedFrame, TakesOnlyTimeStampsWithinFiveMinutes) {
    struct Case {
        int64_t off_ms; // the sender's clock minus the receiver's
        SealedVerdict verdict;
    };
    const Case cases[] = {
        {0, SEALED_TAKEN},
        {300000, SEALED_TAKEN},
        {-300000, SEALED_TAKEN},
        {300001, SEALED_STALE},
        {-300001, SEALED_STALE},
        {-86400000LL, SEALED_STALE},
        {(int64_t)1 << 40, SEALED_STALE},
    };
    // Rises with each frame, so that no case can be refused as old in place of the verdict it is
    // about.
    uint32_t sequence = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off_ms);
        // A negative offset becomes a huge unsigned number, and the sum wraps round to the
        // intended earlier time.
        EXPECT_EQ(judge(seal(TEXT, sequence++, NOW + c.off_ms)).verdict, c.verdict);
    }
    // A stamp at 0 and a receiver whose clock says 1970 are judged without wrap-around.
    EXPECT_EQ(judge(seal(TEXT, sequence++, 0), 300000).verdict, SEALED_TAKEN);
    // Read as a signed number, this difference would be -1, one millisecond off, and the frame
    // would pass as fresh.
    EXPECT_EQ(judge(seal(TEXT, sequence++, UINT64_MAX), 0).verdict, SEALED_STALE);
}

TEST_F(SealedFrame, RefusesAVerifiedTextThatIsNotUtf8) {
    // An overlong form of "/", a zero byte inside the text, and a surrogate half (U+D800). The
    // zero byte is valid UTF-8 by itself, but would cut the text to "a" for a reader of C strings.
    const char *texts[] = {"\xC0\xAF", "a\0b", "\xED\xA0\x80"};
    // Given apart from the texts because strlen would stop at the zero byte in the second.
    const uint32_t sizes[] = {2, 3, 3};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(judge(seal(std::string(texts[i], sizes[i]), (uint32_t)i + 1)).verdict,
                  SEALED_BAD_TEXT);
    }
}

TEST_F(SealedFrame, WaitsForTheKey) {
    Bytes frame = seal(TEXT, 1);
    // A null key means it is not ready yet. The frame must leave no mark in the sender table, or
    // the same frame would be old once the key is there.
    EXPECT_EQ(judge(frame, NOW, nullptr).verdict, SEALED_NO_KEY);
    EXPECT_EQ(judge(frame).verdict, SEALED_TAKEN);
}

TEST_F(SealedFrame, BuildsNothingThatWouldNotFit) {
    std::string text(100, 'x');
    // Larger than any datagram, so the refusal at the end comes from the limit on the text and not
    // from a lack of room.
    Bytes out(FRAME_MAX_DATAGRAM + 100);
    FrameHeader header = {};
    // One byte less than 100 bytes of text need: the result is 0, not a shortened frame.
    EXPECT_EQ(build_sealed_frame(out.data(), 100 + FRAME_SEALED_OVERHEAD - 1, &header, KEY,
                                 text.data(), 100),
              0u);
    std::string largest(SEAL_TEXT_MAX, 'x');
    // The longest text fills the datagram exactly: SEAL_TEXT_MAX + FRAME_SEALED_OVERHEAD is
    // FRAME_MAX_DATAGRAM.
    EXPECT_EQ(build_sealed_frame(out.data(), (uint32_t)out.size(), &header, KEY, largest.data(),
                                 SEAL_TEXT_MAX),
              (uint32_t)FRAME_MAX_DATAGRAM);
    largest.push_back('x');
    EXPECT_EQ(build_sealed_frame(out.data(), (uint32_t)out.size(), &header, KEY, largest.data(),
                                 SEAL_TEXT_MAX + 1),
              0u);
}

TEST(SealedOutcome, CountsWhatTheStatusWindowShows) {
    struct Case {
        SealedVerdict verdict;
        FrameVerdict frame;
        // Where this is 0 the outcome beside it is only a filler and is not compared.
        int counted;
        HeardOutcome outcome;
    };
    // SEALED_MALFORMED alone does not settle the outcome; the frame verdict does. The host's own
    // frame is not counted, an unknown kind counts as another frame, and a length past the end as
    // invalid.
    const Case cases[] = {
        {SEALED_TAKEN, FRAME_SEALED, 1, HEARD_TAKEN},
        {SEALED_CLASSIC, FRAME_NONE, 1, HEARD_OTHER_FRAME},
        {SEALED_PLAIN, FRAME_NOT_FOR_US, 1, HEARD_OTHER_FRAME},
        {SEALED_MALFORMED, FRAME_OWN, 0, HEARD_TAKEN},
        {SEALED_MALFORMED, FRAME_BAD_KIND, 1, HEARD_OTHER_FRAME},
        {SEALED_MALFORMED, FRAME_LENGTH_BEYOND, 1, HEARD_INVALID},
        {SEALED_FORGED, FRAME_SEALED, 1, HEARD_OTHER_PASSPHRASE},
        {SEALED_OLD, FRAME_SEALED, 1, HEARD_REPEAT},
        {SEALED_STALE, FRAME_SEALED, 1, HEARD_INVALID},
        {SEALED_BAD_TEXT, FRAME_SEALED, 1, HEARD_INVALID},
        {SEALED_NO_KEY, FRAME_SEALED, 0, HEARD_TAKEN},
        {SEALED_FAILED, FRAME_SEALED, 0, HEARD_TAKEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(sealed_verdict_message(c.verdict));
        SealedJudged judged = {};
        judged.verdict = c.verdict;
        judged.frame = c.frame;
        // A value that no case expects as an outcome, so a write to it shows up when the verdict
        // is not counted.
        HeardOutcome outcome = HEARD_OUTCOME_COUNT;
        EXPECT_EQ(sealed_outcome(&judged, &outcome), c.counted);
        if (c.counted) {
            EXPECT_EQ(outcome, c.outcome);
        } else {
            EXPECT_EQ(outcome, HEARD_OUTCOME_COUNT) << "set although not counted";
        }
    }
}

} // namespace
