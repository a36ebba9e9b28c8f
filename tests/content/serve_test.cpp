// The sender's connection table and the receiver's pull, joined in memory
// as the platform files join them over TCP: what is served whole, what is
// refused, and the bounds on connections in number, time and bytes.
#include "content/serve.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "content/pull.h"
#include "content/request.h"
#include "content/stream.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const uint64_t SENDER = 0x5566778899AABBCCULL;
const uint64_t WALL = 1767225600000ULL;
const unsigned char KEY[SEAL_KEY_SIZE] = {8, 6, 7, 5, 3, 0, 9};
const unsigned char OTHER_KEY[SEAL_KEY_SIZE] = {1};
const uint32_t TEXT_AND_IMAGE = 1u << CONTENT_TEXT | 1u << CONTENT_IMAGE;

struct Field {
    char bytes[32];
};

Field field(const char *passphrase) {
    Field f;
    memset(f.bytes, 0, sizeof f.bytes);
    strncpy(f.bytes, passphrase, 31);
    return f;
}

const Field GROUP = field("Tavlon");

// Printable ASCII, so that a text part is valid UTF-8 (an image part need
// not be, and is not checked so).
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (unsigned char)(' ' + ((i * 40503u + seed) >> 7) % 95);
    }
    return b;
}

// Serves copy `sequence` (tag = its low 16 bits) of a text and an image.
Offer serve_copy(uint32_t sequence, const Bytes &text, const Bytes &image, uint32_t now) {
    ContentBundle b = {};
    bundle_set(&b, CONTENT_TEXT, text.data(), (uint32_t)text.size());
    bundle_set(&b, CONTENT_IMAGE, image.data(), (uint32_t)image.size());
    Offer manifest;
    EXPECT_EQ(0, serve_manifest(&b, 12345, 1920, 1080, &manifest));
    serve_set_copy(&b, SENDER, sequence, (uint16_t)sequence, &manifest, now);
    EXPECT_EQ(bundle_total(&b), 0u); // moved in
    return manifest;
}

PullAsk ask_for(uint32_t sequence, const unsigned char *key = nullptr, uint16_t tag = 0) {
    PullAsk a = {};
    a.address = 0x0A00000A;
    a.port = 12345;
    a.sender_id = tag != 0 ? 0 : SENDER;
    a.sequence = tag != 0 ? 0 : sequence;
    a.tag = tag;
    a.kinds = TEXT_AND_IMAGE;
    a.limit = 16u << 20;
    a.key = key;
    return a;
}

// One connection carried through: the pull's request into a new slot, the
// answer back in sends of at most `send_max` bytes. The server side judges
// with `server_key` (sealed mode) or the group's passphrase.
PullResult carry(const unsigned char *server_key, uint32_t now, size_t send_max = 100000,
                 const Field &server_group = GROUP) {
    int evict;
    int slot = serve_accept(now, &evict);
    EXPECT_GE(slot, 0);
    pull_connected(now);
    uint32_t n;
    const unsigned char *request = pull_request(&n);
    ServeStep step = serve_received(slot, request, n, server_group.bytes, server_key, WALL, now);
    while (step == SERVE_SEND) {
        uint32_t size;
        const unsigned char *out = serve_output(slot, &size);
        uint32_t sent = size < send_max ? size : (uint32_t)send_max;
        PullResult r = pull_received(out, sent, now);
        if (r == PULL_FAILED) {
            serve_closed(slot);
            return r;
        }
        step = serve_sent(slot, sent, now);
    }
    return pull_closed();
}

class Serving : public ::testing::Test {
  protected:
    void SetUp() override {
        serve_reset();
        pull_reset();
    }
    void TearDown() override {
        serve_reset();
        pull_reset();
    }
};

TEST_F(Serving, NewestCopyIsServedWholePlainAndSealed) {
    Bytes text = pattern(1000000, 1), image = pattern(300000, 2);
    serve_copy(3, text, image, 0);
    const unsigned char *keys[] = {nullptr, KEY};
    for (const unsigned char *key : keys) {
        for (size_t send_max : {size_t(1400), size_t(1) << 20}) {
            PullAsk a = ask_for(3, key);
            ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
            ASSERT_EQ(carry(key, 1000, send_max), PULL_DONE) << pull_reason();
            ContentBundle got = {};
            uint32_t w, h;
            pull_take(&got, &w, &h);
            EXPECT_EQ(w, 1920u);
            EXPECT_EQ(h, 1080u);
            ASSERT_EQ(got.part[CONTENT_TEXT].size, text.size());
            EXPECT_EQ(0, memcmp(got.part[CONTENT_TEXT].data, text.data(), text.size()));
            ASSERT_EQ(got.part[CONTENT_IMAGE].size, image.size());
            EXPECT_EQ(0, memcmp(got.part[CONTENT_IMAGE].data, image.data(), image.size()));
            bundle_free(&got);
            EXPECT_EQ(pull_state(), PULL_IDLE);
        }
    }
    EXPECT_EQ(serve_open_count(), 0);
    ServeCounts counts;
    serve_counts(&counts);
    EXPECT_EQ(counts.answered, 4u);
}

