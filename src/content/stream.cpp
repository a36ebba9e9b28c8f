// The answer stream: its writer's two builders and its reader.
#include "content/stream.h"

#include <stdlib.h>
#include <string.h>

#include "net/le.h"

namespace {

// The writer half lays out a head or one chunk in the caller's buffer, sealing it in place when a
// key is given. The reader half is a state machine driven by stream_reader_feed: it gathers `need`
// bytes in `held`, hands them to the step for the current phase, and that step checks them and
// sets the next phase and `need`. Plain chunk data skips `held` and lands directly in its part or
// sink. A failed check goes through fail, which releases what was collected and leaves the reader
// in its end phase. Both halves derive a chunk's nonce and authenticated data with the same
// helpers, so these must change together.
const unsigned char MAGIC[4] = {0x54, 0x76, 0x53, 0x74}; // "TvSt"
// VERSION is the value of head byte 4; the AT_ names are byte offsets. The length at 20 takes four
// bytes and so ends the 24-byte head.
enum { VERSION = 1, AT_MODE = 5, AT_ANSWER = 6, AT_SENDER = 8, AT_SEQUENCE = 16, AT_LENGTH = 20 };
// Eight bytes of sender id, four of sequence, then the 12-byte chunk header: 24 in all.
enum { AAD_SIZE = 12 + STREAM_CHUNK_HEADER };

// The two chunk phases alternate until the last part asked for is complete; PHASE_END stands for
// success and failure alike, told apart by `failure`.
enum Phase { PHASE_HEAD, PHASE_MANIFEST, PHASE_CHUNK_HEADER, PHASE_CHUNK_DATA, PHASE_END };

// The sender id and sequence are not in the chunk header, so they are added here: a chunk sealed
// for another copy then fails its tag even if its header fits.
void chunk_aad(unsigned char *aad, uint64_t sender_id, uint32_t sequence,
               const unsigned char *header) {
    le_put64(aad, sender_id);
    le_put32(aad + 8, sequence);
    memcpy(aad + 12, header, STREAM_CHUNK_HEADER);
}

// The sinks opened let go of what they hold (once).
void drop_sinks(StreamReader *r) {
    for (uint32_t kind = 1; kind <= CONTENT_KINDS; kind++) {
        if (r->opened & (1u << kind)) {
            r->sink[kind]->drop(r->sink[kind]->context);
        }
    }
    // Clearing the bits makes a second call do nothing, as when stream_reader_free follows a
    // failure.
    r->opened = 0;
}

StreamStatus fail(StreamReader *r, StreamFailure failure) {
    r->failure = failure;
    r->phase = PHASE_END;
    bundle_free(&r->bundle);
    drop_sinks(r);
    // No part of a failed answer may count as complete, even one whose sink had already closed
    // well.
    r->sunk = 0;
    return STREAM_FAILED;
}

// The part being read goes to a sink (which has not refused it).
const StreamSink *feeding(const StreamReader *r) {
    uint32_t kind = r->manifest.part[r->part].kind;
    return (r->opened & ~r->refused & (1u << kind)) ? r->sink[kind] : nullptr;
}

// The part being read goes to a sink that hashes it itself.
int sink_hashes(const StreamReader *r) {
    // This ignores refusals on purpose: the reader never began hashing for such a sink, so it has
    // no hash of its own to fall back on when the sink refuses early.
    const StreamSink *sink = r->sink[r->manifest.part[r->part].kind];
    return sink != nullptr && sink->digest != nullptr;
}

// The next `size` bytes of the part being read: hashed as they land (the
// part's end only compares) unless its sink hashes them, and copied into its
// block unless they lie there already, or given to its sink. A sink that
// refuses them is given nothing more of the part.
void land(StreamReader *r, const unsigned char *data, uint32_t size) {
    uint32_t kind = r->manifest.part[r->part].kind;
    if (!sink_hashes(r)) {
        seal_hash_update(&r->hash, data, size);
    }
    if (r->sink[kind] == nullptr) {
        // `filled` is still the offset of these bytes here; callers advance it after land returns.
        unsigned char *into = r->bundle.part[kind].data + r->filled;
        if (into != data) {
            memcpy(into, data, size);
        }
        return;
    }
    const StreamSink *sink = feeding(r);
    // A refusal does not fail the answer. Later bytes of the part are still counted and, unless
    // the sink was to hash them, still hashed.
    if (sink != nullptr && sink->take(sink->context, data, size) != 0) {
        r->refused |= 1u << kind;
    }
}

// The next part asked for from manifest index `from` on, or part_count.
uint32_t next_wanted(const StreamReader *r, uint32_t from) {
    // Parts not asked for are skipped without expecting any bytes for them. With parts of kinds 1,
    // 2, 3 and `kinds` 10 (bits 1 and 3), the search from 0 gives index 0 and the search from 1
    // gives index 2.
    while (from < r->manifest.part_count && !(r->kinds & (1u << r->manifest.part[from].kind))) {
        from++;
    }
    return from;
}

// Moves to the first chunk of the next part asked for, or ends the answer:
// every part's hash was compared at its last chunk.
StreamStatus begin_part(StreamReader *r, uint32_t from) {
    r->part = next_wanted(r, from);
    r->chunk_index = 0;
    r->filled = 0;
    r->have = 0;
    // Also reached directly from the manifest when it lists none of the kinds asked for: the
    // answer is then done without a chunk.
    if (r->part >= r->manifest.part_count) {
        r->phase = PHASE_END;
        return STREAM_DONE;
    }
    seal_hash_begin(&r->hash);
    r->phase = PHASE_CHUNK_HEADER;
    r->need = STREAM_CHUNK_HEADER;
    return STREAM_MORE;
}

// The part's last chunk is in: its hash, made as its bytes came (by the
// reader, or by its sink once the sink is closed), must be the manifest's.
StreamStatus end_part(StreamReader *r) {
    const unsigned char *want = r->manifest.part[r->part].sha256;
    const StreamSink *sink = feeding(r);
    uint32_t bit = 1u << r->manifest.part[r->part].kind;
    unsigned char digest[SEAL_HASH_SIZE];
    // The reader's own hash is compared before the sink is closed, so a sink without `digest`
    // never sees close for a part whose bytes were wrong.
    if (!sink_hashes(r)) {
        seal_hash_end(&r->hash, digest);
        if (memcmp(digest, want, SEAL_HASH_SIZE) != 0) {
            return fail(r, STREAM_FAIL_HASH);
        }
    }
    // Either the part lies in the bundle or its sink refused it earlier; there is nothing to close
    // in both cases.
    if (sink == nullptr) {
        return begin_part(r, r->part + 1);
    }
    int closed = sink->close(sink->context);
    // The digest is asked for only after close, and it is checked even if close refused the part:
    // wrong bytes outweigh a refusal.
    if (sink->digest != nullptr &&
        (sink->digest(sink->context, digest) != 0 || memcmp(digest, want, SEAL_HASH_SIZE) != 0)) {
        return fail(r, STREAM_FAIL_HASH);
    }
    r->sunk |= closed == 0 ? bit : 0;
    r->refused |= closed == 0 ? 0 : bit;
    return begin_part(r, r->part + 1);
}

StreamStatus take_head(StreamReader *r) {
    const unsigned char *h = r->held;
    if (memcmp(h, MAGIC, sizeof MAGIC) != 0 || h[4] != VERSION || h[AT_MODE] != r->mode) {
        return fail(r, STREAM_FAIL_MALFORMED);
    }
    // The answer code is looked at before the sender id, sequence and length, because
    // build_stream_head leaves those zero in a refusal.
    r->answer = h[AT_ANSWER];
    if (r->answer == STREAM_BUSY) {
        return fail(r, STREAM_FAIL_BUSY);
    }
    if (r->answer != STREAM_COPY_FOLLOWS) {
        return fail(r, STREAM_FAIL_REFUSED);
    }
    r->got_sender_id = le_get64(h + AT_SENDER);
    r->got_sequence = le_get32(h + AT_SEQUENCE);
    uint32_t n = le_get32(h + AT_LENGTH);
    // A `sender_id` of 0 accepts whichever copy comes; got_sender_id and got_sequence then tell
    // which one it was, and sealed chunks are checked against them.
    if (r->sender_id != 0 && (r->got_sender_id != r->sender_id || r->got_sequence != r->sequence)) {
        return fail(r, STREAM_FAIL_OTHER_COPY);
    }
    // The length comes from the wire and decides how much is gathered next, so it is bounded
    // first; the minimum is a manifest with one part.
    if (n < OFFER_MANIFEST_FIXED + OFFER_PART_SIZE || n > OFFER_MANIFEST_MAX) {
        return fail(r, STREAM_FAIL_MALFORMED);
    }
    r->phase = PHASE_MANIFEST;
    // `have` is not reset: the head stays at the front of `held`, as the manifest's authenticated
    // data. For a plain manifest of 100 bytes `need` becomes 124, of which 24 are already there.
    r->need = STREAM_HEAD_SIZE + n + (r->sealed ? SEAL_NONCE_SIZE + SEAL_TAG_SIZE : 0);
    return STREAM_MORE;
}

StreamStatus take_manifest(StreamReader *r) {
    unsigned char *m = r->held + STREAM_HEAD_SIZE;
    uint32_t n = le_get32(r->held + AT_LENGTH);
    if (r->sealed) {
        // Kept beyond this step, since each chunk's nonce is derived from it.
        memcpy(r->nonce, m, SEAL_NONCE_SIZE);
        unsigned char *body = m + SEAL_NONCE_SIZE;
        // Decrypts in place: behind the head lie the nonce, `n` bytes of ciphertext and the tag.
        int status =
            seal_decrypt(r->key, r->nonce, r->held, STREAM_HEAD_SIZE, body, n, body + n, body);
        if (status == SEAL_TAG_MISMATCH) {
            return fail(r, STREAM_FAIL_FORGED);
        }
        if (status != SEAL_OK) {
            return fail(r, STREAM_FAIL_CRYPTO);
        }
        m = body;
    }
    if (read_offer_manifest(m, n, &r->manifest) != 0) {
        return fail(r, STREAM_FAIL_MALFORMED);
    }
    // The sum is 64 bits wide so that several 32-bit sizes cannot wrap past the limit. It is
    // checked before a block is allocated or a sink opened.
    uint64_t total = 0;
    for (uint32_t i = 0; i < r->manifest.part_count; i++) {
        if (r->kinds & (1u << r->manifest.part[i].kind)) {
            total += r->manifest.part[i].size;
        }
    }
    if (total > r->limit) {
        return fail(r, STREAM_FAIL_BEYOND_LIMIT);
    }
    for (uint32_t i = 0; i < r->manifest.part_count; i++) {
        const OfferPart *p = &r->manifest.part[i];
        if (!(r->kinds & (1u << p->kind))) {
            continue;
        }
        const StreamSink *sink = r->sink[p->kind];
        if (sink != nullptr) {
            if (sink->open(sink->context, p->size) != 0) {
                return fail(r, STREAM_FAIL_NO_MEMORY);
            }
            // Set only after open succeeded, so a sink that could not open is not dropped, while
            // those opened before it are.
            r->opened |= 1u << p->kind;
            continue;
        }
        // The extra byte keeps an empty part from asking for malloc(0), which may return null and
        // would pass for a lack of memory.
        unsigned char *block = (unsigned char *)malloc((size_t)p->size + 1);
        if (block == nullptr) {
            return fail(r, STREAM_FAIL_NO_MEMORY);
        }
        bundle_adopt(&r->bundle, (int)p->kind, block, p->size);
    }
    return begin_part(r, 0);
}

StreamStatus end_plain_chunk(StreamReader *r);

StreamStatus take_chunk_header(StreamReader *r) {
    const unsigned char *c = r->held;
    const OfferPart *p = &r->manifest.part[r->part];
    uint32_t kind = c[0], flags = c[1], index = le_get32(c + 4), n = le_get32(c + 8);
    // The index must be exactly the next one, so a repeated or missing chunk stops here. In sealed
    // mode the header is not yet authenticated; its tag is checked once the data is in.
    if (kind != p->kind || (flags & ~(uint32_t)STREAM_LAST_CHUNK) != 0 || c[2] != 0 || c[3] != 0 ||
        index != r->chunk_index || n > STREAM_CHUNK_MAX) {
        return fail(r, STREAM_FAIL_MALFORMED);
    }
    // Cannot wrap: the checks below keep `filled` from passing the part's size.
    uint32_t left = p->size - r->filled;
    if (n > left) {
        return fail(r, STREAM_FAIL_LONGER);
    }
    // The last chunk must hold exactly what is left and an earlier one at least 1 byte less. With
    // 100 bytes left, a last chunk has n = 100 and another has 1 to 99. An empty part is thus a
    // single last chunk with n = 0.
    int last = (flags & STREAM_LAST_CHUNK) != 0;
    if (last && n < left) {
        return fail(r, STREAM_FAIL_SHORTER);
    }
    if (!last && n == left) {
        return fail(r, STREAM_FAIL_LONGER); // a chunk after the part's last byte is announced
    }
    // An empty chunk that is not the last would bring the part no further.
    if (!last && n == 0) {
        return fail(r, STREAM_FAIL_MALFORMED);
    }
    r->phase = PHASE_CHUNK_DATA;
    // Plain bytes go straight into the part (or its sink); sealed ones are
    // gathered behind the header (their authenticated data) with their tag,
    // then opened.
    if (r->sealed) {
        // `have` stays at the header's 12 bytes, so the data and tag are gathered behind it.
        r->need = STREAM_CHUNK_HEADER + n + SEAL_TAG_SIZE;
        return STREAM_MORE;
    }
    // From here `need` and `have` count data bytes alone, while `held` keeps the header for
    // end_plain_chunk.
    r->need = n;
    r->have = 0;
    // Without data to wait for, the chunk ends at once; otherwise an answer ending in an empty
    // part would not report STREAM_DONE with its last byte.
    return n == 0 ? end_plain_chunk(r) : STREAM_MORE;
}

// A plain chunk's bytes are all in its part; the header (its flags) is
// still in `held`.
StreamStatus end_plain_chunk(StreamReader *r) {
    r->chunk_index++;
    if (r->held[1] & STREAM_LAST_CHUNK) {
        return end_part(r);
    }
    r->phase = PHASE_CHUNK_HEADER;
    r->need = STREAM_CHUNK_HEADER;
    r->have = 0;
    return STREAM_MORE;
}

StreamStatus take_sealed_chunk(StreamReader *r) {
    const OfferPart *p = &r->manifest.part[r->part];
    const unsigned char *c = r->held;
    // take_chunk_header has already checked these fields, so `n` fits both `held` and the rest of
    // the part's block.
    uint32_t flags = c[1], n = le_get32(c + 8);
    unsigned char nonce[SEAL_NONCE_SIZE];
    stream_chunk_nonce(r->nonce, p->kind, r->chunk_index, flags, nonce);
    unsigned char aad[AAD_SIZE];
    chunk_aad(aad, r->got_sender_id, r->got_sequence, c);
    // A part that goes to a sink is opened where it lies.
    unsigned char *into = r->sink[p->kind] != nullptr ? r->held + STREAM_CHUNK_HEADER
                                                      : r->bundle.part[p->kind].data + r->filled;
    int status = seal_decrypt(r->key, nonce, aad, AAD_SIZE, r->held + STREAM_CHUNK_HEADER, n,
                              r->held + STREAM_CHUNK_HEADER + n, into);
    if (status == SEAL_TAG_MISMATCH) {
        return fail(r, STREAM_FAIL_FORGED);
    }
    if (status != SEAL_OK) {
        return fail(r, STREAM_FAIL_CRYPTO);
    }
    // Reached only once the tag verified, so a sink is never given unauthenticated bytes. For a
    // bundle part the bytes already lie in place and land just hashes them.
    land(r, into, n);
    r->filled += n;
    r->chunk_index++;
    if (flags & STREAM_LAST_CHUNK) {
        return end_part(r);
    }
    r->phase = PHASE_CHUNK_HEADER;
    r->need = STREAM_CHUNK_HEADER;
    r->have = 0;
    return STREAM_MORE;
}

} // namespace

