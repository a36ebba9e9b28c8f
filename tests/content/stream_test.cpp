// The answer stream, read by the reader as a receiver meets it: whole in
// any cut of its bytes, plain and sealed; and every fault a sender or the
// network can make (a chunk too long, one missing, reordered, swapped, a
// flag cleared, a wrong hash, bytes behind the end) fails it, never with a
// part handed out.
#include "content/stream.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/le.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const uint64_t SENDER = 0x1122334455667788ULL;
const uint32_t SEQ = 77;
const unsigned char KEY[SEAL_KEY_SIZE] = {3, 1, 4, 1, 5, 9, 2, 6};
const unsigned char NONCE[SEAL_NONCE_SIZE] = {0xC0, 0xFF, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const uint32_t ALL = 1u << CONTENT_TEXT | 1u << CONTENT_HTML | 1u << CONTENT_IMAGE;

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (unsigned char)((i * 2654435761u + seed) >> 13);
    }
    return b;
}

struct Copy {
    Bytes text, html, image;
    Offer manifest;
};

void add_part(Offer *o, uint32_t kind, const Bytes &data) {
    OfferPart *p = &o->part[o->part_count++];
    p->kind = kind;
    p->size = (uint32_t)data.size();
    seal_sha256(data.data(), data.size(), p->sha256);
}

Copy sample(size_t text = 200000, size_t html = 0, size_t image = 70000) {
    Copy c;
    c.text = pattern(text, 1);
    c.html = pattern(html, 2);
    c.image = pattern(image, 3);
    c.manifest = {};
    c.manifest.port = 12345;
    add_part(&c.manifest, CONTENT_TEXT, c.text);
    if (html > 0) {
        add_part(&c.manifest, CONTENT_HTML, c.html);
    }
    add_part(&c.manifest, CONTENT_IMAGE, c.image);
    return c;
}

const Bytes &data_of(const Copy &c, uint32_t kind) {
    return kind == CONTENT_TEXT ? c.text : kind == CONTENT_HTML ? c.html : c.image;
}

// One element of an answer: its bytes, which part and chunk it is.
struct Element {
    Bytes bytes;
    uint32_t kind; // 0 for the head
    uint32_t index;
};

// The answer a sender writes, element by element.
std::vector<Element> answer(const Copy &c, const unsigned char *key, uint32_t kinds = ALL) {
    std::vector<Element> out;
    Bytes head(STREAM_HEAD_WIRE_MAX);
    uint32_t mode = key != nullptr ? 2 : 1;
    head.resize(build_stream_head(head.data(), mode, STREAM_COPY_FOLLOWS, SENDER, SEQ, &c.manifest,
                                  key, NONCE));
    out.push_back({head, 0, 0});
    for (uint32_t i = 0; i < c.manifest.part_count; i++) {
        uint32_t kind = c.manifest.part[i].kind;
        if (!(kinds & (1u << kind))) {
            continue;
        }
        const Bytes &d = data_of(c, kind);
        size_t at = 0;
        uint32_t index = 0;
        do {
            size_t n = std::min(d.size() - at, (size_t)STREAM_CHUNK_MAX);
            Bytes chunk(STREAM_CHUNK_WIRE_MAX);
            chunk.resize(build_stream_chunk(chunk.data(), SENDER, SEQ, kind, index,
                                            at + n == d.size(), d.data() + at, (uint32_t)n, key,
                                            NONCE));
            out.push_back({chunk, kind, index});
            at += n;
            index++;
        } while (at < d.size());
    }
    return out;
}

Bytes joined(const std::vector<Element> &elements) {
    Bytes all;
    for (const Element &e : elements) {
        all.insert(all.end(), e.bytes.begin(), e.bytes.end());
    }
    return all;
}

struct Read {
    StreamStatus status;
    StreamFailure failure;
    ContentBundle bundle;
};

// Feeds `wire` to the reader `step` bytes at a time, then tells it the
// stream ended (unless it failed or finished first). Bytes behind a whole
// answer are fed too: they are a fault of their own.
StreamStatus feed_in_steps(StreamReader *r, const Bytes &wire, size_t step) {
    StreamStatus s = STREAM_MORE;
    for (size_t at = 0; at < wire.size() && s != STREAM_FAILED; at += step) {
        size_t n = wire.size() - at < step ? wire.size() - at : step;
        s = stream_reader_feed(r, wire.data() + at, (uint32_t)n);
    }
    if (s == STREAM_MORE) {
        s = stream_reader_closed(r);
    }
    return s;
}