// The plain answer to `kinds` of copy `sequence` as the codec builds it:
// the head, then each part asked for, chunk by chunk.
Bytes plain_answer(uint32_t sequence, const Offer &manifest,
                   const std::vector<std::pair<uint32_t, const Bytes *>> &parts) {
    Bytes expected(STREAM_HEAD_WIRE_MAX);
    expected.resize(build_stream_head(expected.data(), REQUEST_MODE_PLAIN, STREAM_COPY_FOLLOWS,
                                      SENDER, sequence, &manifest, nullptr, nullptr));
    for (const auto &kind_part : parts) {
        const Bytes *part = kind_part.second;
        for (size_t at = 0, index = 0; at < part->size(); at += STREAM_CHUNK_MAX, index++) {
            size_t n = std::min(part->size() - at, (size_t)STREAM_CHUNK_MAX);
            Bytes chunk(STREAM_CHUNK_WIRE_MAX);
            chunk.resize(build_stream_chunk(chunk.data(), SENDER, sequence, kind_part.first,
                                            (uint32_t)index, at + n == part->size(),
                                            part->data() + at, (uint32_t)n, nullptr, nullptr));
            expected.insert(expected.end(), chunk.begin(), chunk.end());
        }
    }
    return expected;
}

// A request for `kinds` of copy `sequence` on a new slot; the slot.
int ask(uint32_t sequence, uint32_t kinds, const unsigned char *key, uint32_t now) {
    PullAsk a = ask_for(sequence, key);
    a.kinds = kinds;
    EXPECT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, now));
    int evict;
    int slot = serve_accept(now, &evict);
    uint32_t n;
    const unsigned char *request = pull_request(&n);
    EXPECT_EQ(serve_received(slot, request, n, GROUP.bytes, key, WALL, now), SERVE_SEND);
    return slot;
}

// Sends slot's whole answer in the spans serve_output gives, each into the
// pull; the bytes of the wire and the number of sends. `lend_pays`, when not
// -1, is what serve_lend_pays must say before every send.
struct Sent {
    Bytes wire;
    int sends;
    ServeStep step;
    PullResult pulled;
};
Sent send_answer(int slot, const char *what, int lend_pays = -1) {
    Sent r = {Bytes(), 0, SERVE_SEND, PULL_RUNNING};
    while (r.step == SERVE_SEND) {
        if (lend_pays >= 0) {
            EXPECT_EQ(serve_lend_pays(slot), lend_pays) << what << " at send " << r.sends;
        }
        uint32_t size;
        const unsigned char *out = serve_output(slot, &size);
        EXPECT_NE(out, nullptr) << what;
        if (out == nullptr) {
            break;
        }
        r.wire.insert(r.wire.end(), out, out + size);
        r.pulled = pull_received(out, size, 0);
        r.sends++;
        r.step = serve_sent(slot, size, 0);
    }
    return r;
}

// A plain answer goes to the platform in spans as long as it takes (under
// Wine each send() is a trip to the Wine server): a 1 MB text and a
// 70,000-byte image (16 + 2 chunks) in one span, the image alone in two
// (the head, its chunks), with the bytes on the wire exactly those of the
// head and each chunk built one by one. A sealed answer's chunks are built
// SERVE_SEND_CHUNKS at a time, the first ones with the head.
TEST_F(Serving, AnswersGoInFewSendsWithTheWireUnchanged) {
    Bytes text = pattern(1 << 20, 1), image = pattern(70000, 2);
    Offer manifest = serve_copy(4, text, image, 0);
    struct Row {
        const char *what;
        uint32_t kinds;
        const unsigned char *key;
        int sends;
        Bytes wire; // empty: sealed, checked by the pull
    } rows[] = {
        {"plain, text and image", TEXT_AND_IMAGE, nullptr, 1,
         plain_answer(4, manifest, {{CONTENT_TEXT, &text}, {CONTENT_IMAGE, &image}})},
        {"plain, the image alone", 1u << CONTENT_IMAGE, nullptr, 2,
         plain_answer(4, manifest, {{CONTENT_IMAGE, &image}})},
        {"plain, the text alone", 1u << CONTENT_TEXT, nullptr, 1,
         plain_answer(4, manifest, {{CONTENT_TEXT, &text}})},
        {"sealed, text and image", TEXT_AND_IMAGE, KEY,
         (18 + SERVE_SEND_CHUNKS - 1) / SERVE_SEND_CHUNKS, Bytes()},
    };
    for (const Row &row : rows) {
        int slot = ask(4, row.kinds, row.key, 0);
        Sent sent = send_answer(slot, row.what);
        EXPECT_EQ(sent.step, SERVE_CLOSE) << row.what;
        EXPECT_EQ(sent.pulled, PULL_DONE) << row.what << ": " << pull_reason();
        EXPECT_EQ(sent.sends, row.sends) << row.what;
        if (!row.wire.empty()) {
            EXPECT_TRUE(sent.wire == row.wire)
                << row.what << ": " << sent.wire.size() << " bytes against " << row.wire.size();
        }
        ContentBundle got = {};
        uint32_t w, h;
        pull_take(&got, &w, &h);
        bundle_free(&got);
    }
    EXPECT_EQ(serve_open_count(), 0);
}

