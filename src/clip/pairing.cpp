// The pairing of a copy's classic datagram and frame on a receiver.
//
// Order of events that matters:
// - A sender sends the classic datagram first, then the frame; the network
//   may swap them, lose either, or deliver one twice (repeats of the frame
//   are the sender table's to drop, in the transport).
// - The classic datagram waits until the first tick PAIRING_WAIT_MS after
//   it came. The frame normally arrives a few microseconds behind it; when
//   that copy is lost, one of its repeats (net/repeats.h: up to 80 ms later)
//   still takes the classic datagram's place.
// - Datagrams of one sender can be reordered (and repeats come late): a tag
//   behind the newest one taken from that address is an older copy and is
//   dropped, whichever of the two kinds it comes in. Tags are compared as
//   16-bit serial numbers; the newest orders what comes within
//   PAIRING_ORDER_MS after it, so a sender that restarts and counts anew is
//   heard again after that.
// - What was written or replaced is remembered for PAIRING_MEMORY_MS by
//   source and tag: a classic datagram whose frame came first is dropped; a
//   frame that comes after its classic datagram was written or replaced is
//   dropped too, so that a copy is written once and never after a newer one.
// - A sender with several interfaces sends each datagram out of every one,
//   from a different source address each; a receiver on two of those
//   segments hears the copy twice. Within PAIRING_SAME_COPY_MS a datagram
//   with the same tag counts as the same copy whatever its source. (Two
//   senders whose tags meet within that time lose only the lost-frame
//   fallback of the later copy: its frame is still written.)
#include "clip/pairing.h"

#include <stdlib.h>
#include <string.h>

#include "diag/balance.h"

namespace {

struct Settled {
    uint32_t source;
    uint16_t tag; // 0: a free entry
    int by_frame; // the frame was written (else the classic datagram was
                  // written, or replaced before its frame came)
    uint32_t at_ms;
};

Settled settled[PAIRING_MEMORY_SIZE];
int next_settled;

struct Newest {
    uint32_t source;
    uint16_t tag; // 0: a free entry
    uint32_t at_ms;
};

Newest newest[PAIRING_MEMORY_SIZE];
int next_newest;

int waiting;
uint32_t waiting_source;
uint16_t waiting_tag;
uint32_t waiting_since_ms;
char *waiting_text;
size_t waiting_room;

void settle(uint32_t source, uint16_t tag, int by_frame, uint32_t now_ms) {
    Settled *entry = &settled[next_settled];
    next_settled = (next_settled + 1) % PAIRING_MEMORY_SIZE;
    entry->source = source;
    entry->tag = tag;
    entry->by_frame = by_frame;
    entry->at_ms = now_ms;
}

// The newest entry of `tag` still remembered for `source`, or settled from
// any source within the last PAIRING_SAME_COPY_MS; null when none.
const Settled *find_settled(uint32_t source, uint16_t tag, uint32_t now_ms) {
    for (int k = 1; k <= PAIRING_MEMORY_SIZE; k++) {
        const Settled *entry =
            &settled[(next_settled - k + PAIRING_MEMORY_SIZE) % PAIRING_MEMORY_SIZE];
        uint32_t age = now_ms - entry->at_ms;
        if (entry->tag == tag && tag != 0 &&
            ((entry->source == source && age <= PAIRING_MEMORY_MS) ||
             age <= PAIRING_SAME_COPY_MS)) {
            return entry;
        }
    }
    return nullptr;
}

// 1 when the waiting classic datagram is of the same copy as a datagram of
// `tag` from `source`.
int waiting_is(uint32_t source, uint16_t tag, uint32_t now_ms) {
    return waiting && waiting_tag == tag &&
           (waiting_source == source || now_ms - waiting_since_ms <= PAIRING_SAME_COPY_MS);
}

Newest *newest_of(uint32_t source, uint32_t now_ms) {
    for (int i = 0; i < PAIRING_MEMORY_SIZE; i++) {
        if (newest[i].tag != 0 && newest[i].source == source &&
            now_ms - newest[i].at_ms <= PAIRING_ORDER_MS) {
            return &newest[i];
        }
    }
    return nullptr;
}

// 1 when `tag` is behind the newest tag taken from `source`.
int is_older(uint32_t source, uint16_t tag, uint32_t now_ms) {
    const Newest *entry = newest_of(source, now_ms);
    return tag != 0 && entry != nullptr && (int16_t)(uint16_t)(tag - entry->tag) < 0;
}

void note_newest(uint32_t source, uint16_t tag, uint32_t now_ms) {
    Newest *entry = newest_of(source, now_ms);
    if (entry == nullptr) {
        entry = &newest[next_newest];
        next_newest = (next_newest + 1) % PAIRING_MEMORY_SIZE;
        entry->source = source;
    }
    entry->tag = tag;
    entry->at_ms = now_ms;
}

// A text is about to be written or to wait: the datagram waiting till now
// is replaced, and its frame, should it still come, is older than this.
void replace_waiting(uint32_t now_ms) {
    if (waiting) {
        settle(waiting_source, waiting_tag, 0, now_ms);
        waiting = 0;
    }
}

int keep_copy(const char *text) {
    size_t n = strlen(text) + 1;
    if (n > waiting_room) {
        char *grown = (char *)realloc(waiting_text, n);
        if (grown == nullptr) {
            return -1;
        }
        if (waiting_text == nullptr) {
            balance_take(BALANCE_HEAP);
        }
        waiting_text = grown;
        waiting_room = n;
    }
    memcpy(waiting_text, text, n);
    return 0;
}

} // namespace

