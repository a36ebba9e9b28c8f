// Repeats of a copy's frame. A broadcast gets no acknowledgement and no
// retransmission, so each frame goes out NUM_FrameRepeats times, spread over
// REPEAT_SPAN_MS so that one burst of loss does not take every copy. Only
// the newest frame repeats: a new one replaces whatever copies of the one
// before still wait. The receiver takes the first copy that arrives and
// drops the others by sender id and sequence (senders.h). Times are the
// caller's milliseconds (a wrapping tick count).
#pragma once
#include <stdint.h>

enum {
    FRAME_COPIES_MAX = 16,
    REPEAT_SECOND_MS = 20, // the second copy
    REPEAT_SPAN_MS = 80    // the last copy, whatever their number
};

// The copies of each frame for a NUM_FrameRepeats value: below 1 is 1,
// above FRAME_COPIES_MAX is FRAME_COPIES_MAX.
uint32_t frame_copies(int32_t setting);

// When copy k (0 .. copies-1) of `copies` goes, in ms after the first: 0;
// for two copies 0 and 80; for more 0, 20, then evenly up to 80
// (three: 0 20 80; five: 0 20 40 60 80).
uint32_t repeat_offset_ms(uint32_t copies, uint32_t k);

// The first copy of a frame of `size` bytes went out at `now_ms`; the other
// copies - 1 wait, with a copy of its bytes. Replaces the copies still
// waiting. Returns 0, or -1 when no memory could be had for the copy (then
// nothing waits; the first copy was sent all the same).
int repeats_start(const unsigned char *frame, uint32_t size, uint32_t copies, uint32_t now_ms);

// The copy to send at `now_ms`, or null when none is due. Copies whose time
// has come go as one (a late caller sends one copy, not a burst of them).
// The bytes stay valid until the next repeats_start or repeats_cancel.
const unsigned char *repeats_due(uint32_t now_ms, uint32_t *size);

// Milliseconds until the next copy is due (0: due now), or -1 when none
// waits.
int32_t repeats_wait_ms(uint32_t now_ms);

// 1 while a copy waits.
int repeats_pending();

// Drops the copies still waiting (the transport closed).
void repeats_cancel();