// Only an answer sent from the shared layout is worth lending to another
// thread. A copy beyond SERVE_SHARED_MAX is answered as it goes, a few
// chunks a send from the connection's own buffer (the same bytes on the
// wire), and so is every sealed answer.
TEST_F(Serving, OnlyASharedAnswerIsLent) {
    struct Row {
        const char *what;
        size_t text_size;
        const unsigned char *key;
        int lend_pays;
        int sends;
    } rows[] = {
        {"plain, 1 MB", 1u << 20, nullptr, 1, 1},
        {"plain, at the shared layout's largest", SERVE_SHARED_MAX - 5000, nullptr, 1, 1},
        {"plain, beyond it", SERVE_SHARED_MAX + 1, nullptr, 0,
         (int)((SERVE_SHARED_MAX / STREAM_CHUNK_MAX + 1 + 1 + SERVE_SEND_CHUNKS - 1) /
               SERVE_SEND_CHUNKS)},
        {"sealed, 1 MB", 1u << 20, KEY, 0, (16 + 1 + SERVE_SEND_CHUNKS - 1) / SERVE_SEND_CHUNKS},
    };
    for (const Row &row : rows) {
        serve_reset();
        Bytes text = pattern(row.text_size, 3), image = pattern(4000, 4);
        Offer manifest = serve_copy(5, text, image, 0);
        Bytes whole = plain_answer(5, manifest, {{CONTENT_TEXT, &text}, {CONTENT_IMAGE, &image}});
        int slot = ask(5, TEXT_AND_IMAGE, row.key, 0);
        Sent sent = send_answer(slot, row.what, row.lend_pays);
        EXPECT_EQ(sent.step, SERVE_CLOSE) << row.what;
        EXPECT_EQ(sent.pulled, PULL_DONE) << row.what << ": " << pull_reason();
        EXPECT_EQ(sent.sends, row.sends) << row.what;
        if (row.key == nullptr) {
            EXPECT_TRUE(sent.wire == whole) << row.what;
        }
        EXPECT_EQ(serve_lend_pays(slot), 0) << row.what << ": closed";
        ContentBundle got = {};
        uint32_t w, h;
        pull_take(&got, &w, &h);
        bundle_free(&got);
    }
}

// Ten receivers of one copy, their answers sent a little at a time in
// turns (as a crowd's sockets take them), plain ones from the one block
// and sealed ones each built for itself: every reader has the copy whole.
TEST_F(Serving, ACrowdsAnswersInTurnsEachArriveWhole) {
    Bytes text = pattern(700000, 5), image = pattern(140000, 6);
    serve_copy(9, text, image, 0);
    const unsigned char *keys[] = {nullptr, KEY};
    for (const unsigned char *key : keys) {
        const int crowd = 10;
        int slot[crowd];
        StreamReader reader[crowd];
        StreamStatus status[crowd];
        for (int i = 0; i < crowd; i++) {
            uint32_t kinds = i % 3 == 2 ? 1u << CONTENT_IMAGE : TEXT_AND_IMAGE;
            slot[i] = ask(9, kinds, key, 0);
            ASSERT_EQ(0, stream_reader_start(&reader[i],
                                             key ? REQUEST_MODE_SEALED : REQUEST_MODE_PLAIN, key,
                                             SENDER, 9, kinds, 16u << 20));
            status[i] = STREAM_MORE;
        }
        pull_cancel();
        for (int open = crowd; open > 0;) {
            open = 0;
            for (int i = 0; i < crowd; i++) {
                if (slot[i] < 0) {
                    continue;
                }
                uint32_t size;
                const unsigned char *out = serve_output(slot[i], &size);
                ASSERT_NE(out, nullptr);
                uint32_t n = std::min<uint32_t>(size, 50000 + 777 * (uint32_t)i);
                status[i] = stream_reader_feed(&reader[i], out, n);
                ASSERT_NE(status[i], STREAM_FAILED) << i << " " << (key ? "sealed" : "plain");
                if (serve_sent(slot[i], n, 0) == SERVE_CLOSE) {
                    slot[i] = -1;
                } else {
                    open++;
                }
            }
        }
        for (int i = 0; i < crowd; i++) {
            EXPECT_EQ(status[i], STREAM_DONE) << i;
            const ContentBundle *got = &reader[i].bundle;
            ASSERT_EQ(got->part[CONTENT_IMAGE].size, image.size());
            EXPECT_EQ(0, memcmp(got->part[CONTENT_IMAGE].data, image.data(), image.size()));
            if (i % 3 != 2) {
                ASSERT_EQ(got->part[CONTENT_TEXT].size, text.size());
                EXPECT_EQ(0, memcmp(got->part[CONTENT_TEXT].data, text.data(), text.size()));
            }
            stream_reader_free(&reader[i]);
        }
    }
    ServeCounts counts;
    serve_counts(&counts);
    EXPECT_EQ(counts.answered, 20u);
    EXPECT_EQ(serve_open_count(), 0);
}

