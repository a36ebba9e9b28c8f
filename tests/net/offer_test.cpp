// Offers as a receiver judges them: plain ones through judge_datagram,
// sealed ones through judge_sealed_datagram, each taken once per copy and
// every malformed manifest refused.
#include "net/offer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "net/le.h"
#include "net/seal_frame.h"
#include "net/senders.h"
#include "net/status.h"
#include "net/verdict.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The receiver's own id. It differs from SENDER, so the sample frames are judged as another
// machine's unless a test writes OWN_ID into them.
const uint64_t OWN_ID = 0x0A0B0C0D0E0F1011ULL;
const uint64_t SENDER = 0x1122334455667788ULL;
const uint64_t NOW = 1767225600000ULL;
const unsigned char KEY[SEAL_KEY_SIZE] = {7, 7, 7, 1, 2, 3};
const unsigned char OTHER_KEY[SEAL_KEY_SIZE] = {9};
const uint32_t CLASSIC_S = 8000 + 44;

// Wrapping the array in a struct lets field() return it by value. The `.bytes` of such a temporary
// lives only until the end of the full expression, so it suits a call argument but must not be
// stored.
struct Field {
    char bytes[32];
};

// The zero fill and the limit of 31 copied bytes leave byte 31 zero, so a longer passphrase is cut
// but still terminated.
Field field(const char *passphrase) {
    Field f;
    memset(f.bytes, 0, sizeof f.bytes);
    strncpy(f.bytes, passphrase, 31);
    return f;
}

// A well-formed offer for the tests to spoil or send as it is. The parts stand in ascending order
// of kind, which the receiver demands, and the image size is 1920 * 1080 * 3 = 6220800.
Offer sample_offer() {
    Offer o = {};
    o.port = 12345;
    o.width = 1920;
    o.height = 1080;
    o.part_count = 2;
    o.part[0].kind = OFFER_KIND_TEXT;
    o.part[0].size = 1048576;
    memset(o.part[0].sha256, 0xA1, SEAL_HASH_SIZE);
    o.part[1].kind = OFFER_KIND_IMAGE;
    o.part[1].size = 6220800;
    memset(o.part[1].sha256, 0xB2, SEAL_HASH_SIZE);
    return o;
}

// Builds into a buffer of the largest datagram size, then shrinks it to the length the builder
// returned, so size() is what would go on the wire.
Bytes plain_offer(uint32_t sequence, const Offer &offer, const char *passphrase = "Tavlon") {
    Bytes out(FRAME_MAX_DATAGRAM);
    FrameHeader h = {FRAME_VERSION, 0, SENDER, sequence, NOW, 0};
    uint32_t n =
        build_plain_offer(out.data(), (uint32_t)out.size(), &h, field(passphrase).bytes, &offer);
    out.resize(n);
    return out;
}

// The stamp defaults to NOW, as does the clock in judge_sealed, so a sealed offer has age zero
// unless a test moves one of them.
Bytes sealed_offer(uint32_t sequence, const Offer &offer, uint64_t stamp = NOW) {
    Bytes out(FRAME_MAX_DATAGRAM);
    FrameHeader h = {FRAME_VERSION, 0, SENDER, sequence, stamp, 0};
    uint32_t n = build_sealed_offer(out.data(), (uint32_t)out.size(), &h, KEY, &offer);
    out.resize(n);
    return out;
}

// Copies the datagram into a roomier buffer, because judge_datagram takes both the length received
// and the capacity. That buffer ends with this call, so a pointer into it must not be followed
// from the result.
Judged judge(Bytes datagram) {
    Bytes buf(FRAME_MAX_DATAGRAM + 1);
    memcpy(buf.data(), datagram.data(), datagram.size());
    Judged j;
    judge_datagram(buf.data(), (uint32_t)datagram.size(), (uint32_t)buf.size(), CLASSIC_S,
                   field("Tavlon").bytes, OWN_ID, &j);
    return j;
}

