// libFuzzer target: any bytes a TCP peer may send, on either end of a pull.
// Input byte 0 picks the end, byte 1 how the bytes are cut into reads, the
// rest is what the peer sent:
// 0  a request, judged in plain and in sealed mode; a request taken in plain
//    mode rebuilds to the same bytes, and none is taken in sealed mode
//    (nobody without the key can make one);
// 1  the same bytes into the sender's connection table: it answers only
//    with a head of its own ("TvSt") and ends every connection within a
//    bounded number of sends;
// 2  an answer, read by a receiver's reader: it ends whole only with every
//    part it asked for matching the manifest's size and SHA-256, within its
//    limit, and hands nothing out when it fails; an answer read whole is
//    sealed again under the group key and must read the same, and with one
//    bit flipped (chosen by byte 1) must fail; read again with its text going
//    to a sink that makes it UTF-16 piece by piece, it ends the same, the
//    sink refuses exactly the texts that are no UTF-8, and a text it takes is
//    the one its whole bytes give.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "clip/utf8_stream.h"
#include "content/request.h"
#include "content/serve.h"
#include "content/stream.h"
#include "net/frame.h"

namespace {

const unsigned char KEY[SEAL_KEY_SIZE] = {0x42, 1, 2, 3};
const unsigned char NONCE[SEAL_NONCE_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
const char FIELD[32] = "Tavlon";
const uint64_t WALL = 1767225600000ULL;
const uint64_t LIMIT = 100000;
const uint32_t ALL = 1u << 1 | 1u << 2 | 1u << 3;

void require(bool condition) {
    if (!condition)
        abort();
}

void fuzz_request(const uint8_t *data, size_t size) {
    ContentRequest r;
    RequestVerdict plain = check_request(data, (uint32_t)size, FIELD, nullptr, WALL, &r);
    require(request_verdict_message(plain)[0] != '?');
    if (plain == REQUEST_OK) {
        require(size == REQUEST_PLAIN_SIZE);
        unsigned char again[REQUEST_MAX_SIZE];
        require(build_plain_request(again, &r, FIELD) == size);
        require(memcmp(again, data, size) == 0);
        require((r.sender_id != 0) == (r.tag == 0) && (r.kinds & ~ALL) == 0 && r.kinds != 0);
    }
    require(check_request(data, (uint32_t)size, FIELD, KEY, WALL, &r) != REQUEST_OK);
}

void fuzz_serve(const uint8_t *data, size_t size, size_t step) {
    serve_reset();
    ContentBundle b = {};
    bundle_set(&b, CONTENT_TEXT, "served text", 11);
    Offer manifest;
    require(serve_manifest(&b, 12345, 0, 0, &manifest) == 0);
    serve_set_copy(&b, 0x77, 5, 5, &manifest, 0);
    int evict;
    int slot = serve_accept(0, &evict);
    require(slot >= 0);
    ServeStep step_result = SERVE_READ;
    for (size_t at = 0; at < size && step_result == SERVE_READ; at += step) {
        size_t n = size - at < step ? size - at : step;
        step_result = serve_received(slot, data + at, (uint32_t)n, FIELD, nullptr, WALL, 1);
    }
    int sends = 0;
    while (step_result == SERVE_SEND) {
        uint32_t n;
        const unsigned char *out = serve_output(slot, &n);
        require(out != nullptr && n > 0);
        if (sends == 0)
            require(n >= STREAM_HEAD_SIZE && memcmp(out, "TvSt", 4) == 0);
        step_result = serve_sent(slot, n, 2);
        require(++sends < 10);
    }
    if (step_result == SERVE_READ)
        require(serve_expired(SERVE_REQUEST_MS) == slot);
    require(serve_open_count() == 0);
    serve_reset();
}

// A text sink as the Windows receiver's: UTF-16 made as the bytes come.
struct Utf16Sink {
    std::vector<uint16_t> units;
    uint32_t count;
    uint32_t room;
    Utf8Stream utf8;
    bool open;
};

int sink_open(void *c, uint32_t size) {
    Utf16Sink *k = (Utf16Sink *)c;
    require(!k->open);
    k->units.assign((size_t)size + 1, 0);
    k->count = 0;
    k->room = size + 1;
    utf8_stream_begin(&k->utf8);
    k->open = true;
    return 0;
}

int sink_take(void *c, const unsigned char *data, uint32_t size) {
    Utf16Sink *k = (Utf16Sink *)c;
    require(k->open && (uint64_t)k->count + size < k->room);
    uint32_t n;
    if (utf8_stream_decode(&k->utf8, data, size, k->units.data() + k->count, &n) != 0)
        return -1;
    k->count += n;
    return 0;
}

int sink_close(void *c) {
    return utf8_stream_end(&((Utf16Sink *)c)->utf8);
}

void sink_drop(void *c) {
    ((Utf16Sink *)c)->open = false;
}

// Reads `size` bytes in pieces of `step`; DONE, MORE (never closed) or FAILED.
// With `text` (not null) the text goes to that sink; *refused tells whether
// it refused it.
StreamStatus read_answer(const uint8_t *data, size_t size, size_t step, const unsigned char *key,
                         ContentBundle *out, Offer *manifest, Utf16Sink *text = nullptr,
                         bool *refused = nullptr) {
    StreamReader r;
    require(stream_reader_start(&r, key != nullptr ? 2 : 1, key, 0, 0, ALL, LIMIT) == 0);
    StreamSink sink = {sink_open, sink_take, sink_close, sink_drop, text, nullptr};
    if (text != nullptr)
        stream_reader_set_sink(&r, CONTENT_TEXT, &sink);
    StreamStatus s = STREAM_MORE;
    for (size_t at = 0; at < size && s != STREAM_FAILED; at += step) {
        size_t n = size - at < step ? size - at : step;
        s = stream_reader_feed(&r, data + at, (uint32_t)n);
    }
    if (s == STREAM_MORE)
        s = stream_reader_closed(&r);
    require(stream_failure_message(r.failure)[0] != '?');
    if (s == STREAM_DONE) {
        *manifest = r.manifest;
        bundle_move(out, &r.bundle);
        if (refused != nullptr)
            *refused = (r.refused & (1u << CONTENT_TEXT)) != 0;
    } else {
        require(bundle_total(&r.bundle) == 0);
        require(text == nullptr || !text->open); // what the sink built was dropped
    }
    stream_reader_free(&r);
    return s;
}

// The answer of `manifest` and `b` as a sealed sender writes it.
std::vector<unsigned char> sealed_answer(const Offer &manifest, const ContentBundle &b) {
    std::vector<unsigned char> out(STREAM_HEAD_WIRE_MAX);
    out.resize(
        build_stream_head(out.data(), 2, STREAM_COPY_FOLLOWS, 0x99, 3, &manifest, KEY, NONCE));
    std::vector<unsigned char> chunk(STREAM_CHUNK_WIRE_MAX);
    for (uint32_t i = 0; i < manifest.part_count; i++) {
        const OfferPart &p = manifest.part[i];
        const ContentPart &part = b.part[p.kind];
        uint32_t at = 0, index = 0;
        do {
            uint32_t n = part.size - at < (uint32_t)STREAM_CHUNK_MAX ? part.size - at
                                                                     : (uint32_t)STREAM_CHUNK_MAX;
            uint32_t built = build_stream_chunk(chunk.data(), 0x99, 3, p.kind, index++,
                                                at + n == part.size, part.data + at, n, KEY, NONCE);
            require(built > 0);
            out.insert(out.end(), chunk.begin(), chunk.begin() + built);
            at += n;
        } while (at < part.size);
    }
    return out;
}

void fuzz_answer(const uint8_t *data, size_t size, size_t step, uint8_t selector) {
    ContentBundle b = {};
    Offer manifest;
    if (read_answer(data, size, step, nullptr, &b, &manifest) != STREAM_DONE)
        return;
    uint64_t total = 0;
    for (uint32_t i = 0; i < manifest.part_count; i++) {
        const OfferPart &p = manifest.part[i];
        require(bundle_has(&b, (int)p.kind) && b.part[p.kind].size == p.size);
        unsigned char digest[SEAL_HASH_SIZE];
        require(seal_sha256(b.part[p.kind].data, p.size, digest) == SEAL_OK);
        require(memcmp(digest, p.sha256, SEAL_HASH_SIZE) == 0);
        total += p.size;
    }
    require(total <= LIMIT);

    // The text to a sink, the same bytes cut at the same places.
    Utf16Sink text = {};
    ContentBundle rest = {};
    Offer rest_manifest;
    bool refused = false;
    require(read_answer(data, size, step, nullptr, &rest, &rest_manifest, &text, &refused) ==
            STREAM_DONE);
    require(!bundle_has(&rest, CONTENT_TEXT));
    bundle_free(&rest);
    if (bundle_has(&b, CONTENT_TEXT)) {
        const ContentPart &t = b.part[CONTENT_TEXT];
        require(refused == !utf8_valid((const char *)t.data, t.size));
        if (!refused) {
            Utf8Stream whole;
            utf8_stream_begin(&whole);
            std::vector<uint16_t> units((size_t)t.size + 1);
            uint32_t n;
            require(utf8_stream_decode(&whole, t.data, t.size, units.data(), &n) == 0);
            require(n == text.count && n <= t.size &&
                    memcmp(units.data(), text.units.data(), n * sizeof(uint16_t)) == 0);
        }
    }

    std::vector<unsigned char> sealed = sealed_answer(manifest, b);
    ContentBundle again = {};
    Offer again_manifest;
    require(read_answer(sealed.data(), sealed.size(), step, KEY, &again, &again_manifest) ==
            STREAM_DONE);
    for (int kind = 1; kind <= 3; kind++) {
        require(bundle_has(&b, kind) == bundle_has(&again, kind));
        if (bundle_has(&b, kind))
            require(b.part[kind].size == again.part[kind].size &&
                    memcmp(b.part[kind].data, again.part[kind].data, b.part[kind].size) == 0);
    }
    bundle_free(&again);
    size_t bit = ((size_t)selector * 2654435761u) % (sealed.size() * 8);
    sealed[bit / 8] ^= (unsigned char)(1u << (bit % 8));
    ContentBundle none = {};
    require(read_answer(sealed.data(), sealed.size(), step, KEY, &none, &again_manifest) !=
            STREAM_DONE);
    bundle_free(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size) {
    if (input_size < 2)
        return 0;
    const uint8_t *data = input + 2;
    size_t size = input_size - 2;
    size_t step = 1 + (size_t)input[1] * 61;
    switch (input[0] % 3) {
    case 0:
        fuzz_request(data, size);
        break;
    case 1:
        fuzz_serve(data, size, step);
        break;
    default:
        fuzz_answer(data, size, step, input[1]);
        break;
    }
    return 0;
}
