// The served copy and the connection table.
//
// A connection goes through three phases: it gathers its request (at most
// REQUEST_MAX_SIZE bytes, within SERVE_REQUEST_MS), then sends its answer
// (the head and manifest, then each part asked for in chunks, sealed under
// the key the request verified with), then is closed.
//
// A plain answer is the same bytes for every receiver that asks for the
// same parts, so a copy of up to SERVE_SHARED_MAX is laid out once in that
// form (`wire`: the head, then each part's chunks) at its first plain
// answer, and every plain answer is sent from it in spans as long as the
// platform takes: a crowd's
// ten answers cost one build, and under Wine each send() is a trip to the
// Wine server. The bundle goes once the layout is built, so the copy is
// held once either way. A sealed answer's chunks differ per answer (each
// has its own base nonce): they are built SERVE_SEND_CHUNKS at a time into
// the slot's own buffer, behind the head for the first ones, from the copy's
// bytes (in whichever form they are held).
//
// The copy is counted (`refs`): the table holds it while it is the one
// served, and each connection answering from it holds it until it ends, so
// that a newer copy frees nothing a connection still sends. A connection
// whose bytes are lent (serve_lend) is not ended by anything but the
// platform's serve_sent or serve_closed: its time-outs wait meanwhile, and
// a newer copy ends it at its serve_sent.
#include "content/serve.h"

#include <stdlib.h>
#include <string.h>

#include "content/request.h"
#include "content/stream.h"
#include "diag/debug_log.h"