// Takes the datagram by value, so each call judges its own copy and a test can offer the same
// bytes again under another key or time.
SealedJudged judge_sealed(Bytes datagram, const unsigned char *key = KEY, uint64_t now = NOW) {
    SealedJudged j;
    judge_sealed_datagram(datagram.data(), (uint32_t)datagram.size(), key, OWN_ID, now, &j);
    return j;
}

class Offers : public ::testing::Test {
  protected:
    // The sequences already taken are kept between judge calls. Without this reset, an offer
    // numbered 1 could be old because an earlier test had sent 9 from the same sender.
    void SetUp() override {
        senders_reset();
    }
};

TEST_F(Offers, PlainOfferIsSmallAndTakenWithItsManifest) {
    Offer sent = sample_offer();
    Bytes d = plain_offer(5, sent);
    // An offer stays far below one unfragmented datagram.
    EXPECT_EQ(d.size(), 72u + 12u + 2u * 40u);
    // The size is 72 header bytes, 12 fixed manifest bytes and two parts of 40, so 164 in all.
    EXPECT_LE(d.size(), (size_t)OFFER_FRAME_PAYLOAD_MAX);
    Judged j = judge(d);
    ASSERT_EQ(j.kind, DATAGRAM_FRAME);
    ASSERT_EQ(j.frame, FRAME_OFFER);
    EXPECT_EQ(j.text, nullptr); // nothing to write as a text
    EXPECT_EQ(j.header.sender_id, SENDER);
    EXPECT_EQ(j.header.sequence, 5u);
    EXPECT_EQ(j.offer.port, 12345);
    EXPECT_EQ(j.offer.width, 1920u);
    EXPECT_EQ(j.offer.height, 1080u);
    ASSERT_EQ(j.offer.part_count, 2u);
    EXPECT_EQ(0, memcmp(&j.offer.part[1], &sent.part[1], sizeof sent.part[1]));
    const OfferPart *image = offer_part(&j.offer, OFFER_KIND_IMAGE);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size, 6220800u);
    EXPECT_EQ(offer_part(&j.offer, OFFER_KIND_HTML), nullptr);
}

// Sequence 9 is taken once. After it both 9 and 8 are old, and only 10, a higher number, is taken
// as a new copy.
TEST_F(Offers, RepeatsAndAFrameOfTheSameCopyAreTakenOnce) {
    Bytes d = plain_offer(9, sample_offer());
    EXPECT_EQ(judge(d).frame, FRAME_OFFER);
    EXPECT_EQ(judge(d).frame, FRAME_OLD);
    EXPECT_EQ(judge(plain_offer(8, sample_offer())).frame, FRAME_OLD); // older copy
    EXPECT_EQ(judge(plain_offer(10, sample_offer())).frame, FRAME_OFFER);
}

TEST_F(Offers, OfAnotherGroupOrOwnAreNotTaken) {
    EXPECT_EQ(judge(plain_offer(1, sample_offer(), "Other")).frame, FRAME_NOT_FOR_US);
    Bytes own = plain_offer(1, sample_offer());
    // The id is written over the finished datagram while the passphrase stays right, so the sender
    // id alone decides the outcome.
    le_put64(own.data() + FRAME_AT_SENDER, OWN_ID);
    EXPECT_EQ(judge(own).frame, FRAME_OWN);
}