// Feeds `wire` in pieces of `step` bytes, then ends the connection.
Read read(const Bytes &wire, const unsigned char *key, size_t step, uint32_t kinds = ALL,
          uint64_t limit = 1u << 24, uint64_t sender = SENDER, uint32_t seq = SEQ) {
    StreamReader r;
    EXPECT_EQ(0, stream_reader_start(&r, key != nullptr ? 2 : 1, key, sender, seq, kinds, limit));
    StreamStatus s = feed_in_steps(&r, wire, step);
    Read out = {s, r.failure, {}};
    if (s == STREAM_DONE) {
        bundle_move(&out.bundle, &r.bundle);
    } else {
        // A failed answer hands out nothing.
        EXPECT_EQ(bundle_total(&r.bundle), 0u);
    }
    stream_reader_free(&r);
    return out;
}

bool same(const ContentBundle &b, uint32_t kind, const Bytes &want) {
    return bundle_has(&b, (int)kind) && b.part[kind].size == want.size() &&
           memcmp(b.part[kind].data, want.data(), want.size()) == 0;
}

TEST(Stream, ArrivesWholeInAnyCutPlainAndSealed) {
    Copy c = sample(200000, 3000, 65536); // an image of exactly one full chunk
    const unsigned char *keys[] = {nullptr, KEY};
    const size_t steps[] = {1, 7, 4096, 65548, 1u << 24};
    for (const unsigned char *key : keys) {
        Bytes wire = joined(answer(c, key));
        for (size_t step : steps) {
            if (step == 1 && key == nullptr) {
                step = 3; // byte by byte once is enough
            }
            Read r = read(wire, key, step);
            ASSERT_EQ(r.status, STREAM_DONE) << step << " " << stream_failure_message(r.failure);
            EXPECT_TRUE(same(r.bundle, CONTENT_TEXT, c.text));
            EXPECT_TRUE(same(r.bundle, CONTENT_HTML, c.html));
            EXPECT_TRUE(same(r.bundle, CONTENT_IMAGE, c.image));
            bundle_free(&r.bundle);
        }
    }
}

TEST(Stream, SealedStreamCarriesNothingReadable) {
    Copy c = sample(100000, 0, 100);
    Bytes wire = joined(answer(c, KEY));
    Bytes probe(c.text.begin() + 5000, c.text.begin() + 5016);
    EXPECT_EQ(std::search(wire.begin(), wire.end(), probe.begin(), probe.end()), wire.end());
    Bytes plain = joined(answer(c, nullptr));
    EXPECT_NE(std::search(plain.begin(), plain.end(), probe.begin(), probe.end()), plain.end());
}

TEST(Stream, OnlyTheKindsAskedForAreSentAndKept) {
    Copy c = sample(1000, 500, 2000);
    uint32_t text_only = 1u << CONTENT_TEXT;
    Read r = read(joined(answer(c, KEY, text_only)), KEY, 999, text_only);
    ASSERT_EQ(r.status, STREAM_DONE);
    EXPECT_TRUE(same(r.bundle, CONTENT_TEXT, c.text));
    EXPECT_FALSE(bundle_has(&r.bundle, CONTENT_HTML));
    EXPECT_FALSE(bundle_has(&r.bundle, CONTENT_IMAGE));
    bundle_free(&r.bundle);
}

TEST(Stream, EmptyPartIsOneLastChunk) {
    Copy c = sample(0, 0, 10);
    std::vector<Element> e = answer(c, nullptr);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].bytes.size(), (size_t)STREAM_CHUNK_HEADER);
    Read r = read(joined(e), nullptr, 5);
    ASSERT_EQ(r.status, STREAM_DONE);
    EXPECT_TRUE(bundle_has(&r.bundle, CONTENT_TEXT));
    EXPECT_EQ(r.bundle.part[CONTENT_TEXT].size, 0u);
    bundle_free(&r.bundle);
}