// Bytes lent to another thread's send stay as they were, whatever comes
// before they are given back: a newer copy, the copy forgotten, every
// time-out's moment. Only then does the connection end, and a newer copy
// ends it; the old copy's bytes are the old copy's to the last (the
// sanitizer finds any read of freed memory).
TEST_F(Serving, LentBytesOutliveANewerCopyAndTheTimeOuts) {
    struct Row {
        const char *what;
        const unsigned char *key;
        int newer_copy;
        int cleared;
        uint32_t back_at; // when the bytes come back
        uint32_t third;   // thirds of them sent
        ServeStep step;   // serve_sent then
    } rows[] = {
        {"plain, newer copy", nullptr, 1, 0, 5, 1, SERVE_CLOSE},
        {"sealed, newer copy", KEY, 1, 0, 5, 1, SERVE_CLOSE},
        {"plain, copy forgotten", nullptr, 0, 1, 5, 1, SERVE_CLOSE},
        {"plain, the connection's time up", nullptr, 0, 0, SERVE_CONNECTION_MS, 1, SERVE_CLOSE},
        {"plain, nothing taken for a stall's time", nullptr, 0, 0, SERVE_STALL_MS, 0, SERVE_CLOSE},
        {"sealed, bytes taken after a stall's time", KEY, 0, 0, SERVE_STALL_MS + 1, 1, SERVE_SEND},
        {"plain, in time", nullptr, 0, 0, 5, 1, SERVE_SEND},
        {"plain, the rest sent as time is up", nullptr, 0, 0, SERVE_CONNECTION_MS, 3, SERVE_CLOSE},
    };
    for (const Row &row : rows) {
        serve_reset();
        Bytes text = pattern(3 << 20, 7), image = pattern(20000, 8);
        Offer manifest = serve_copy(1, text, image, 0);
        Bytes whole = plain_answer(1, manifest, {{CONTENT_TEXT, &text}, {CONTENT_IMAGE, &image}});
        int slot = ask(1, TEXT_AND_IMAGE, row.key, 0);
        pull_cancel();
        uint32_t size;
        const unsigned char *lent = serve_lend(slot, &size);
        ASSERT_NE(lent, nullptr) << row.what;
        Bytes copy_of(lent, lent + size);
        if (row.key == nullptr) {
            ASSERT_EQ(size, whole.size()) << row.what;
            ASSERT_TRUE(copy_of == whole) << row.what;
        }
        if (row.newer_copy) {
            serve_copy(2, pattern(2 << 20, 9), pattern(10, 3), 1);
            // The newer copy is served meanwhile (its own block).
            int other = ask(2, TEXT_AND_IMAGE, row.key, 1);
            pull_cancel();
            uint32_t other_size;
            EXPECT_NE(serve_output(other, &other_size), lent) << row.what;
            serve_closed(other);
        }
        if (row.cleared) {
            serve_clear();
        }
        for (uint32_t at : {1u, (uint32_t)SERVE_STALL_MS + 1, (uint32_t)SERVE_CONNECTION_MS + 1}) {
            EXPECT_EQ(serve_expired(at), -1) << row.what;
            EXPECT_EQ(serve_wait_ms(at), -1) << row.what;
        }
        EXPECT_EQ(serve_open_count(), 1) << row.what;
        EXPECT_TRUE(Bytes(lent, lent + size) == copy_of) << row.what;
        ServeCounts before;
        serve_counts(&before);
        uint32_t back = row.third == 3 ? size : size / 3 * row.third;
        ASSERT_EQ(serve_sent(slot, back, row.back_at), row.step) << row.what;
        if (row.step == SERVE_SEND) {
            // Given back, the connection's time-outs run again.
            EXPECT_EQ(serve_expired(row.back_at + SERVE_STALL_MS), slot) << row.what;
        }
        EXPECT_EQ(serve_open_count(), 0) << row.what;
        // A plain answer given back whole is answered, time or not.
        ServeCounts after;
        serve_counts(&after);
        EXPECT_EQ(after.answered - before.answered, row.third == 3 && row.key == nullptr ? 1u : 0u)
            << row.what;
    }
}

TEST_F(Serving, ATextThatIsNoUtf8IsNotHandedOut) {
    Bytes text = pattern(3000, 1);
    text[1500] = 0xC0; // an overlong form's lead byte
    serve_copy(4, text, pattern(10, 2), 0);
    PullAsk a = ask_for(4);
    a.fallback = "classic";
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    EXPECT_EQ(carry(nullptr, 10), PULL_FAILED);
    EXPECT_EQ(pull_failure(), PULL_BAD_TEXT);
    EXPECT_STREQ(pull_take_fallback(), "classic");
}

