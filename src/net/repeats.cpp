// Repeats of a copy's frame (see repeats.h). The copy kept is the one frame
// that repeats; its buffer is kept for the next frame and grows as needed.
#include "net/repeats.h"

#include <stdlib.h>
#include <string.h>

#include "diag/balance.h"

namespace {

unsigned char *kept;
uint32_t kept_room;
uint32_t kept_size;
uint32_t copies_of_kept;
uint32_t next_copy; // 1 .. copies_of_kept - 1 while pending
uint32_t first_sent_ms;
int pending;

} // namespace

uint32_t frame_copies(int32_t setting) {
    if (setting < 1) {
        return 1;
    }
    if (setting > FRAME_COPIES_MAX) {
        return FRAME_COPIES_MAX;
    }
    return (uint32_t)setting;
}

uint32_t repeat_offset_ms(uint32_t copies, uint32_t k) {
    if (k == 0 || copies < 2) {
        return 0;
    }
    if (copies == 2 || k >= copies - 1) {
        return REPEAT_SPAN_MS;
    }
    // k = 1 .. copies - 2 spread from the second copy's time to the span.
    return REPEAT_SECOND_MS + (REPEAT_SPAN_MS - REPEAT_SECOND_MS) * (k - 1) / (copies - 2);
}

int repeats_start(const unsigned char *frame, uint32_t size, uint32_t copies, uint32_t now_ms) {
    pending = 0;
    if (copies < 2) {
        return 0;
    }
    if (size > kept_room) {
        unsigned char *grown = (unsigned char *)realloc(kept, size);
        if (grown == nullptr) {
            return -1;
        }
        if (kept == nullptr) {
            balance_take(BALANCE_HEAP);
        }
        kept = grown;
        kept_room = size;
    }
    memcpy(kept, frame, size);
    kept_size = size;
    copies_of_kept = copies > (uint32_t)FRAME_COPIES_MAX ? (uint32_t)FRAME_COPIES_MAX : copies;
    next_copy = 1;
    first_sent_ms = now_ms;
    pending = 1;
    return 0;
}

const unsigned char *repeats_due(uint32_t now_ms, uint32_t *size) {
    if (!pending) {
        return nullptr;
    }
    uint32_t elapsed = now_ms - first_sent_ms;
    if (elapsed < repeat_offset_ms(copies_of_kept, next_copy)) {
        return nullptr;
    }
    // Every copy whose time has come goes as this one.
    while (next_copy < copies_of_kept && elapsed >= repeat_offset_ms(copies_of_kept, next_copy)) {
        next_copy++;
    }
    if (next_copy >= copies_of_kept) {
        pending = 0;
    }
    *size = kept_size;
    return kept;
}

int32_t repeats_wait_ms(uint32_t now_ms) {
    if (!pending) {
        return -1;
    }
    uint32_t elapsed = now_ms - first_sent_ms;
    uint32_t at = repeat_offset_ms(copies_of_kept, next_copy);
    return elapsed >= at ? 0 : (int32_t)(at - elapsed);
}

int repeats_pending() {
    return pending;
}

void repeats_cancel() {
    pending = 0;
}
