// What waits for sealed mode's key (see seal_wait.h).
//
// Everything is kept in blocks of its own, copied in at the hold: the
// receive buffer and the clipboard's text are gone by the time the key is
// ready. Arrival is ordered by a counter, not by the clock, so two holds in
// one millisecond still keep their order. The frames' headers are not
// verified here (nothing can be before the key); a forged one can at worst
// take a place for a few seconds and is dropped when it is judged.
#include "net/seal_wait.h"

#include <stdlib.h>
#include <string.h>

#include "diag/balance.h"

namespace {

struct Waiting {
    unsigned char *bytes; // null: the place is free
    uint32_t size;
    uint32_t source;
    uint64_t sender_id;
    uint32_t sequence;
    uint32_t since_ms;
    uint32_t order;
};

Waiting copy;
Waiting frames[SEAL_WAIT_SENDERS];
uint32_t arrivals;

void wipe(Waiting *w) {
    if (w->bytes != nullptr) {
        free(w->bytes);
        balance_give(BALANCE_HEAP);
    }
    memset(w, 0, sizeof *w);
}

// A block of `size` bytes holding `data`, or null.
unsigned char *duplicate(const void *data, uint32_t size) {
    unsigned char *block = (unsigned char *)malloc(size > 0 ? size : 1);
    if (block != nullptr) {
        balance_take(BALANCE_HEAP);
        if (size > 0) {
            memcpy(block, data, size);
        }
    }
    return block;
}

// The place of the frame that came first among those still waiting (the
// lowest order), or -1 when none waits.
int first_frame() {
    int first = -1;
    for (int i = 0; i < SEAL_WAIT_SENDERS; i++) {
        if (frames[i].bytes != nullptr &&
            (first < 0 || frames[i].order - frames[first].order > UINT32_MAX / 2)) {
            first = i;
        }
    }
    return first;
}

} // namespace

int seal_wait_hold_copy(const char *utf8, uint32_t length) {
    unsigned char *bytes = duplicate(utf8, length);
    if (bytes == nullptr) {
        return -1;
    }
    wipe(&copy);
    copy.bytes = bytes;
    copy.size = length;
    copy.order = ++arrivals;
    return 0;
}

int seal_wait_hold_frame(const unsigned char *frame, uint32_t size, uint32_t source,
                         uint64_t sender_id, uint32_t sequence, uint32_t now_ms) {
    Waiting *place = nullptr;
    for (Waiting &w : frames) {
        if (w.bytes != nullptr && w.sender_id == sender_id) {
            if (w.sequence > sequence) {
                return 1;
            }
            place = &w;
        }
    }
    for (int i = 0; place == nullptr && i < SEAL_WAIT_SENDERS; i++) {
        if (frames[i].bytes == nullptr) {
            place = &frames[i];
        }
    }
    if (place == nullptr) {
        place = &frames[first_frame()];
    }
    unsigned char *bytes = duplicate(frame, size);
    if (bytes == nullptr) {
        return -1;
    }
    wipe(place);
    place->bytes = bytes;
    place->size = size;
    place->source = source;
    place->sender_id = sender_id;
    place->sequence = sequence;
    place->since_ms = now_ms;
    place->order = ++arrivals;
    return 0;
}

int seal_wait_release(uint32_t now_ms, SealWaitSend send, SealWaitJudge judge) {
    // Taken out first: a call below may hold anew, and that waits for the
    // next key.
    Waiting mine = copy;
    memset(&copy, 0, sizeof copy);
    Waiting theirs[SEAL_WAIT_SENDERS];
    int count = 0;
    for (int at; (at = first_frame()) >= 0;) {
        theirs[count++] = frames[at];
        memset(&frames[at], 0, sizeof frames[at]);
    }
    int handed = 0;
    for (int i = 0; i < count; i++) {
        Waiting *w = &theirs[i];
        bool older_than_copy = mine.bytes != nullptr && mine.order - w->order > 0 &&
                               mine.order - w->order < UINT32_MAX / 2;
        if (older_than_copy || now_ms - w->since_ms > (uint32_t)SEAL_WAIT_MAX_AGE_MS) {
            wipe(w);
        }
    }
    if (mine.bytes != nullptr) {
        send((const char *)mine.bytes, mine.size);
        wipe(&mine);
        handed++;
    }
    for (int i = 0; i < count; i++) {
        if (theirs[i].bytes != nullptr) {
            judge(theirs[i].bytes, theirs[i].size, theirs[i].source);
            wipe(&theirs[i]);
            handed++;
        }
    }
    return handed;
}

int seal_wait_pending() {
    if (copy.bytes != nullptr) {
        return 1;
    }
    return first_frame() >= 0 ? 1 : 0;
}

void seal_wait_drop() {
    wipe(&copy);
    for (Waiting &w : frames) {
        wipe(&w);
    }
}