TEST_F(Serving, AskedByTagTheCopyOfThatTagIsServed) {
    serve_copy(0x10005, pattern(5000, 1), pattern(10, 2), 0);
    PullAsk a = ask_for(0, nullptr, 5);
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    EXPECT_EQ(carry(nullptr, 10), PULL_DONE) << pull_reason();
    ContentBundle got = {};
    uint32_t w, h;
    pull_take(&got, &w, &h);
    EXPECT_EQ(got.part[CONTENT_TEXT].size, 5000u);
    bundle_free(&got);
}

// Each row: the request a receiver makes, what the server holds, and the
// short refusal it must get (the fallback is then written).
TEST_F(Serving, OlderCopiesAndStrangersGetAShortRefusal) {
    struct Row {
        const char *what;
        uint32_t asked_sequence;
        uint16_t asked_tag;
        const unsigned char *pull_key;
        const unsigned char *server_key;
        const char *server_passphrase;
        uint32_t at_ms;
        StreamAnswer answer;
    } rows[] = {
        {"older copy", 6, 0, nullptr, nullptr, "Tavlon", 10, STREAM_NOT_SERVED},
        {"older tag", 0, 6, nullptr, nullptr, "Tavlon", 10, STREAM_NOT_SERVED},
        {"after 10 minutes", 7, 0, nullptr, nullptr, "Tavlon", SERVE_KEEP_MS, STREAM_NOT_SERVED},
        {"other passphrase", 7, 0, nullptr, nullptr, "Other", 10, STREAM_REFUSED},
        {"plain request, sealed sender", 7, 0, nullptr, KEY, "Tavlon", 10, STREAM_REFUSED},
        {"sealed request, plain sender", 7, 0, KEY, nullptr, "Tavlon", 10, STREAM_REFUSED},
        {"other key", 7, 0, OTHER_KEY, KEY, "Tavlon", 10, STREAM_REFUSED},
    };
    for (const Row &row : rows) {
        serve_reset();
        serve_copy(7, pattern(3000, 1), pattern(3000, 2), 0);
        PullAsk a = ask_for(row.asked_sequence, row.pull_key, row.asked_tag);
        ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
        EXPECT_EQ(carry(row.server_key, row.at_ms, 100000, field(row.server_passphrase)),
                  PULL_FAILED)
            << row.what;
        EXPECT_EQ(pull_stream_failure(), STREAM_FAIL_REFUSED) << row.what;
        EXPECT_EQ(serve_open_count(), 0) << row.what;
        ServeCounts counts;
        serve_counts(&counts);
        EXPECT_EQ(counts.refused, 1u) << row.what;
    }
}

TEST_F(Serving, ANewerCopyEndsTheConnectionsSendingTheOlderOne) {
    serve_copy(1, pattern(500000, 1), pattern(10, 2), 0);
    PullAsk a = ask_for(1);
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    int evict;
    int slot = serve_accept(0, &evict);
    uint32_t n;
    const unsigned char *request = pull_request(&n);
    ASSERT_EQ(serve_received(slot, request, n, GROUP.bytes, nullptr, WALL, 0), SERVE_SEND);
    uint32_t size;
    serve_output(slot, &size);
    ASSERT_EQ(serve_sent(slot, size / 2, 0), SERVE_SEND); // the head and some chunks went
    serve_copy(2, pattern(10, 3), pattern(10, 4), 5);
    EXPECT_EQ(serve_wait_ms(5), 0);
    EXPECT_EQ(serve_expired(5), slot);
    EXPECT_EQ(serve_expired(5), -1);
    EXPECT_EQ(serve_open_count(), 0);
}