// Each row spoils one field of a well-formed offer's manifest (bytes from
// 72 on) or its length.
TEST_F(Offers, MalformedManifestsAreRefused) {
    // The rows rely on this layout: port at bytes 72 and 73, part count at 74, first part's kind
    // at 84, second part's kind at 84 + 40 = 124.
    struct Row {
        const char *what;
        void (*spoil)(Bytes &);
    } rows[] = {
        {"no part", [](Bytes &d) { d[72 + 2] = 0; }},
        {"four parts", [](Bytes &d) { d[72 + 2] = 4; }},
        {"port 0", [](Bytes &d) { d[72] = d[73] = 0; }},
        {"kind 0", [](Bytes &d) { d[72 + 12] = 0; }},
        {"kind 4", [](Bytes &d) { d[72 + 12 + 40] = 4; }},
        {"kinds not ascending", [](Bytes &d) { d[72 + 12] = 3; }},
        {"kind twice", [](Bytes &d) { d[72 + 12 + 40] = 1; }},
        {"a byte short",
         [](Bytes &d) {
             d.pop_back();
             // The length field is lowered with the datagram, from 92 to 91, so the header still
             // agrees with the size and the manifest itself is what falls short.
             le_put32(d.data() + FRAME_AT_LENGTH, (uint32_t)d.size() - 72);
         }},
    };
    for (const Row &row : rows) {
        // Every row sends sequence 3, so the reset keeps one row from affecting the next. None
        // follows the last row, which lets the check after the loop show that a refusal uses up no
        // sequence.
        senders_reset();
        Bytes d = plain_offer(3, sample_offer());
        row.spoil(d);
        EXPECT_EQ(judge(d).frame, FRAME_BAD_OFFER) << row.what;
    }
    // A refused offer leaves the sender table alone: the good one is taken.
    EXPECT_EQ(judge(plain_offer(3, sample_offer())).frame, FRAME_OFFER);
}

TEST_F(Offers, SealedOfferIsTakenOnlyWithTheKeyInTimeAndOnce) {
    Offer sent = sample_offer();
    Bytes d = sealed_offer(4, sent);
    EXPECT_EQ(d.size(), 68u + 12u + 80u);
    // Nothing of the manifest is readable: its hashes do not appear.
    Bytes hash(sent.part[0].sha256, sent.part[0].sha256 + 8);
    EXPECT_EQ(std::search(d.begin(), d.end(), hash.begin(), hash.end()), d.end());
    // The three refusals come first, on the same bytes that are then accepted, which shows that a
    // wrong key, no key or a stale stamp does not use up sequence 4.
    EXPECT_EQ(judge_sealed(d, OTHER_KEY).verdict, SEALED_FORGED);
    EXPECT_EQ(judge_sealed(d, nullptr).verdict, SEALED_NO_KEY);
    EXPECT_EQ(judge_sealed(d, KEY, NOW + 300001).verdict, SEALED_STALE);
    SealedJudged j = judge_sealed(d);
    ASSERT_EQ(j.verdict, SEALED_OFFER);
    EXPECT_EQ(j.offer.part[0].size, sent.part[0].size);
    EXPECT_EQ(0, memcmp(j.offer.part[1].sha256, sent.part[1].sha256, SEAL_HASH_SIZE));
    EXPECT_EQ(judge_sealed(sealed_offer(4, sent)).verdict, SEALED_OLD);
    Bytes altered = sealed_offer(5, sent);
    // Flipping the lowest bit turns 5 into 4, a sequence already taken. The verdict is still
    // forged rather than old, so authentication is judged before the sequence.
    altered[FRAME_AT_SEQUENCE] ^= 1; // the header is authenticated
    EXPECT_EQ(judge_sealed(altered).verdict, SEALED_FORGED);
}

TEST_F(Offers, PlainOfferInSealedModeAndSealedOfferInPlainModeAreNotTaken) {
    EXPECT_EQ(judge_sealed(plain_offer(1, sample_offer())).verdict, SEALED_PLAIN);
    Judged j = judge(sealed_offer(1, sample_offer()));
    EXPECT_EQ(j.frame, FRAME_SEALED_OFFER);
    HeardOutcome outcome;
    // Must hold before `outcome` is read, since it has no value until judged_outcome fills it in.
    ASSERT_TRUE(judged_outcome(&j, &outcome));
    EXPECT_EQ(outcome, HEARD_SEALED);
}

TEST(OfferCopies, AtLeastFiveAsManyAsFramesWhenMore) {
    // Paired by index with `copies`. The result is the setting held between 5 and 16: -1 gives 5,
    // 8 stays 8 and 100 gives 16.
    const int32_t settings[] = {-1, 0, 1, 3, 5, 8, 16, 100};
    const uint32_t copies[] = {5, 5, 5, 5, 5, 8, 16, 16};
    for (size_t i = 0; i < sizeof settings / sizeof settings[0]; i++) {
        EXPECT_EQ(offer_copies(settings[i]), copies[i]) << settings[i];
    }
}

} // namespace