namespace {

enum Phase { SLOT_FREE, SLOT_REQUEST, SLOT_SENDING, SLOT_ENDED };

// An answer's own buffer: its head, or the chunks built at a time, or both.
enum { ANSWER_BUFFER = STREAM_HEAD_WIRE_MAX + SERVE_SEND_CHUNKS * STREAM_CHUNK_WIRE_MAX };

// A full plain chunk in the copy's wire form.
enum { PLAIN_CHUNK_WIRE = STREAM_CHUNK_HEADER + STREAM_CHUNK_MAX };

// One copy as it is served.
struct Served {
    uint32_t refs;
    uint64_t sender;
    uint32_t sequence;
    uint16_t tag;
    Offer manifest;
    uint32_t since_ms;
    ContentBundle bundle; // the parts, until `wire` is built
    unsigned char *wire;  // the plain answer to every part: head, each part's chunks
    uint32_t head_size;   // bytes of the head and manifest at the start of `wire`
    uint32_t part_at[OFFER_PARTS_MAX + 1]; // where each part's chunks begin; [part_count]: the end
};

struct Slot {
    uint32_t phase;
    uint32_t opened_ms;
    uint32_t progress_ms; // the last byte taken by the peer (or the opening)
    uint32_t answer_ms;   // the answer began
    uint32_t order;       // accepted as the order-th connection (eviction takes the lowest)
    Served *from;         // the copy it answers (held), null for a refusal
    unsigned char request[REQUEST_MAX_SIZE];
    uint32_t request_have;
    ContentRequest asked;
    int sealed;
    unsigned char key[SEAL_KEY_SIZE];
    unsigned char nonce[SEAL_NONCE_SIZE];
    int refusal;   // the answer is a refusal: ends after the head
    int lent;      // serve_lend gave its bytes out; they come back with serve_sent
    uint32_t part; // manifest index of the part being sent (built, for an own buffer)
    uint32_t offset;
    uint32_t chunk_index;
    int part_done;
    // A plain answer sent from the copy's wire form: spans of it, in order.
    int shared;
    uint32_t span_count;
    uint32_t span;
    uint32_t span_at[OFFER_PARTS_MAX + 1];
    uint32_t span_size[OFFER_PARTS_MAX + 1];
    uint32_t span_sent;
    unsigned char *out; // ANSWER_BUFFER bytes (a refusal's: its head), unless shared
    uint32_t out_size;
    uint32_t out_sent;
};

Slot slots[SERVE_CONNECTIONS];

// The served copy, or null.
Served *current;

ServeCounts counts;
uint32_t accepted;

uint32_t age(uint32_t since, uint32_t now) {
    return now - since;
}

void release(Served *c) {
    if (c != nullptr && --c->refs == 0) {
        bundle_free(&c->bundle);
        free(c->wire);
        free(c);
    }
}

void free_slot(Slot *s) {
    free(s->out);
    release(s->from);
    memset(s, 0, sizeof *s);
}

int copy_fresh(uint32_t now_ms) {
    return current != nullptr && age(current->since_ms, now_ms) < SERVE_KEEP_MS;
}

// 1 while the slot's copy is still the one served (a refusal has none).
int still_served(const Slot *s) {
    return s->from == current && current != nullptr;
}

// Chunks of a part of `size` bytes: an empty part has one, empty.
uint32_t chunks_of(uint32_t size) {
    return size == 0 ? 1 : (uint32_t)(((uint64_t)size + STREAM_CHUNK_MAX - 1) / STREAM_CHUNK_MAX);
}

// The copy's bytes of manifest part `part` from `offset` (a chunk's start)
// on, in whichever form the copy holds them.
const unsigned char *part_bytes(const Served *c, uint32_t part, uint32_t offset) {
    if (c->wire != nullptr) {
        return c->wire + c->part_at[part] + (offset / STREAM_CHUNK_MAX) * PLAIN_CHUNK_WIRE +
               STREAM_CHUNK_HEADER;
    }
    return c->bundle.part[c->manifest.part[part].kind].data + offset;
}

// Lays the copy out as its plain answer to every part (once; the bundle
// goes then). 0, or -1 when there is no memory for it (the bundle stays,
// and answers are built per connection as sealed ones are).
int build_wire(Served *c) {
    if (c->wire != nullptr) {
        return 0;
    }
    uint64_t total = STREAM_HEAD_SIZE + offer_manifest_size(&c->manifest);
    for (uint32_t i = 0; i < c->manifest.part_count; i++) {
        uint32_t size = c->manifest.part[i].size;
        total += (uint64_t)chunks_of(size) * STREAM_CHUNK_HEADER + size;
    }
    unsigned char *wire = total <= 0xFFFFFFFFu ? (unsigned char *)malloc((size_t)total) : nullptr;
    if (wire == nullptr) {
        debug_log("serve: no block for the copy's answer, built per connection\n");
        return -1;
    }
    uint32_t at = build_stream_head(wire, REQUEST_MODE_PLAIN, STREAM_COPY_FOLLOWS, c->sender,
                                    c->sequence, &c->manifest, nullptr, nullptr);
    c->head_size = at;
    for (uint32_t i = 0; i < c->manifest.part_count; i++) {
        const OfferPart *p = &c->manifest.part[i];
        const unsigned char *data = c->bundle.part[p->kind].data;
        c->part_at[i] = at;
        uint32_t count = chunks_of(p->size);
        for (uint32_t k = 0; k < count; k++) {
            uint32_t offset = k * (uint32_t)STREAM_CHUNK_MAX;
            uint32_t n = p->size - offset < (uint32_t)STREAM_CHUNK_MAX ? p->size - offset
                                                                       : (uint32_t)STREAM_CHUNK_MAX;
            at += build_stream_chunk(wire + at, c->sender, c->sequence, p->kind, k, k + 1 == count,
                                     data + offset, n, nullptr, nullptr);
        }
    }
    c->part_at[c->manifest.part_count] = at;
    c->wire = wire;
    bundle_free(&c->bundle);
    return 0;
}

// The bytes of the copy's parts.
uint64_t copy_bytes(const Served *c) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < c->manifest.part_count; i++) {
        total += c->manifest.part[i].size;
    }
    return total;
}

// The next part asked for, from manifest index `from`, or part_count.
uint32_t next_part(const Slot *s, uint32_t from) {
    const Offer *m = &s->from->manifest;
    while (from < m->part_count && !(s->asked.kinds & (1u << m->part[from].kind))) {
        from++;
    }
    return from;
}

// The spans of the copy's wire form that answer the slot's request: the
// head, then each part asked for, a part that follows the span before
// joining it.
void plan_spans(Slot *s) {
    const Served *c = s->from;
    s->span_count = 1;
    s->span_at[0] = 0;
    s->span_size[0] = c->head_size;
    for (uint32_t i = next_part(s, 0); i < c->manifest.part_count; i = next_part(s, i + 1)) {
        uint32_t last = s->span_count - 1;
        uint32_t size = c->part_at[i + 1] - c->part_at[i];
        if (s->span_at[last] + s->span_size[last] == c->part_at[i]) {
            s->span_size[last] += size;
        } else {
            s->span_at[s->span_count] = c->part_at[i];
            s->span_size[s->span_count] = size;
            s->span_count++;
        }
    }
    s->span = 0;
    s->span_sent = 0;
}