TEST_F(Serving, IdleAndGarbageConnectionsAreBoundedAndGiveWayToPulls) {
    serve_copy(1, pattern(1000, 1), pattern(1000, 2), 0);
    // A full table of connections that sent nothing.
    int slot[SERVE_CONNECTIONS];
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        int evict;
        slot[i] = serve_accept((uint32_t)i, &evict);
        ASSERT_GE(slot[i], 0);
        EXPECT_EQ(evict, -1);
    }
    // A newcomer takes the place of the oldest of them once that one has
    // been open SERVE_EVICT_AFTER_MS: before, it waits in the listen queue
    // (a crowd's connection whose request is on its way is not evicted by
    // the next of the crowd), and the timer is set for that moment.
    int evict;
    EXPECT_FALSE(serve_can_accept(100));
    EXPECT_EQ(serve_accept(100, &evict), -1);
    EXPECT_EQ(evict, -1);
    EXPECT_EQ(serve_wait_ms(100), (int32_t)(SERVE_EVICT_AFTER_MS - 100));
    EXPECT_TRUE(serve_can_accept(SERVE_EVICT_AFTER_MS));
    int newcomer = serve_accept(SERVE_EVICT_AFTER_MS, &evict);
    EXPECT_EQ(evict, slot[0]);
    EXPECT_EQ(newcomer, slot[0]);

    // Garbage, or a byte beyond a whole request, closes at once.
    const unsigned char junk[] = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(serve_received(slot[1], junk, sizeof junk, GROUP.bytes, nullptr, WALL, 101),
              SERVE_CLOSE);
    PullAsk a = ask_for(1);
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    uint32_t n;
    const unsigned char *request = pull_request(&n);
    Bytes longer(request, request + n);
    longer.push_back(0);
    EXPECT_EQ(serve_received(slot[2], longer.data(), (uint32_t)longer.size(), GROUP.bytes, nullptr,
                             WALL, 101),
              SERVE_CLOSE);
    // A request dribbled byte by byte is still one.
    for (uint32_t i = 0; i + 1 < n; i++) {
        ASSERT_EQ(serve_received(slot[3], request + i, 1, GROUP.bytes, nullptr, WALL, 102),
                  SERVE_READ);
    }
    EXPECT_EQ(serve_received(slot[3], request + n - 1, 1, GROUP.bytes, nullptr, WALL, 102),
              SERVE_SEND);
    // Those that sent no whole request in 5 s are closed, the others stay.
    EXPECT_EQ(serve_wait_ms(3000), (int32_t)(SERVE_REQUEST_MS - 3000 + 4));
    int closed = 0;
    while (serve_expired(SERVE_REQUEST_MS + 200) >= 0) {
        closed++;
    }
    // All but the asking one, the newcomer (open less than 5 s) and the two
    // closed ones.
    EXPECT_EQ(closed, SERVE_CONNECTIONS - 4);
    EXPECT_EQ(serve_open_count(), 2);
}

TEST_F(Serving, ATableOfAskingConnectionsLeavesTheNextInTheQueue) {
    serve_copy(1, pattern(1000, 1), pattern(1000, 2), 0);
    PullAsk a = ask_for(1);
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    uint32_t n;
    const unsigned char *request = pull_request(&n);
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        int evict;
        int s = serve_accept(0, &evict);
        ASSERT_EQ(serve_received(s, request, n, GROUP.bytes, nullptr, WALL, 0), SERVE_SEND);
    }
    int evict;
    EXPECT_FALSE(serve_can_accept(1));
    EXPECT_EQ(serve_accept(1, &evict), -1);
    // A peer that takes nothing for SERVE_STALL_MS is closed; then there is room.
    EXPECT_EQ(serve_wait_ms(0), (int32_t)SERVE_STALL_MS);
    EXPECT_GE(serve_expired(SERVE_STALL_MS), 0);
    EXPECT_GE(serve_accept(SERVE_STALL_MS, &evict), 0);
}

TEST_F(Serving, PullTimeOutsAndItsFallback) {
    struct Row {
        const char *what;
        int connect;
        int answer_bytes;
        uint32_t fails_at;
    } rows[] = {
        {"no connection", 0, 0, PULL_STALL_MS},
        {"connected, never answered", 1, 0, PULL_STALL_MS},
        {"answer stops", 1, 30, 1000 + PULL_STALL_MS},
    };
    serve_copy(1, pattern(200000, 1), pattern(10, 2), 0);
    for (const Row &row : rows) {
        PullAsk a = ask_for(1);
        a.fallback = "classic text";
        ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
        if (row.connect) {
            pull_connected(0);
        }
        if (row.answer_bytes) {
            int evict;
            int slot = serve_accept(0, &evict);
            uint32_t n;
            const unsigned char *request = pull_request(&n);
            serve_received(slot, request, n, GROUP.bytes, nullptr, WALL, 0);
            uint32_t size;
            const unsigned char *out = serve_output(slot, &size);
            ASSERT_EQ(pull_received(out, (uint32_t)row.answer_bytes, 1000), PULL_RUNNING);
            serve_closed(slot);
        }
        EXPECT_EQ(pull_check(row.fails_at - 1), PULL_RUNNING) << row.what;
        EXPECT_EQ(pull_wait_ms(row.fails_at - 1), 1) << row.what;
        EXPECT_EQ(pull_check(row.fails_at), PULL_FAILED) << row.what;
        EXPECT_EQ(pull_failure(), PULL_STALLED);
        const char *fallback = pull_take_fallback();
        ASSERT_NE(fallback, nullptr);
        EXPECT_STREQ(fallback, "classic text");
        EXPECT_EQ(pull_state(), PULL_IDLE);
    }
}