// Each row alters the elements of a good answer the way a faulty sender or
// an attacker on the path would; `plain` and `sealed` are the failures the
// reader must report in each mode.
TEST(Stream, FaultsAreFound) {
    struct Row {
        const char *what;
        void (*alter)(std::vector<Element> &, const Copy &);
        StreamFailure plain, sealed;
    } rows[] = {
        {"stops after the second chunk", [](std::vector<Element> &e, const Copy &) { e.resize(3); },
         STREAM_FAIL_SHORTER, STREAM_FAIL_SHORTER},
        {"a chunk missing", [](std::vector<Element> &e, const Copy &) { e.erase(e.begin() + 2); },
         STREAM_FAIL_MALFORMED, STREAM_FAIL_MALFORMED},
        {"two chunks swapped", [](std::vector<Element> &e, const Copy &) { std::swap(e[1], e[2]); },
         STREAM_FAIL_MALFORMED, STREAM_FAIL_MALFORMED},
        {"index rewritten to hide a swap",
         [](std::vector<Element> &e, const Copy &) {
             std::swap(e[1], e[2]);
             le_put32(e[1].bytes.data() + 4, 0);
             le_put32(e[2].bytes.data() + 4, 1);
         },
         STREAM_FAIL_HASH, STREAM_FAIL_FORGED},
        {"last flag cleared, nothing after",
         [](std::vector<Element> &e, const Copy &) { e.back().bytes[1] = 0; }, STREAM_FAIL_LONGER,
         STREAM_FAIL_LONGER},
        {"last flag set early (truncation)",
         [](std::vector<Element> &e, const Copy &) { e[1].bytes[1] = STREAM_LAST_CHUNK; },
         STREAM_FAIL_SHORTER, STREAM_FAIL_SHORTER},
        {"longer than announced",
         [](std::vector<Element> &e, const Copy &c) {
             Element &last = e[4]; // the text's last chunk
             Bytes more(STREAM_CHUNK_WIRE_MAX);
             Bytes d(c.text.begin() + 3 * STREAM_CHUNK_MAX, c.text.end());
             d.push_back('!');
             more.resize(build_stream_chunk(more.data(), SENDER, SEQ, CONTENT_TEXT, last.index, 1,
                                            d.data(), (uint32_t)d.size(), nullptr, NONCE));
             last.bytes = more;
         },
         STREAM_FAIL_LONGER, STREAM_FAIL_LONGER},
        {"a byte behind the end",
         [](std::vector<Element> &e, const Copy &) { e.back().bytes.push_back(0); },
         STREAM_FAIL_LONGER, STREAM_FAIL_LONGER},
        {"one data byte flipped",
         [](std::vector<Element> &e, const Copy &) { e[2].bytes[100] ^= 0x20; }, STREAM_FAIL_HASH,
         STREAM_FAIL_FORGED},
        {"kind of a chunk changed",
         [](std::vector<Element> &e, const Copy &) { e[1].bytes[0] = CONTENT_IMAGE; },
         STREAM_FAIL_MALFORMED, STREAM_FAIL_MALFORMED},
        {"chunk longer than 64 KiB claimed",
         [](std::vector<Element> &e, const Copy &) {
             le_put32(e[1].bytes.data() + 8, STREAM_CHUNK_MAX + 1);
         },
         STREAM_FAIL_MALFORMED, STREAM_FAIL_MALFORMED},
        {"manifest's hash altered",
         [](std::vector<Element> &e, const Copy &) { e[0].bytes.back() ^= 1; }, STREAM_FAIL_HASH,
         STREAM_FAIL_FORGED},
        {"not an answer", [](std::vector<Element> &e, const Copy &) { e[0].bytes[0] = 'G'; },
         STREAM_FAIL_MALFORMED, STREAM_FAIL_MALFORMED},
    };
    // Text of 200,000 bytes: chunks 1-4 (the last short); image: chunk 5.
    Copy c = sample(200000, 0, 1000);
    for (const Row &row : rows) {
        for (int sealed = 0; sealed < 2; sealed++) {
            const unsigned char *key = sealed ? KEY : nullptr;
            std::vector<Element> e = answer(c, key);
            ASSERT_EQ(e.size(), 6u);
            if (sealed && std::string(row.what) == "longer than announced") {
                continue; // the altered chunk is built plain: a sealed reader sees a forgery
            }
            row.alter(e, c);
            Read r = read(joined(e), key, 1000);
            EXPECT_EQ(r.status, STREAM_FAILED) << row.what;
            EXPECT_EQ(r.failure, sealed ? row.sealed : row.plain)
                << row.what << (sealed ? " sealed: " : " plain: ")
                << stream_failure_message(r.failure);
        }
    }
}