PairingAction pairing_classic(uint32_t source, uint16_t tag, const char *text, uint32_t now_ms) {
    if (tag != 0 &&
        (find_settled(source, tag, now_ms) != nullptr || waiting_is(source, tag, now_ms))) {
        return PAIRING_DROP; // its frame came first, or it came twice
    }
    if (is_older(source, tag, now_ms)) {
        return PAIRING_DROP; // a newer copy from there was taken
    }
    replace_waiting(now_ms);
    if (tag == 0) {
        return PAIRING_WRITE;
    }
    note_newest(source, tag, now_ms);
    if (keep_copy(text) != 0) {
        // Written at once, and remembered as written: its frame is dropped.
        settle(source, tag, 0, now_ms);
        return PAIRING_WRITE;
    }
    waiting = 1;
    waiting_source = source;
    waiting_tag = tag;
    waiting_since_ms = now_ms;
    return PAIRING_WAIT;
}

PairingAction pairing_frame(uint32_t source, uint16_t tag, uint32_t now_ms) {
    if (is_older(source, tag, now_ms)) {
        return PAIRING_DROP; // a newer copy from there was taken
    }
    if (waiting_is(source, tag, now_ms)) {
        waiting = 0; // its own classic datagram: the frame takes its place
    } else {
        // Dropped, it is no text taken: whatever waits goes on waiting.
        const Settled *entry = find_settled(source, tag, now_ms);
        if (entry != nullptr && !entry->by_frame) {
            return PAIRING_DROP;
        }
        replace_waiting(now_ms);
    }
    settle(source, tag, 1, now_ms);
    note_newest(source, tag, now_ms);
    return PAIRING_WRITE;
}

const char *pairing_partner(uint32_t source, uint16_t tag, uint32_t now_ms) {
    return waiting_is(source, tag, now_ms) ? waiting_text : nullptr;
}

const char *pairing_tick(uint32_t now_ms) {
    if (!waiting || now_ms - waiting_since_ms < PAIRING_WAIT_MS) {
        return nullptr;
    }
    waiting = 0;
    settle(waiting_source, waiting_tag, 0, now_ms);
    return waiting_text;
}

int pairing_pending() {
    return waiting;
}

uint32_t pairing_waiting_source() {
    return waiting ? waiting_source : 0;
}

uint16_t pairing_waiting_tag() {
    return waiting ? waiting_tag : 0;
}

void pairing_reset() {
    memset(settled, 0, sizeof settled);
    next_settled = 0;
    memset(newest, 0, sizeof newest);
    next_newest = 0;
    waiting = 0;
}