// The sender's answering connections all taken: a pull gets the short
// busy answer, waits its turn without a connection, asks again on a new
// one and is served once a connection has ended; a turn that never comes
// ends the pull, with its fallback, PULL_TURN_MS after its start.
TEST_F(Serving, APullBeyondTheAnsweringConnectionsWaitsItsTurn) {
    serve_copy(1, pattern(300000, 1), pattern(10, 2), 0);
    PullAsk a = ask_for(1);
    a.fallback = "classic text";
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    uint32_t n;
    const unsigned char *request = pull_request(&n);
    Bytes asked(request, request + n);
    int answering[SERVE_ANSWERING];
    for (int i = 0; i < SERVE_ANSWERING; i++) {
        int evict;
        answering[i] = serve_accept(0, &evict);
        ASSERT_EQ(serve_received(answering[i], asked.data(), n, GROUP.bytes, nullptr, WALL, 0),
                  SERVE_SEND);
    }
    // Room in the table, none to answer: the short answer 4.
    EXPECT_TRUE(serve_can_accept(10));
    int evict;
    int slot = serve_accept(10, &evict);
    pull_connected(10);
    ASSERT_EQ(serve_received(slot, asked.data(), n, GROUP.bytes, nullptr, WALL, 10), SERVE_SEND);
    uint32_t size;
    const unsigned char *out = serve_output(slot, &size);
    ASSERT_EQ(size, (uint32_t)STREAM_HEAD_SIZE);
    EXPECT_EQ(out[6], STREAM_BUSY);
    EXPECT_EQ(pull_received(out, size, 20), PULL_RUNNING);
    EXPECT_EQ(serve_sent(slot, size, 20), SERVE_CLOSE);
    EXPECT_TRUE(pull_waiting_turn());
    // The busy connection's close and any byte after its answer change
    // nothing; no time-out runs while the pull waits.
    EXPECT_EQ(pull_closed(), PULL_RUNNING);
    EXPECT_EQ(pull_received(out, size, 21), PULL_RUNNING);
    EXPECT_EQ(pull_wait_ms(20), (int32_t)PULL_RETRY_MS);
    EXPECT_EQ(pull_check(20 + PULL_RETRY_MS - 1), PULL_RUNNING);
    EXPECT_FALSE(pull_connect_due(20 + PULL_RETRY_MS - 1));
    EXPECT_TRUE(pull_connect_due(20 + PULL_RETRY_MS));
    EXPECT_FALSE(pull_connect_due(20 + PULL_RETRY_MS)); // asks once
    EXPECT_FALSE(pull_waiting_turn());
    // The new connection must be made within a stall's time.
    EXPECT_EQ(pull_wait_ms(20 + PULL_RETRY_MS), (int32_t)PULL_STALL_MS);
    // One of the answering connections ends: the same request is served.
    serve_closed(answering[0]);
    ServeCounts counts;
    serve_counts(&counts);
    EXPECT_EQ(counts.busy, 1u);
    EXPECT_EQ(carry(nullptr, 1000), PULL_DONE);
    ContentBundle got = {};
    uint32_t w, h;
    pull_take(&got, &w, &h);
    EXPECT_EQ(got.part[CONTENT_TEXT].size, 300000u);
    bundle_free(&got);
    // Every answering connection taken again.
    answering[0] = serve_accept(1000, &evict);
    ASSERT_EQ(serve_received(answering[0], asked.data(), n, GROUP.bytes, nullptr, WALL, 1000),
              SERVE_SEND);

    // Busy until the turn is over: the pull fails then, and its classic
    // text is written.
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 2000));
    uint32_t at = 2000;
    int asked_again = 0;
    PullResult r = PULL_RUNNING;
    while (r == PULL_RUNNING) {
        ASSERT_LT(at, 2000u + PULL_TURN_MS + PULL_RETRY_MS);
        slot = serve_accept(at, &evict);
        pull_connected(at);
        request = pull_request(&n);
        ASSERT_EQ(serve_received(slot, request, n, GROUP.bytes, nullptr, WALL, at), SERVE_SEND);
        out = serve_output(slot, &size);
        r = pull_received(out, size, at + 5);
        serve_closed(slot);
        if (r == PULL_RUNNING) {
            at += PULL_RETRY_MS + 5;
            ASSERT_TRUE(pull_connect_due(at));
            asked_again++;
        }
    }
    EXPECT_EQ(r, PULL_FAILED);
    EXPECT_GE(at + 5 + PULL_RETRY_MS, 2000u + PULL_TURN_MS);
    EXPECT_GE(asked_again, (int)(PULL_TURN_MS / (PULL_RETRY_MS + 5)) - 2);
    EXPECT_EQ(pull_stream_failure(), STREAM_FAIL_BUSY);
    EXPECT_STREQ(pull_reason(), "the sender is busy");
    const char *fallback = pull_take_fallback();
    ASSERT_NE(fallback, nullptr);
    EXPECT_STREQ(fallback, "classic text");
}

TEST(ServeRules, OffersGoOnlyWhereFramesGoAndWithALimit) {
    struct Row {
        int32_t limit_kb, send_frames, sealed;
        int wanted;
    } rows[] = {
        {16384, 1, 0, 1}, {16384, 0, 1, 1}, {16384, 1, 1, 1}, {16384, 0, 0, 0},
        {0, 1, 0, 0},     {-1, 1, 1, 0},    {1, 2, 0, 1},
    };
    for (const Row &row : rows) {
        ServeRules rules = {row.limit_kb, row.send_frames, row.sealed, 0};
        EXPECT_EQ(serve_offers_wanted(&rules), row.wanted)
            << row.limit_kb << " " << row.send_frames << " " << row.sealed;
    }
}