// Each part is hashed as it comes: a text whose bytes differ from its
// hash fails at its own last chunk, while the image behind it is still on
// the way (the receiver does not wait for bytes it will throw away).
TEST(Stream, APartsWrongHashFailsAtThatPartsEnd) {
    Copy c = sample(200000, 0, 100000);
    std::vector<Element> e = answer(c, nullptr);
    ASSERT_EQ(e.size(), 7u); // head, four text chunks, two image chunks
    e[3].bytes[STREAM_CHUNK_HEADER + 5] ^= 1;
    StreamReader r;
    ASSERT_EQ(0, stream_reader_start(&r, 1, nullptr, SENDER, SEQ, ALL, 1u << 24));
    Bytes text_part = joined(std::vector<Element>(e.begin(), e.begin() + 5));
    ASSERT_EQ(STREAM_MORE,
              stream_reader_feed(&r, text_part.data(), (uint32_t)text_part.size() - 1));
    EXPECT_EQ(STREAM_FAILED, stream_reader_feed(&r, &text_part.back(), 1));
    EXPECT_EQ(STREAM_FAIL_HASH, r.failure);
    EXPECT_EQ(bundle_total(&r.bundle), 0u);
    stream_reader_free(&r);
}

TEST(Stream, AChunkOfAnotherCopyIsForgedWhenSealed) {
    // The same chunk sealed for copy SEQ + 1 does not open in copy SEQ.
    Copy c = sample(1000, 0, 10);
    std::vector<Element> e = answer(c, KEY);
    Bytes other(STREAM_CHUNK_WIRE_MAX);
    other.resize(build_stream_chunk(other.data(), SENDER, SEQ + 1, CONTENT_TEXT, 0, 1,
                                    c.text.data(), (uint32_t)c.text.size(), KEY, NONCE));
    e[1].bytes = other;
    Read r = read(joined(e), KEY, 4096);
    EXPECT_EQ(r.failure, STREAM_FAIL_FORGED);
}