enum Built { BUILT_MORE, BUILT_NOTHING_LEFT, BUILT_FAILED };

// Appends the slot's next chunks behind the out_size bytes its buffer holds,
// SERVE_SEND_CHUNKS at most. BUILT_MORE when at least one was added,
// BUILT_NOTHING_LEFT when the answer is complete, BUILT_FAILED when the
// first one could not be built (one failing after others keeps those:
// the next call reports it).
Built append_chunks(Slot *s) {
    Built result = BUILT_NOTHING_LEFT;
    if (s->refusal) {
        return result;
    }
    const Served *c = s->from;
    for (int i = 0; i < SERVE_SEND_CHUNKS; i++) {
        if (s->part >= c->manifest.part_count) {
            return result;
        }
        if (s->part_done) {
            s->part = next_part(s, s->part + 1);
            s->offset = 0;
            s->chunk_index = 0;
            s->part_done = 0;
            if (s->part >= c->manifest.part_count) {
                return result;
            }
        }
        const OfferPart *p = &c->manifest.part[s->part];
        uint32_t left = p->size - s->offset;
        uint32_t n = left < (uint32_t)STREAM_CHUNK_MAX ? left : (uint32_t)STREAM_CHUNK_MAX;
        int last = n == left;
        uint32_t built = build_stream_chunk(s->out + s->out_size, c->sender, c->sequence, p->kind,
                                            s->chunk_index, last, part_bytes(c, s->part, s->offset),
                                            n, s->sealed ? s->key : nullptr, s->nonce);
        if (built == 0) {
            debug_log("serve: chunk %lu not built\n", (unsigned long)s->chunk_index);
            return result == BUILT_MORE ? BUILT_MORE : BUILT_FAILED;
        }
        s->out_size += built;
        s->offset += n;
        s->chunk_index++;
        s->part_done = last;
        result = BUILT_MORE;
    }
    return result;
}

// Connections sending a copy (short answers not counted).
int answering_count() {
    int n = 0;
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        n += slots[i].phase == SLOT_SENDING && !slots[i].refusal;
    }
    return n;
}

// A refusal of `answer` in the request's mode, in a buffer of its own size.
ServeStep refuse(Slot *s, uint32_t mode, uint32_t answer, const char *why) {
    debug_log("serve: refused (%s)\n", why);
    s->out = (unsigned char *)malloc(STREAM_HEAD_SIZE);
    if (s->out == nullptr) {
        debug_log("serve: no buffer for an answer\n");
        return SERVE_CLOSE;
    }
    s->refusal = 1;
    s->phase = SLOT_SENDING;
    s->out_size = build_stream_head(s->out, mode, answer, 0, 0, nullptr, nullptr, nullptr);
    s->out_sent = 0;
    counts.refused++;
    return SERVE_SEND;
}

ServeStep answer(Slot *s, const char passphrase[32], const unsigned char *key, uint64_t wall_ms,
                 uint32_t now_ms) {
    uint32_t mode = s->request[5];
    ContentRequest r;
    RequestVerdict verdict =
        check_request(s->request, s->request_have, passphrase, key, wall_ms, &r);
    if (verdict == REQUEST_MALFORMED) {
        return refuse(s, mode, STREAM_BAD_REQUEST, request_verdict_message(verdict));
    }
    if (verdict != REQUEST_OK) {
        return refuse(s, mode, STREAM_REFUSED, request_verdict_message(verdict));
    }
    s->asked = r;
    const Served *c = current;
    bool named =
        c != nullptr && (r.sender_id != 0 ? r.sender_id == c->sender && r.sequence == c->sequence
                                          : r.tag == c->tag);
    if (!copy_fresh(now_ms) || !named) {
        return refuse(s, mode, STREAM_NOT_SERVED, c != nullptr ? "not the newest copy" : "no copy");
    }
    if (answering_count() >= SERVE_ANSWERING) {
        counts.busy++;
        return refuse(s, mode, STREAM_BUSY, "every answering connection is taken");
    }
    s->sealed = key != nullptr;
    s->from = current;
    current->refs++;
    s->answer_ms = now_ms;
    s->phase = SLOT_SENDING;
    s->part = next_part(s, 0);
    s->offset = 0;
    s->chunk_index = 0;
    s->part_done = 0;
    s->out_sent = 0;
    if (!s->sealed && mode == REQUEST_MODE_PLAIN && copy_bytes(current) <= SERVE_SHARED_MAX &&
        build_wire(current) == 0) {
        s->shared = 1;
        plan_spans(s);
    } else {
        s->out = (unsigned char *)malloc(ANSWER_BUFFER);
        if (s->out == nullptr) {
            debug_log("serve: no buffer for an answer\n");
            return SERVE_CLOSE;
        }
        if (s->sealed) {
            memcpy(s->key, key, SEAL_KEY_SIZE);
            if (seal_random(s->nonce, SEAL_NONCE_SIZE) != SEAL_OK) {
                debug_log("serve: no nonce for an answer\n");
                return SERVE_CLOSE;
            }
        }
        s->out_size = build_stream_head(s->out, mode, STREAM_COPY_FOLLOWS, c->sender, c->sequence,
                                        &c->manifest, s->sealed ? s->key : nullptr, s->nonce);
        if (s->out_size == 0) {
            debug_log("serve: the answer's head was not built\n");
            return SERVE_CLOSE;
        }
        // The first chunks go with the head. One that could not be built is
        // tried again once the head went (serve_sent), and ends the answer then.
        append_chunks(s);
    }
    debug_log("serve: answering seq=%lu kinds=%lx\n", (unsigned long)c->sequence,
              (unsigned long)r.kinds);
    return SERVE_SEND;
}

