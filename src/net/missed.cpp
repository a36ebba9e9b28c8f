// Frames missed per host (see missed.h). Each sender keeps its highest
// sequence heard, a mask of which of the MISSED_LATE_RANGE numbers below it
// were heard, and its missed counts in one-minute buckets; a count leaves
// the window with its bucket.
#include "net/missed.h"

#include <string.h>

namespace {

enum { BUCKETS = MISSED_WINDOW_MS / MISSED_BUCKET_MS };

struct Bucket {
    uint32_t start_ms;
    uint32_t count;
};

struct Sender {
    int in_use;
    uint32_t address;
    uint64_t id;
    uint32_t highest;
    uint64_t heard; // bit i: highest - i was heard (bit 0 is highest)
    uint32_t used;  // the table's clock when last heard
    Bucket buckets[BUCKETS];
    int newest; // the bucket now filling
};

Sender senders[MISSED_SENDERS];
uint32_t clock;

Sender *find(uint32_t address, uint64_t id) {
    for (int i = 0; i < MISSED_SENDERS; i++) {
        if (senders[i].in_use && senders[i].id == id && senders[i].address == address) {
            return &senders[i];
        }
    }
    return nullptr;
}

Sender *room() {
    Sender *oldest = &senders[0];
    for (int i = 0; i < MISSED_SENDERS; i++) {
        if (!senders[i].in_use) {
            return &senders[i];
        }
        if (clock - senders[i].used > clock - oldest->used) {
            oldest = &senders[i];
        }
    }
    return oldest;
}

// Numbers a sender uses strictly between `low` and `high` (low < high): it
// skips those whose low 16 bits are 0.
uint32_t used_between(uint32_t low, uint32_t high) {
    uint32_t all = high - low - 1;
    uint32_t skipped = (high - 1) / 65536 - low / 65536;
    return all - skipped;
}

int in_window(const Bucket *b, uint32_t now_ms) {
    return b->count != 0 && now_ms - b->start_ms < (uint32_t)MISSED_WINDOW_MS;
}

void add_missed(Sender *s, uint32_t count, uint32_t now_ms) {
    Bucket *b = &s->buckets[s->newest];
    if (b->count != 0 && now_ms - b->start_ms >= (uint32_t)MISSED_BUCKET_MS) {
        s->newest = (s->newest + 1) % BUCKETS;
        b = &s->buckets[s->newest];
        b->count = 0;
    }
    if (b->count == 0) {
        b->start_ms = now_ms;
    }
    b->count = count > UINT32_MAX - b->count ? UINT32_MAX : b->count + count;
}

// A number counted as missed came after all: it leaves the newest count.
void take_back_one(Sender *s, uint32_t now_ms) {
    for (int k = 0; k < BUCKETS; k++) {
        Bucket *b = &s->buckets[(s->newest - k + BUCKETS) % BUCKETS];
        if (in_window(b, now_ms)) {
            b->count--;
            return;
        }
    }
}

} // namespace

void missed_frame_heard(uint32_t address, uint64_t sender_id, uint32_t sequence, uint32_t now_ms) {
    Sender *s = find(address, sender_id);
    if (s == nullptr) {
        s = room();
        memset(s, 0, sizeof *s);
        s->in_use = 1;
        s->address = address;
        s->id = sender_id;
        s->highest = sequence;
        s->heard = 1;
    } else if (sequence > s->highest) {
        uint32_t step = sequence - s->highest;
        uint32_t gap = used_between(s->highest, sequence);
        if (gap != 0) {
            add_missed(s, gap, now_ms);
        }
        // The skipped numbers (low 16 bits 0) are marked heard: they never come.
        s->heard = step >= 64 ? 0 : s->heard << step;
        s->heard |= 1;
        for (uint32_t i = 1; i < step && i < 64; i++) {
            if (((sequence - i) & 0xFFFF) == 0) {
                s->heard |= (uint64_t)1 << i;
            }
        }
        s->highest = sequence;
    } else {
        uint32_t back = s->highest - sequence;
        if (back < MISSED_LATE_RANGE && !(s->heard & ((uint64_t)1 << back))) {
            s->heard |= (uint64_t)1 << back;
            take_back_one(s, now_ms);
        }
    }
    s->used = ++clock;
}

int32_t missed_frames(uint32_t address, uint32_t now_ms) {
    int heard = 0;
    uint32_t total = 0;
    for (int i = 0; i < MISSED_SENDERS; i++) {
        const Sender *s = &senders[i];
        if (!s->in_use || s->address != address) {
            continue;
        }
        heard = 1;
        for (int k = 0; k < BUCKETS; k++) {
            if (in_window(&s->buckets[k], now_ms)) {
                total += s->buckets[k].count;
            }
        }
    }
    if (!heard) {
        return -1;
    }
    return total > INT32_MAX ? INT32_MAX : (int32_t)total;
}

void missed_reset() {
    memset(senders, 0, sizeof senders);
    clock = 0;
}
