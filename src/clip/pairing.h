// The pairing of a copy's two datagrams on a receiver: one copy, one
// clipboard write. A classic datagram with a pairing tag waits (at most one
// tick) for its frame and is written only when the frame does not come; a
// frame taken first drops its classic partner; and any text taken while a
// classic datagram waits replaces it, so an older text never follows a newer
// one. Times are the caller's milliseconds (a wrapping tick count).
#pragma once
#include <stdint.h>

enum PairingAction {
    PAIRING_WRITE, // write the text now
    PAIRING_WAIT,  // the classic datagram waits for its frame (pairing_tick)
    PAIRING_DROP   // its partner was written, or a newer text was: write nothing
};

enum {
    // How long a copy's pairing is remembered after one of its datagrams
    // was written or replaced.
    PAIRING_MEMORY_MS = 2000,
    PAIRING_MEMORY_SIZE = 16,
    // A datagram with the same tag from another of the sender's addresses
    // within this is the same copy, carried by another interface.
    PAIRING_SAME_COPY_MS = 100
};

// A classic datagram from `source` (an IPv4 address) was taken, its pairing
// tag `tag` (0: none), its text NUL-terminated. PAIRING_WAIT keeps a copy of
// the text; when no copy can be had the text is written at once instead.
PairingAction pairing_classic(uint32_t source, uint16_t tag, const char *text, uint32_t now_ms);

// A frame from `source` was taken; `tag` is its sequence's pairing tag.
PairingAction pairing_frame(uint32_t source, uint16_t tag, uint32_t now_ms);

// One tick: the text of the classic datagram that waited for it, to be
// written now (valid until the next pairing call), or null.
const char *pairing_tick(uint32_t now_ms);

// 1 while a classic datagram waits, so a coming tick has work.
int pairing_pending();

// The waiting datagram's source and tag (for the log); 0 when none waits.
uint32_t pairing_waiting_source();
uint16_t pairing_waiting_tag();

// Forgets everything (start of a test).
void pairing_reset();
