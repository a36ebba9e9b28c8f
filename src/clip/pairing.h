// The pairing of a copy's two datagrams on a receiver: one copy, one
// clipboard write. A classic datagram with a pairing tag waits for any of
// its frame's repeats (until the first tick PAIRING_WAIT_MS after it came)
// and is written only when none comes; a frame taken first drops its classic
// partner; any text taken while a classic datagram waits replaces it; and a
// copy older than one just taken from the same address (its tag behind the
// newest, within PAIRING_ORDER_MS) is dropped, so an older text never
// follows a newer one. Times are the caller's milliseconds (a wrapping tick
// count).
#pragma once
#include <stdint.h>

#include "net/repeats.h"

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
    PAIRING_SAME_COPY_MS = 100,
    // A classic datagram's wait for its frame: the repeats' span and what
    // jitter may add to the last repeat's way.
    PAIRING_WAIT_MS = REPEAT_SPAN_MS + 40,
    // How long the newest tag from an address orders what comes after it. A
    // copy's classic datagram ends the repeats of the copy before, so an
    // older datagram trails a newer one only by what the network reorders;
    // this covers that and the longest wait of a classic datagram. Kept
    // short because classic datagrams carry no sender id: another sender at
    // that address (a restart) counts its tags from 1.
    PAIRING_ORDER_MS = 300
};

// A classic datagram from `source` (an IPv4 address) was taken, its pairing
// tag `tag` (0: none), its text NUL-terminated. PAIRING_WAIT keeps a copy of
// the text; when no copy can be had the text is written at once instead.
PairingAction pairing_classic(uint32_t source, uint16_t tag, const char *text, uint32_t now_ms);

// A frame from `source` was taken; `tag` is its sequence's pairing tag.
PairingAction pairing_frame(uint32_t source, uint16_t tag, uint32_t now_ms);

// The text of the classic datagram waiting for the frame (or offer) of
// `tag` from `source`, or null: an offer's pull keeps it to write should
// the pull fail. Valid until the next pairing call.
const char *pairing_partner(uint32_t source, uint16_t tag, uint32_t now_ms);

// One tick: the text of the classic datagram that has waited PAIRING_WAIT_MS
// and is to be written now (valid until the next pairing call), or null.
const char *pairing_tick(uint32_t now_ms);

// 1 while a classic datagram waits, so a coming tick has work.
int pairing_pending();

// The waiting datagram's source and tag (for the log); 0 when none waits.
uint32_t pairing_waiting_source();
uint16_t pairing_waiting_tag();

// Forgets everything (start of a test).
void pairing_reset();