void stream_chunk_nonce(const unsigned char base[SEAL_NONCE_SIZE], uint32_t kind, uint32_t index,
                        uint32_t flags, unsigned char out[SEAL_NONCE_SIZE]) {
    // GCM must not use a nonce twice under one key. The index restarts at 0 for each part, so the
    // kind keeps their first chunks apart. For index 258 (0x0102), byte 0 is XORed with 2 and byte
    // 1 with 1.
    memcpy(out, base, SEAL_NONCE_SIZE);
    for (int i = 0; i < 4; i++) {
        out[i] ^= (unsigned char)(index >> (8 * i) & 0xFF);
    }
    out[4] ^= (unsigned char)kind;
    out[5] ^= (unsigned char)flags;
}

uint32_t build_stream_head(unsigned char *out, uint32_t mode, uint32_t answer, uint64_t sender_id,
                           uint32_t sequence, const Offer *manifest, const unsigned char *key,
                           const unsigned char nonce[SEAL_NONCE_SIZE]) {
    memset(out, 0, STREAM_HEAD_SIZE);
    memcpy(out, MAGIC, sizeof MAGIC);
    out[4] = VERSION;
    out[AT_MODE] = (unsigned char)mode;
    out[AT_ANSWER] = (unsigned char)answer;
    if (answer != STREAM_COPY_FOLLOWS || manifest == nullptr) {
        return STREAM_HEAD_SIZE;
    }
    uint32_t n = offer_manifest_size(manifest);
    // The head must be filled in completely before seal_encrypt below, which authenticates it; a
    // later change would break the tag.
    le_put64(out + AT_SENDER, sender_id);
    le_put32(out + AT_SEQUENCE, sequence);
    le_put32(out + AT_LENGTH, n);
    if (key == nullptr) {
        write_offer_manifest(out + STREAM_HEAD_SIZE, manifest);
        return STREAM_HEAD_SIZE + n;
    }
    unsigned char *body = out + STREAM_HEAD_SIZE + SEAL_NONCE_SIZE;
    // The nonce travels in the clear, because the reader needs it to open the manifest and to
    // derive the chunk nonces.
    memcpy(out + STREAM_HEAD_SIZE, nonce, SEAL_NONCE_SIZE);
    write_offer_manifest(body, manifest);
    if (seal_encrypt(key, nonce, out, STREAM_HEAD_SIZE, body, n, body, body + n) != SEAL_OK) {
        return 0;
    }
    return STREAM_HEAD_SIZE + SEAL_NONCE_SIZE + n + SEAL_TAG_SIZE;
}

