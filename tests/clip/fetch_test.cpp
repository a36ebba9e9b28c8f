// Offers among classic datagrams and frames on a receiver: the offer takes
// its classic datagram's place and keeps its text as the pull's fallback;
// a lost offer is asked for by tag; offers not fetched leave the classic
// text to be written; any newer text drops the pull.
#include "clip/fetch.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "clip/pairing.h"
#include "content/pull.h"

namespace {

const uint32_t A = 0x0A000001, B = 0x0A000002;
const uint64_t SENDER = 0x1234;
const char FIELD[32] = "Tavlon";
const uint32_t ALL = 1u << 1 | 1u << 2 | 1u << 3;

FetchGroup group(int32_t limit_kb = 16384, uint32_t kinds = ALL) {
    FetchGroup g;
    g.passphrase = FIELD;
    g.key = nullptr;
    g.limit_kb = limit_kb;
    g.kinds = kinds;
    g.port = 12345;
    g.wall_ms = 1767225600000ULL;
    return g;
}

// The header of an offer of copy `sequence` (kept for the call it is passed to).
const FrameHeader *header(uint32_t sequence) {
    static FrameHeader h;
    h = {FRAME_VERSION, FRAME_KIND_OFFER, SENDER, sequence, 0, 0};
    return &h;
}

Offer offer_of(uint32_t text_bytes, uint32_t image_bytes = 0) {
    Offer o = {};
    o.port = 23456;
    o.part[o.part_count].kind = 1;
    o.part[o.part_count++].size = text_bytes;
    if (image_bytes) {
        o.part[o.part_count].kind = 3;
        o.part[o.part_count++].size = image_bytes;
    }
    return o;
}

class Fetching : public ::testing::Test {
  protected:
    void SetUp() override {
        pairing_reset();
        pull_reset();
    }
    void TearDown() override {
        pull_reset();
    }
};

TEST_F(Fetching, OfferTakesItsClassicDatagramsPlaceAndKeepsItsText) {
    FetchGroup g = group();
    ASSERT_EQ(fetch_classic(A, 7, "cut classic text", 0), PAIRING_WAIT);
    FetchSkip skip;
    Offer o = offer_of(100000, 50000);
    ASSERT_EQ(fetch_offer(A, header(7), &o, &g, 10, &skip), FETCH_PULL);
    EXPECT_EQ(pull_state(), PULL_RUNNING);
    EXPECT_EQ(pull_address(), A);
    EXPECT_EQ(pull_port(), 23456);   // the offer's port
    EXPECT_EQ(pairing_pending(), 0); // the classic datagram waits no more
    const char *text;
    uint32_t source;
    EXPECT_EQ(fetch_tick(&g, 500, &text, &source), FETCH_NONE);
    // The sender is gone: the classic text is written instead.
    EXPECT_EQ(pull_unreachable(), PULL_FAILED);
    const char *fallback = pull_take_fallback();
    ASSERT_NE(fallback, nullptr);
    EXPECT_STREQ(fallback, "cut classic text");
    // An older copy's offer from there is dropped by the pairing's order.
    EXPECT_EQ(fetch_offer(A, header(6), &o, &g, 40, &skip), FETCH_NONE);
    EXPECT_EQ(skip, FETCH_PAIRED_BEFORE);
}

TEST_F(Fetching, ClassicDatagramAfterItsOfferBecomesTheFallback) {
    FetchGroup g = group();
    FetchSkip skip;
    Offer o = offer_of(5000);
    ASSERT_EQ(fetch_offer(B, header(9), &o, &g, 0, &skip), FETCH_PULL);
    EXPECT_EQ(fetch_classic(B, 9, "late classic", 5), PAIRING_DROP);
    EXPECT_EQ(pull_state(), PULL_RUNNING); // not a newer copy: the pull goes on
    pull_connected(5);
    EXPECT_EQ(pull_check(5 + PULL_STALL_MS), PULL_FAILED);
    const char *fallback = pull_take_fallback();
    ASSERT_NE(fallback, nullptr);
    EXPECT_STREQ(fallback, "late classic");
}

TEST_F(Fetching, ANewerTextDropsThePull) {
    FetchGroup g = group();
    FetchSkip skip;
    Offer o = offer_of(5000);
    struct Row {
        const char *what;
        void (*newer)();
    } rows[] = {
        {"untagged classic", [] { EXPECT_EQ(fetch_classic(B, 0, "x", 50), PAIRING_WRITE); }},
        {"tagged classic", [] { EXPECT_EQ(fetch_classic(B, 3, "x", 50), PAIRING_WAIT); }},
        {"frame", [] { EXPECT_EQ(fetch_frame(B, 4, 50), 1); }},
    };
    for (const Row &row : rows) {
        pairing_reset();
        ASSERT_EQ(fetch_offer(A, header(2), &o, &g, 0, &skip), FETCH_PULL) << row.what;
        row.newer();
        EXPECT_EQ(pull_state(), PULL_IDLE) << row.what;
        EXPECT_EQ(pull_take_fallback(), nullptr) << row.what;
    }
}

TEST_F(Fetching, OffersNotFetchedLeaveTheClassicTextToBeWritten) {
    struct Row {
        const char *what;
        FetchGroup g;
        Offer o;
        FetchSkip skip;
    } rows[] = {
        {"offers off", group(0), offer_of(5000), FETCH_OFFERS_OFF},
        {"beyond the limit", group(100), offer_of(100 * 1024 + 1), FETCH_BEYOND_LIMIT},
        {"image only, text taken", group(16384, 1u << 1), offer_of(0, 0), FETCH_TAKEN},
    };
    rows[2].o.part[0].kind = 3; // an image alone
    rows[2].skip = FETCH_NOTHING_TAKEN;
    for (Row &row : rows) {
        pairing_reset();
        ASSERT_EQ(fetch_classic(A, 11, "classic", 0), PAIRING_WAIT);
        FetchSkip skip;
        EXPECT_EQ(fetch_offer(A, header(11), &row.o, &row.g, 10, &skip), FETCH_NONE) << row.what;
        EXPECT_EQ(skip, row.skip) << row.what;
        EXPECT_EQ(pull_state(), PULL_IDLE);
        const char *text;
        uint32_t source;
        FetchGroup plain_text = group(0);
        ASSERT_EQ(fetch_tick(&plain_text, PAIRING_WAIT_MS + 100, &text, &source), FETCH_WRITE_TEXT)
            << row.what;
        EXPECT_STREQ(text, "classic");
        EXPECT_EQ(source, A);
    }
}

TEST_F(Fetching, AShortClassicWhoseFrameNeverCameIsWrittenAtOnce) {
    FetchGroup g = group();
    std::string shorter(FETCH_ASK_MIN_BYTES - 1, 'x');
    ASSERT_EQ(fetch_classic(A, 20, shorter.c_str(), 0), PAIRING_WAIT);
    const char *text;
    uint32_t source;
    ASSERT_EQ(fetch_tick(&g, PAIRING_WAIT_MS, &text, &source), FETCH_WRITE_TEXT);
    EXPECT_EQ(std::string(text), shorter);
    EXPECT_EQ(pull_state(), PULL_IDLE);
}

TEST_F(Fetching, ClassicWhoseOfferNeverCameIsAskedForByTag) {
    FetchGroup g = group();
    std::string classic(FETCH_ASK_MIN_BYTES, 'c');
    ASSERT_EQ(fetch_classic(A, 21, classic.c_str(), 0), PAIRING_WAIT);
    const char *text;
    uint32_t source;
    EXPECT_EQ(fetch_tick(&g, PAIRING_WAIT_MS - 1, &text, &source), FETCH_NONE);
    ASSERT_EQ(fetch_tick(&g, PAIRING_WAIT_MS, &text, &source), FETCH_PULL);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(pull_address(), A);
    EXPECT_EQ(pull_port(), 12345);   // the group's port
    EXPECT_EQ(pull_sender_id(), 0u); // asked by tag
    uint32_t n;
    const unsigned char *request = pull_request(&n);
    ASSERT_EQ(n, 64u);
    EXPECT_EQ(request[6], 21); // the tag, little-endian
    EXPECT_EQ(request[7], 0);
    // Refused (its copy was a frame, lost): the classic text is written.
    EXPECT_EQ(pull_unreachable(), PULL_FAILED);
    const char *fallback = pull_take_fallback();
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(std::string(fallback), classic);
}

TEST(FetchWords, NameTheKindAndSizeOfACopy) {
    struct Row {
        uint32_t text, html, image; // bytes; ~0u: absent
        const char *words;
        bool text_elsewhere = false; // a pulled text gone to the platform's own form
    } rows[] = {
        {1048576, ~0u, ~0u, "テキスト 1024 KB"},
        {1, ~0u, ~0u, "テキスト 1 KB"},
        {2000, 12 * 1024, ~0u, "HTML 12 KB"},
        {10, 20, 3000000, "画像 1920x1080"},
        {2049, ~0u, ~0u, "テキスト 3 KB", true},
        {2049, 5000, ~0u, "HTML 5 KB", true},
    };
    for (const Row &row : rows) {
        ContentBundle b = {};
        const uint32_t sizes[] = {0, row.text, row.html, row.image};
        for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; kind++) {
            if (sizes[kind] != ~0u && !(kind == CONTENT_TEXT && row.text_elsewhere)) {
                std::string data(sizes[kind], 'a');
                bundle_set(&b, kind, data.data(), sizes[kind]);
            }
        }
        char words[FETCH_WORDS_SIZE];
        fetch_kind_words(&b, row.text, 1920, 1080, words);
        EXPECT_STREQ(words, row.words);
        bundle_free(&b);
    }
}

} // namespace
