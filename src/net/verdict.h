// What a receiver makes of one datagram: a frame is judged by the frame
// rules and the sender table, anything else by the classic rules exactly as
// a classic receiver judges it.
#pragma once
#include <stdint.h>

#include "net/clip_packet.h"
#include "net/frame.h"
#include "net/offer.h"

enum DatagramKind {
    DATAGRAM_CLASSIC,  // judged by the classic rules: see `classic`
    DATAGRAM_TOO_LONG, // not a frame, and longer than the classic capacity S
    DATAGRAM_FRAME     // a frame: see `frame`
};

struct Judged {
    DatagramKind kind;
    ClipVerdict classic; // DATAGRAM_CLASSIC
    FrameVerdict frame;  // DATAGRAM_FRAME
    FrameHeader header;  // DATAGRAM_FRAME
    // An accepted classic datagram's text, or a taken frame's UTF-8 text:
    // NUL-terminated, inside the buffer; null otherwise.
    const char *text;
    uint32_t length;      // bytes of `text`
    uint16_t pairing_tag; // accepted classic datagram: bytes 34-35 (0: none)
    Offer offer;          // a taken offer (frame FRAME_OFFER)
};

// Judges the `size` bytes received into `buf`, a buffer of `capacity` bytes
// (more than `size`, and at least `classic_capacity`). `classic_capacity` is
// the S of the classic rules (NUM_ClpTextLen + 44); the bytes from `size` up
// to S are zeroed first, as the classic rules read what a short datagram did
// not carry as zero. A plain frame or plain offer that passes every check
// is recorded in the sender table as taken (a copy's frame and offer share
// its sequence number: one copy is taken once, whichever came).
void judge_datagram(unsigned char *buf, uint32_t size, uint32_t capacity, uint32_t classic_capacity,
                    const char passphrase[32], uint64_t own_id, Judged *out);