uint32_t build_stream_chunk(unsigned char *out, uint64_t sender_id, uint32_t sequence,
                            uint32_t kind, uint32_t index, int last, const unsigned char *data,
                            uint32_t size, const unsigned char *key,
                            const unsigned char nonce[SEAL_NONCE_SIZE]) {
    if (size > STREAM_CHUNK_MAX) {
        return 0;
    }
    uint32_t flags = last ? STREAM_LAST_CHUNK : 0;
    memset(out, 0, STREAM_CHUNK_HEADER);
    out[0] = (unsigned char)kind;
    out[1] = (unsigned char)flags;
    le_put32(out + 4, index);
    le_put32(out + 8, size);
    unsigned char *body = out + STREAM_CHUNK_HEADER;
    if (key == nullptr) {
        // An empty part may come with null `data`, which memcpy must not be given even for 0
        // bytes.
        if (size > 0) {
            memcpy(body, data, size);
        }
        return STREAM_CHUNK_HEADER + size;
    }
    unsigned char chunk_nonce[SEAL_NONCE_SIZE];
    stream_chunk_nonce(nonce, kind, index, flags, chunk_nonce);
    unsigned char aad[AAD_SIZE];
    // Copies the header out of `out`, so its fields have to be written by now.
    chunk_aad(aad, sender_id, sequence, out);
    if (seal_encrypt(key, chunk_nonce, aad, AAD_SIZE, data, size, body, body + size) != SEAL_OK) {
        return 0;
    }
    return STREAM_CHUNK_HEADER + size + SEAL_TAG_SIZE;
}