TEST(Stream, RefusalsLimitsAndOtherCopiesFailBeforeAnyPartIsKept) {
    Bytes refusal(STREAM_HEAD_WIRE_MAX);
    refusal.resize(
        build_stream_head(refusal.data(), 1, STREAM_NOT_SERVED, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(refusal.size(), (size_t)STREAM_HEAD_SIZE);
    EXPECT_EQ(read(refusal, nullptr, 100).failure, STREAM_FAIL_REFUSED);

    Copy c = sample(5000, 0, 5000);
    Bytes wire = joined(answer(c, nullptr));
    EXPECT_EQ(read(wire, nullptr, 100, ALL, 9999).failure, STREAM_FAIL_BEYOND_LIMIT);
    Read text = read(joined(answer(c, nullptr, 1u << CONTENT_TEXT)), nullptr, 100,
                     1u << CONTENT_TEXT, 5000);
    EXPECT_EQ(text.status, STREAM_DONE);
    bundle_free(&text.bundle);
    EXPECT_EQ(read(wire, nullptr, 100, ALL, 1u << 24, SENDER, SEQ + 1).failure,
              STREAM_FAIL_OTHER_COPY);
    // Asked by tag (no copy named): any copy's answer is read.
    Read by_tag = read(wire, nullptr, 100, ALL, 1u << 24, 0, 0);
    EXPECT_EQ(by_tag.status, STREAM_DONE);
    bundle_free(&by_tag.bundle);
    // A plain answer to a sealed request is no answer.
    EXPECT_EQ(read(wire, KEY, 100).failure, STREAM_FAIL_MALFORMED);
}

TEST(Stream, ChunkNoncesDifferByIndexKindAndFlag) {
    unsigned char a[SEAL_NONCE_SIZE], b[SEAL_NONCE_SIZE];
    stream_chunk_nonce(NONCE, 1, 0, 0, a);
    const uint32_t variants[][3] = {{1, 1, 0}, {2, 0, 0}, {1, 0, 1}, {1, 256, 0}};
    for (const auto &v : variants) {
        stream_chunk_nonce(NONCE, v[0], v[1], v[2], b);
        EXPECT_NE(0, memcmp(a, b, SEAL_NONCE_SIZE)) << v[0] << v[1] << v[2];
        EXPECT_NE(0, memcmp(NONCE, b, SEAL_NONCE_SIZE)); // never the manifest's nonce
    }
}

// ---- a part given to a sink ---------------------------------------------

// A sink that keeps what it is given, refuses the part once it holds
// `refuse_after` bytes (0: never), and counts its calls. With `hashes` it
// hashes the part itself, as a sink that hashes on a thread of its own
// does: its digest is the SHA-256 of the bytes it took (none when
// `no_digest`), and it may refuse the part at its close (`refuse_at_close`).
struct Recorder {
    Bytes got;
    uint32_t announced = 0;
    int opens = 0, closes = 0, drops = 0, takes_after_refusal = 0;
    int digests = 0, digests_before_close = 0;
    size_t refuse_after = 0;
    bool fail_open = false;
    bool refused = false;
    bool taken = false; // the platform took the finished part
    bool hashes = false;
    bool no_digest = false;
    bool refuse_at_close = false;
};

int rec_open(void *c, uint32_t size) {
    Recorder *r = (Recorder *)c;
    r->opens++;
    r->announced = size;
    return r->fail_open ? -1 : 0;
}

int rec_take(void *c, const unsigned char *data, uint32_t size) {
    Recorder *r = (Recorder *)c;
    if (r->refused) {
        r->takes_after_refusal++;
    }
    r->got.insert(r->got.end(), data, data + size);
    if (r->refuse_after != 0 && r->got.size() >= r->refuse_after) {
        r->refused = true;
        return -1;
    }
    return 0;
}

int rec_close(void *c) {
    Recorder *r = (Recorder *)c;
    r->closes++;
    return r->refuse_at_close ? -1 : 0;
}

int rec_digest(void *c, unsigned char out[SEAL_HASH_SIZE]) {
    Recorder *r = (Recorder *)c;
    r->digests++;
    r->digests_before_close += r->closes == 0;
    if (r->no_digest) {
        return -1;
    }
    seal_sha256(r->got.data(), r->got.size(), out);
    return 0;
}

void rec_drop(void *c) {
    Recorder *r = (Recorder *)c;
    if (!r->taken) {
        r->drops++;
    }
}

struct SinkRead {
    StreamStatus status;
    StreamFailure failure;
    uint32_t sunk, refused;
    ContentBundle bundle;
};

// As read(), with the text going to `rec`; the finished part is taken
// before the reader is freed, as a platform takes it.
SinkRead read_into(Recorder *rec, const Bytes &wire, const unsigned char *key, size_t step) {
    StreamSink sink = {rec_open, rec_take, rec_close,
                       rec_drop, rec,      rec->hashes ? rec_digest : nullptr};
    StreamReader r;
    EXPECT_EQ(0, stream_reader_start(&r, key != nullptr ? 2 : 1, key, SENDER, SEQ, ALL, 1u << 24));
    stream_reader_set_sink(&r, CONTENT_TEXT, &sink);
    StreamStatus s = feed_in_steps(&r, wire, step);
    SinkRead out = {s, r.failure, r.sunk, r.refused, {}};
    if (s == STREAM_DONE) {
        bundle_move(&out.bundle, &r.bundle);
        rec->taken = (r.sunk & (1u << CONTENT_TEXT)) != 0;
    }
    stream_reader_free(&r);
    return out;
}

TEST(StreamSink, APartGoesToItsSinkWholeInAnyCutAndNeverIntoTheBundle) {
    Copy c = sample(200000, 3000, 65536);
    const unsigned char *keys[] = {nullptr, KEY};
    const size_t steps[] = {5, 4096, 65548, 1u << 24};
    for (const unsigned char *key : keys) {
        Bytes wire = joined(answer(c, key));
        for (size_t step : steps) {
            Recorder rec;
            SinkRead r = read_into(&rec, wire, key, step);
            ASSERT_EQ(r.status, STREAM_DONE) << step << " " << stream_failure_message(r.failure);
            EXPECT_EQ(rec.opens, 1);
            EXPECT_EQ(rec.announced, c.text.size());
            EXPECT_TRUE(rec.got == c.text) << step << (key ? " sealed" : " plain");
            EXPECT_EQ(rec.closes, 1);
            EXPECT_EQ(rec.drops, 0);
            EXPECT_EQ(r.sunk, 1u << CONTENT_TEXT);
            EXPECT_EQ(r.refused, 0u);
            EXPECT_FALSE(bundle_has(&r.bundle, CONTENT_TEXT));
            EXPECT_TRUE(same(r.bundle, CONTENT_HTML, c.html));
            EXPECT_TRUE(same(r.bundle, CONTENT_IMAGE, c.image));
            bundle_free(&r.bundle);
        }
    }
}

// What a sink was given before a fault is let go: the reader drops it, and
// nothing of the part is counted as come.
TEST(StreamSink, AFaultDropsWhatTheSinkBuilt) {
    struct Row {
        const char *what;
        void (*alter)(std::vector<Element> &);
        StreamFailure plain, sealed;
    } rows[] = {
        {"one text byte flipped", [](std::vector<Element> &e) { e[2].bytes[100] ^= 0x20; },
         STREAM_FAIL_HASH, STREAM_FAIL_FORGED},
        {"stops inside the text", [](std::vector<Element> &e) { e.resize(3); }, STREAM_FAIL_SHORTER,
         STREAM_FAIL_SHORTER},
        {"a byte behind the end (the text was closed)",
         [](std::vector<Element> &e) { e.back().bytes.push_back(0); }, STREAM_FAIL_LONGER,
         STREAM_FAIL_LONGER},
        {"the image's bytes altered (the text was closed)",
         [](std::vector<Element> &e) { e[5].bytes[STREAM_CHUNK_HEADER] ^= 1; }, STREAM_FAIL_HASH,
         STREAM_FAIL_FORGED},
    };
    Copy c = sample(200000, 0, 1000);
    for (const Row &row : rows) {
        for (int sealed = 0; sealed < 2; sealed++) {
            const unsigned char *key = sealed ? KEY : nullptr;
            std::vector<Element> e = answer(c, key);
            row.alter(e);
            Recorder rec;
            SinkRead r = read_into(&rec, joined(e), key, 1000);
            EXPECT_EQ(r.status, STREAM_FAILED) << row.what;
            EXPECT_EQ(r.failure, sealed ? row.sealed : row.plain) << row.what;
            EXPECT_EQ(rec.drops, 1) << row.what;
            EXPECT_EQ(r.sunk, 0u) << row.what;
        }
    }
}

// A sink that refuses its part (a text that is no UTF-8) is given nothing
// more of it, while the answer is still read and every hash checked: a
// wrong hash is reported before the refusal, as when the text is judged
// whole after the answer.
TEST(StreamSink, ARefusedPartIsReadOnAndItsHashStillWins) {
    Copy c = sample(200000, 0, 1000);
    for (int sealed = 0; sealed < 2; sealed++) {
        const unsigned char *key = sealed ? KEY : nullptr;
        Recorder rec;
        rec.refuse_after = 70000; // inside the second chunk
        SinkRead r = read_into(&rec, joined(answer(c, key)), key, 3000);
        ASSERT_EQ(r.status, STREAM_DONE);
        EXPECT_EQ(r.refused, 1u << CONTENT_TEXT);
        EXPECT_EQ(r.sunk, 0u);
        EXPECT_EQ(rec.takes_after_refusal, 0);
        EXPECT_EQ(rec.closes, 0);
        EXPECT_EQ(rec.drops, 1);
        EXPECT_TRUE(same(r.bundle, CONTENT_IMAGE, c.image));
        bundle_free(&r.bundle);

        std::vector<Element> e = answer(c, key);
        e[4].bytes[STREAM_CHUNK_HEADER + 1] ^= 1; // the text's last chunk, after the refusal
        Recorder again;
        again.refuse_after = 70000;
        SinkRead bad = read_into(&again, joined(e), key, 3000);
        EXPECT_EQ(bad.failure, sealed ? STREAM_FAIL_FORGED : STREAM_FAIL_HASH);
    }
}

TEST(StreamSink, ASinkWithoutRoomFailsTheAnswerAtItsManifest) {
    Copy c = sample(5000, 0, 100);
    Recorder rec;
    rec.fail_open = true;
    SinkRead r = read_into(&rec, joined(answer(c, nullptr)), nullptr, 100);
    EXPECT_EQ(r.failure, STREAM_FAIL_NO_MEMORY);
    EXPECT_TRUE(rec.got.empty());
    EXPECT_EQ(rec.drops, 0); // never opened
}

// A sink that hashes its part itself: the reader compares the digest the
// sink gives once it is closed, and every outcome is the one of a part the
// reader hashes: a byte flipped on the way fails the answer as a wrong
// hash (before the sink's own refusal, and whatever it built is dropped),
// a sink without a digest fails it the same way, and a whole part arrives
// in any cut, plain and sealed.
TEST(StreamSink, ASinkThatHashesItsPartIsJudgedByItsDigestAfterItsClose) {
    struct Row {
        const char *what;
        bool flip;            // one text byte altered in a plain answer
        bool no_digest;       // the sink has no digest to give
        bool refuse_at_close; // the sink refuses the part at its close
        StreamStatus status;
        StreamFailure failure;
        uint32_t sunk, refused;
    } rows[] = {
        {"whole", false, false, false, STREAM_DONE, STREAM_OK, 1u << CONTENT_TEXT, 0},
        {"one text byte flipped", true, false, false, STREAM_FAILED, STREAM_FAIL_HASH, 0, 0},
        {"no digest", false, true, false, STREAM_FAILED, STREAM_FAIL_HASH, 0, 0},
        {"refused at its close", false, false, true, STREAM_DONE, STREAM_OK, 0, 1u << CONTENT_TEXT},
        {"refused at its close, a byte flipped", true, false, true, STREAM_FAILED, STREAM_FAIL_HASH,
         0, 0},
    };
    Copy c = sample(200000, 0, 1000);
    const size_t steps[] = {7, 65548, 1u << 24};
    for (const Row &row : rows) {
        for (int sealed = 0; sealed < 2; sealed++) {
            // A sealed chunk altered fails its tag before any hash is made.
            if (sealed && row.flip) {
                continue;
            }
            const unsigned char *key = sealed ? KEY : nullptr;
            std::vector<Element> e = answer(c, key);
            if (row.flip) {
                e[2].bytes[STREAM_CHUNK_HEADER + 100] ^= 0x20;
            }
            for (size_t step : steps) {
                std::string what = std::string(row.what) + (sealed ? " sealed" : " plain") +
                                   " in steps of " + std::to_string(step);
                Recorder rec;
                rec.hashes = true;
                rec.no_digest = row.no_digest;
                rec.refuse_at_close = row.refuse_at_close;
                SinkRead r = read_into(&rec, joined(e), key, step);
                EXPECT_EQ(r.status, row.status) << what;
                EXPECT_EQ(r.failure, row.failure) << what;
                EXPECT_EQ(r.sunk, row.sunk) << what;
                EXPECT_EQ(r.refused, row.refused) << what;
                EXPECT_EQ(rec.got.size(), c.text.size()) << what << ": every byte to the sink";
                EXPECT_EQ(rec.closes, 1) << what;
                EXPECT_EQ(rec.digests, 1) << what;
                EXPECT_EQ(rec.digests_before_close, 0) << what;
                // Dropped unless the platform took the finished part.
                EXPECT_EQ(rec.drops, row.sunk != 0 ? 0 : 1) << what;
                if (r.status == STREAM_DONE) {
                    EXPECT_TRUE(same(r.bundle, CONTENT_IMAGE, c.image)) << what;
                } else {
                    EXPECT_EQ(bundle_total(&r.bundle), 0u) << what;
                }
                bundle_free(&r.bundle);
            }
        }
    }
}

// A sink that hashes its part and refuses it part way is given nothing
// more of it: the part is refused (the copy fails as a bad text), its hash
// left unchecked, and the rest of the answer is still read and checked.
TEST(StreamSink, ASinkThatHashesAndRefusesEarlyLeavesThePartRefused) {
    Copy c = sample(200000, 0, 1000);
    for (int flip_image = 0; flip_image < 2; flip_image++) {
        std::vector<Element> e = answer(c, nullptr);
        if (flip_image) {
            e[5].bytes[STREAM_CHUNK_HEADER] ^= 1;
        }
        Recorder rec;
        rec.hashes = true;
        rec.refuse_after = 70000;
        SinkRead r = read_into(&rec, joined(e), nullptr, 3000);
        EXPECT_EQ(rec.takes_after_refusal, 0);
        EXPECT_EQ(rec.closes, 0);
        EXPECT_EQ(rec.digests, 0);
        EXPECT_EQ(rec.drops, 1);
        if (flip_image) {
            EXPECT_EQ(r.failure, STREAM_FAIL_HASH);
        } else {
            ASSERT_EQ(r.status, STREAM_DONE);
            EXPECT_EQ(r.refused, 1u << CONTENT_TEXT);
            EXPECT_EQ(r.sunk, 0u);
        }
        bundle_free(&r.bundle);
    }
}

} // namespace