Slot *slot_at(int slot) {
    if (slot < 0 || slot >= SERVE_CONNECTIONS || slots[slot].phase == SLOT_FREE) {
        return nullptr;
    }
    return &slots[slot];
}

// When the slot's next time-out falls (ms after now), or -1.
int64_t due_in(const Slot *s, uint32_t now_ms) {
    if (s->phase == SLOT_FREE || s->lent) {
        return -1; // lent bytes come back with serve_sent, which ends what is due
    }
    if (s->phase == SLOT_ENDED || (s->phase == SLOT_SENDING && !s->refusal && !still_served(s))) {
        return 0;
    }
    int64_t left = (int64_t)SERVE_CONNECTION_MS - age(s->opened_ms, now_ms);
    int64_t phase_left = s->phase == SLOT_REQUEST
                             ? (int64_t)SERVE_REQUEST_MS - age(s->opened_ms, now_ms)
                             : (int64_t)SERVE_STALL_MS - age(s->progress_ms, now_ms);
    if (phase_left < left) {
        left = phase_left;
    }
    return left < 0 ? 0 : left;
}

// A connection that has asked nothing yet, for long enough: a newcomer to
// a full table may take its place.
bool may_give_way(const Slot *s, uint32_t now_ms) {
    return s->phase == SLOT_REQUEST && age(s->opened_ms, now_ms) >= SERVE_EVICT_AFTER_MS;
}

} // namespace

int serve_offers_wanted(const ServeRules *rules) {
    return rules->limit_kb > 0 && (rules->send_frames != 0 || rules->sealed != 0);
}

ServeChoice serve_choice(const ContentBundle *bundle, uint32_t frame_text_length,
                         const ServeRules *rules) {
    (void)frame_text_length;
    int32_t limit_kb = rules->limit_kb;
    if (limit_kb <= 0) {
        return SERVE_OFFERS_OFF;
    }
    const ContentPart *text = &bundle->part[CONTENT_TEXT];
    bool fits = !bundle_has(bundle, CONTENT_TEXT) ||
                (uint64_t)FRAME_PLAIN_OVERHEAD + text->size <= OFFER_FRAME_PAYLOAD_MAX;
    if (!bundle_has(bundle, CONTENT_IMAGE) && !bundle_has(bundle, CONTENT_HTML) && fits) {
        return SERVE_AS_FRAME;
    }
    if (!serve_offers_wanted(rules)) {
        return SERVE_OFFERS_OFF;
    }
    if (!rules->listening) {
        return SERVE_NO_LISTENER;
    }
    if (bundle_total(bundle) > (uint64_t)limit_kb * 1024u) {
        return SERVE_BEYOND_LIMIT;
    }
    return SERVE_AS_OFFER;
}

uint32_t serve_offer_copies(int32_t repeats_setting) {
    return offer_copies(repeats_setting);
}