int stream_reader_start(StreamReader *reader, uint32_t mode, const unsigned char *key,
                        uint64_t sender_id, uint32_t sequence, uint32_t kinds, uint64_t limit) {
    // Zeroing sends every kind to the bundle and makes the manifest empty. It also forgets earlier
    // buffers without freeing them, so a used reader goes through stream_reader_free first.
    memset(reader, 0, sizeof *reader);
    reader->held = (unsigned char *)malloc(STREAM_CHUNK_WIRE_MAX);
    if (reader->held == nullptr) {
        return -1;
    }
    reader->mode = mode;
    reader->sealed = key != nullptr;
    if (key != nullptr) {
        memcpy(reader->key, key, SEAL_KEY_SIZE);
    }
    reader->sender_id = sender_id;
    reader->sequence = sequence;
    reader->kinds = kinds;
    reader->limit = limit;
    reader->phase = PHASE_HEAD;
    reader->need = STREAM_HEAD_SIZE;
    return 0;
}

StreamStatus stream_reader_feed(StreamReader *r, const unsigned char *data, uint32_t size) {
    while (size > 0) {
        // Bytes are left although the answer ended. After a success this turns the result into a
        // failure and gives up the finished parts.
        if (r->phase == PHASE_END) {
            if (r->failure != STREAM_OK) {
                return STREAM_FAILED;
            }
            return fail(r, STREAM_FAIL_LONGER);
        }
        if (r->phase == PHASE_CHUNK_DATA && !r->sealed) {
            // Plain bytes are copied straight into the part.
            uint32_t take = r->need - r->have < size ? r->need - r->have : size;
            land(r, data, take);
            r->filled += take;
            r->have += take;
            data += take;
            size -= take;
            if (r->have == r->need) {
                StreamStatus s = end_plain_chunk(r);
                // STREAM_DONE with bytes left over is not returned: the loop goes round again and
                // the end phase reports STREAM_FAIL_LONGER.
                if (s == STREAM_FAILED || (s == STREAM_DONE && size == 0)) {
                    return s;
                }
            }
            continue;
        }
        // Takes no more than the current element lacks. With 20 of 24 head bytes held and 100
        // arriving, 4 complete the head and 96 go on to the next phase.
        uint32_t take = r->need - r->have < size ? r->need - r->have : size;
        memcpy(r->held + r->have, data, take);
        r->have += take;
        data += take;
        size -= take;
        if (r->have < r->need) {
            continue;
        }
        StreamStatus s = STREAM_MORE;
        switch (r->phase) {
        case PHASE_HEAD:
            s = take_head(r);
            break;
        case PHASE_MANIFEST:
            s = take_manifest(r);
            break;
        case PHASE_CHUNK_HEADER:
            s = take_chunk_header(r);
            break;
        case PHASE_CHUNK_DATA:
            s = take_sealed_chunk(r);
            break;
        }
        if (s == STREAM_FAILED || (s == STREAM_DONE && size == 0)) {
            return s;
        }
    }
    if (r->phase == PHASE_END) {
        return r->failure != STREAM_OK ? STREAM_FAILED : STREAM_DONE;
    }
    return STREAM_MORE;
}