TEST_F(Serving, ANewPullOrACancelDropsTheRunningOneAndItsFallback) {
    PullAsk a = ask_for(1);
    a.fallback = "first";
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    uint32_t first = pull_generation();
    a.sequence = 2;
    a.fallback = nullptr;
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    EXPECT_NE(pull_generation(), first);
    EXPECT_EQ(pull_unreachable(), PULL_FAILED);
    EXPECT_EQ(pull_take_fallback(), nullptr); // the first pull's text is not the second's
    ASSERT_EQ(0, pull_begin(&a, GROUP.bytes, WALL, 0));
    pull_late_fallback(a.address, a.tag, "late classic");
    pull_cancel();
    EXPECT_EQ(pull_state(), PULL_IDLE);
    EXPECT_EQ(pull_take_fallback(), nullptr);
}

// Each row: a copy's parts, the bytes its frame would carry, the limit,
// and how it must go out.
TEST(ServeChoice, OfferedWhenBeyondOneDatagramOrMoreThanAText) {
    // Frames on (NUM_SendFrames 1, not sealed) and listening unless a row
    // says otherwise.
    const ServeRules on = {16384, 1, 0, 1};
    const ServeRules limit2 = {2, 1, 0, 1};
    const ServeRules limit0 = {0, 1, 0, 1};
    const ServeRules frames_off = {16384, 0, 0, 1};
    const ServeRules sealed_only = {16384, 0, 1, 1};
    const ServeRules not_listening = {16384, 1, 0, 0};
    struct Row {
        const char *what;
        uint32_t text, html, image; // bytes; ~0u: absent
        uint32_t frame_text;
        const ServeRules *rules;
        ServeChoice choice;
    } rows[] = {
        {"short text", 100, ~0u, ~0u, 100, &on, SERVE_AS_FRAME},
        {"text filling 1,200 bytes", 1128, ~0u, ~0u, 1128, &on, SERVE_AS_FRAME},
        {"one byte more", 1129, ~0u, ~0u, 1129, &on, SERVE_AS_OFFER},
        {"short text the classic cut", 900, ~0u, ~0u, 600, &on, SERVE_AS_FRAME},
        {"image alone", ~0u, ~0u, 10, 0, &on, SERVE_AS_OFFER},
        {"short text and HTML", 5, 40, ~0u, 5, &on, SERVE_AS_OFFER},
        {"1 MB text", 1u << 20, ~0u, ~0u, 8000, &on, SERVE_AS_OFFER},
        {"beyond the limit", 2048 + 1, ~0u, ~0u, 2001, &limit2, SERVE_BEYOND_LIMIT},
        {"exactly the limit", 1024, 1024, ~0u, 1024, &limit2, SERVE_AS_OFFER},
        {"offers off", 1u << 20, ~0u, ~0u, 8000, &limit0, SERVE_OFFERS_OFF},
        // An offer is a frame: a classic-only wire stays classic, beyond
        // any limit too; sealed mode sends frames whatever NUM_SendFrames.
        {"frames off, 1 MB text", 1u << 20, ~0u, ~0u, 8000, &frames_off, SERVE_OFFERS_OFF},
        {"frames off, beyond a limit", 20u << 20, ~0u, ~0u, 8000, &frames_off, SERVE_OFFERS_OFF},
        {"frames off, short text", 100, ~0u, ~0u, 100, &frames_off, SERVE_AS_FRAME},
        {"sealed, frames off", 1u << 20, ~0u, ~0u, 8000, &sealed_only, SERVE_AS_OFFER},
        // An offer would name a port where nothing of ours listens.
        {"nothing listens", 1u << 20, ~0u, ~0u, 8000, &not_listening, SERVE_NO_LISTENER},
        {"nothing listens, image alone", ~0u, ~0u, 10, 0, &not_listening, SERVE_NO_LISTENER},
        {"nothing listens, beyond the limit", 20u << 20, ~0u, ~0u, 8000, &not_listening,
         SERVE_NO_LISTENER},
        {"nothing listens, short text", 100, ~0u, ~0u, 100, &not_listening, SERVE_AS_FRAME},
    };
    for (const Row &row : rows) {
        ContentBundle b = {};
        const uint32_t sizes[] = {0, row.text, row.html, row.image};
        for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; kind++) {
            if (sizes[kind] != ~0u) {
                Bytes data(sizes[kind], 'a');
                bundle_set(&b, kind, data.data(), sizes[kind]);
            }
        }
        EXPECT_EQ(serve_choice(&b, row.frame_text, row.rules), row.choice) << row.what;
        bundle_free(&b);
    }
}

} // namespace