int serve_manifest(const ContentBundle *bundle, uint16_t port, uint32_t width, uint32_t height,
                   Offer *out) {
    memset(out, 0, sizeof *out);
    out->port = port;
    out->width = width;
    out->height = height;
    for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; kind++) {
        if (!bundle_has(bundle, kind)) {
            continue;
        }
        OfferPart *p = &out->part[out->part_count++];
        p->kind = (uint32_t)kind;
        p->size = bundle->part[kind].size;
        if (seal_sha256(bundle->part[kind].data, p->size, p->sha256) != SEAL_OK) {
            return -1;
        }
    }
    return out->part_count > 0 ? 0 : -1;
}

void serve_set_copy(ContentBundle *bundle, uint64_t sender_id, uint32_t sequence, uint16_t tag,
                    const Offer *manifest, uint32_t now_ms) {
    serve_clear();
    Served *c = (Served *)calloc(1, sizeof *c);
    if (c == nullptr) {
        debug_log("serve: no memory for the copy, requests are refused\n");
        bundle_free(bundle);
        return;
    }
    c->refs = 1;
    bundle_move(&c->bundle, bundle);
    c->sender = sender_id;
    c->sequence = sequence;
    c->tag = tag;
    c->manifest = *manifest;
    c->since_ms = now_ms;
    current = c;
}

void serve_clear() {
    Served *c = current;
    current = nullptr;
    release(c);
}

int serve_has_copy(uint32_t now_ms) {
    return copy_fresh(now_ms);
}

int serve_can_accept(uint32_t now_ms) {
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        if (slots[i].phase == SLOT_FREE || may_give_way(&slots[i], now_ms)) {
            return 1;
        }
    }
    return 0;
}

int serve_accept(uint32_t now_ms, int *evict) {
    *evict = -1;
    int oldest = -1;
    int slot = -1;
    for (int i = 0; i < SERVE_CONNECTIONS && slot < 0; i++) {
        if (slots[i].phase == SLOT_FREE) {
            slot = i;
        } else if (may_give_way(&slots[i], now_ms) &&
                   (oldest < 0 || slots[i].order - slots[oldest].order > 0x80000000u)) {
            oldest = i;
        }
    }
    if (slot < 0) {
        if (oldest < 0) {
            return -1;
        }
        // The connection accepted first of those that have not asked yet:
        // an idle or garbage one of a flood, not the pull that just came.
        debug_log("serve: table full, the oldest connection without a request gives way\n");
        free_slot(&slots[oldest]);
        counts.dropped++;
        *evict = oldest;
        slot = oldest;
    }
    slots[slot].phase = SLOT_REQUEST;
    slots[slot].opened_ms = now_ms;
    slots[slot].progress_ms = now_ms;
    slots[slot].order = accepted++;
    return slot;
}

ServeStep serve_received(int slot, const unsigned char *data, uint32_t size,
                         const char passphrase[32], const unsigned char *key, uint64_t wall_ms,
                         uint32_t now_ms) {
    Slot *s = slot_at(slot);
    if (s == nullptr) {
        return SERVE_CLOSE;
    }
    if (size == 0) {
        return s->phase == SLOT_SENDING ? SERVE_SEND : SERVE_READ;
    }
    if (s->phase != SLOT_REQUEST) {
        // Nothing is to come after a request.
        debug_log("serve: bytes after the request, connection closed\n");
        counts.dropped++;
        free_slot(s);
        return SERVE_CLOSE;
    }
    uint32_t room = REQUEST_MAX_SIZE - s->request_have;
    uint32_t take = size < room ? size : room;
    memcpy(s->request + s->request_have, data, take);
    s->request_have += take;
    int32_t want = request_size(s->request, s->request_have);
    if (want < 0 || (want > 0 && size - take > 0) ||
        (want > 0 && s->request_have > (uint32_t)want)) {
        debug_log("serve: %s, connection closed\n",
                  want < 0 ? "no request" : "bytes beyond the request");
        counts.dropped++;
        free_slot(s);
        return SERVE_CLOSE;
    }
    if (want == 0 || s->request_have < (uint32_t)want) {
        return SERVE_READ;
    }
    s->progress_ms = now_ms;
    ServeStep step = answer(s, passphrase, key, wall_ms, now_ms);
    if (step == SERVE_CLOSE) {
        counts.dropped++;
        free_slot(s);
    }
    return step;
}