// A closed connection marks no end by itself: unless the last part was already complete, what came
// is released as too short.
StreamStatus stream_reader_closed(StreamReader *r) {
    if (r->phase == PHASE_END) {
        return r->failure != STREAM_OK ? STREAM_FAILED : STREAM_DONE;
    }
    return fail(r, STREAM_FAIL_SHORTER);
}

void stream_reader_set_sink(StreamReader *reader, uint32_t kind, const StreamSink *sink) {
    // Other kinds are ignored, as they would index outside the `sink` array.
    if (kind >= 1 && kind <= CONTENT_KINDS) {
        reader->sink[kind] = sink;
    }
}

void stream_reader_free(StreamReader *reader) {
    free(reader->held);
    reader->held = nullptr;
    bundle_free(&reader->bundle);
    // After a success the opened sinks are still marked, so this is where they are dropped.
    drop_sinks(reader);
}

uint64_t stream_reader_expected(const StreamReader *r) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < r->manifest.part_count; i++) {
        if (r->kinds & (1u << r->manifest.part[i].kind)) {
            total += r->manifest.part[i].size;
        }
    }
    return total;
}

uint64_t stream_reader_received(const StreamReader *r) {
    uint64_t total = 0;
    // Parts before the current one count in full, the current one by `filled`. With sizes 100 and
    // 50 and 20 bytes of the second in, the result is 120.
    for (uint32_t i = 0; i < r->manifest.part_count && i < r->part; i++) {
        if (r->kinds & (1u << r->manifest.part[i].kind)) {
            total += r->manifest.part[i].size;
        }
    }
    return r->part < r->manifest.part_count ? total + r->filled : total;
}

const char *stream_failure_message(StreamFailure failure) {
    switch (failure) {
    case STREAM_OK:
        return "none";
    case STREAM_FAIL_REFUSED:
        return "refused by the sender";
    case STREAM_FAIL_BUSY:
        return "the sender is busy";
    case STREAM_FAIL_MALFORMED:
        return "malformed stream";
    case STREAM_FAIL_OTHER_COPY:
        return "another copy than asked for";
    case STREAM_FAIL_LONGER:
        return "longer than announced";
    case STREAM_FAIL_SHORTER:
        return "shorter than announced";
    case STREAM_FAIL_HASH:
        return "hash differs";
    case STREAM_FAIL_FORGED:
        return "tag does not verify";
    case STREAM_FAIL_BEYOND_LIMIT:
        return "beyond the limit";
    case STREAM_FAIL_NO_MEMORY:
        return "no memory";
    case STREAM_FAIL_CRYPTO:
        return "the cryptographic library failed";
    }
    return "?";
}