const unsigned char *serve_output(int slot, uint32_t *size) {
    Slot *s = slot_at(slot);
    *size = 0;
    if (s == nullptr || s->phase != SLOT_SENDING) {
        return nullptr;
    }
    if (s->shared) {
        if (s->span >= s->span_count) {
            return nullptr;
        }
        *size = s->span_size[s->span] - s->span_sent;
        return s->from->wire + s->span_at[s->span] + s->span_sent;
    }
    if (s->out_sent >= s->out_size) {
        return nullptr;
    }
    *size = s->out_size - s->out_sent;
    return s->out + s->out_sent;
}

const unsigned char *serve_lend(int slot, uint32_t *size) {
    const unsigned char *out = serve_output(slot, size);
    if (out != nullptr) {
        slots[slot].lent = 1;
    }
    return out;
}

int serve_lend_pays(int slot) {
    const Slot *s = slot_at(slot);
    return s != nullptr && s->phase == SLOT_SENDING && s->shared;
}

ServeStep serve_sent(int slot, uint32_t bytes, uint32_t now_ms) {
    Slot *s = slot_at(slot);
    if (s == nullptr || s->phase != SLOT_SENDING) {
        return SERVE_CLOSE;
    }
    s->lent = 0;
    if (bytes > 0) {
        s->progress_ms = now_ms;
    }
    // The bytes given, then the rest: an answer sent whole is answered even
    // when its time is up; one with more to go ends here when its copy was
    // replaced or its time is up (a connection whose bytes are lent again
    // at once would otherwise never meet its time-outs).
    Built built;
    if (s->shared) {
        uint32_t left = s->span_size[s->span] - s->span_sent;
        s->span_sent += bytes < left ? bytes : left;
        if (s->span_sent == s->span_size[s->span]) {
            s->span++;
            s->span_sent = 0;
        }
        built = s->span < s->span_count ? BUILT_MORE : BUILT_NOTHING_LEFT;
    } else {
        s->out_sent += bytes < s->out_size - s->out_sent ? bytes : s->out_size - s->out_sent;
        built = BUILT_MORE;
        if (s->out_sent == s->out_size) {
            s->out_size = 0;
            s->out_sent = 0;
            built = append_chunks(s);
        }
    }
    if (built == BUILT_MORE && due_in(s, now_ms) == 0) {
        debug_log("serve: connection %d ends (%s)\n", slot,
                  s->refusal || still_served(s) ? "time-out" : "a newer copy replaced its copy");
        counts.dropped++;
        free_slot(s);
        return SERVE_CLOSE;
    }
    if (built == BUILT_MORE) {
        return SERVE_SEND;
    }
    if (built == BUILT_FAILED) {
        counts.dropped++; // the peer finds the answer cut short
    } else if (!s->refusal) {
        counts.answered++;
        debug_log("serve: answered seq=%lu in %lu ms\n", (unsigned long)s->from->sequence,
                  (unsigned long)age(s->answer_ms, now_ms));
    }
    free_slot(s);
    return SERVE_CLOSE;
}

void serve_closed(int slot) {
    Slot *s = slot_at(slot);
    if (s != nullptr) {
        free_slot(s);
    }
}

int serve_expired(uint32_t now_ms) {
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        if (due_in(&slots[i], now_ms) == 0) {
            debug_log("serve: connection %d ends (%s)\n", i,
                      slots[i].phase == SLOT_REQUEST ? "no request in time"
                                                     : "time-out or newer copy");
            counts.dropped++;
            free_slot(&slots[i]);
            return i;
        }
    }
    return -1;
}

int32_t serve_wait_ms(uint32_t now_ms) {
    int64_t best = -1;
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        int64_t d = due_in(&slots[i], now_ms);
        // A newcomer waiting in the listen queue may take this one's place
        // from then on.
        uint32_t open_for = age(slots[i].opened_ms, now_ms);
        if (slots[i].phase == SLOT_REQUEST && open_for < SERVE_EVICT_AFTER_MS) {
            int64_t give_way = (int64_t)SERVE_EVICT_AFTER_MS - open_for;
            d = d < 0 || give_way < d ? give_way : d;
        }
        if (d >= 0 && (best < 0 || d < best)) {
            best = d;
        }
    }
    return (int32_t)best;
}

int serve_open_count() {
    int n = 0;
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        n += slots[i].phase != SLOT_FREE;
    }
    return n;
}

void serve_counts(ServeCounts *out) {
    *out = counts;
}

void serve_reset() {
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        free_slot(&slots[i]);
    }
    serve_clear();
    memset(&counts, 0, sizeof counts);
}
