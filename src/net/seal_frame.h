// Sealed frames (kind 2): a copy's UTF-8 text encrypted and authenticated
// under the group key, and the receiver's judgement of every datagram while
// sealed mode is on. Layout and checks in docs/protocol.md.
#pragma once
#include <stdint.h>

#include "net/frame.h"
#include "net/offer.h"
#include "net/seal.h"
#include "net/status.h"

// A sealed frame whose time stamp is further than this from the receiver's
// clock, either way, is dropped.
enum { SEAL_TIME_WINDOW_MS = 300000 };

// The largest text a sealed frame carries.
enum { SEAL_TEXT_MAX = FRAME_MAX_DATAGRAM - FRAME_SEALED_OVERHEAD };

// Builds into `out` (room bytes) the sealed frame of `length` bytes of UTF-8
// `text` under `key`, with the sender id, sequence and time stamp of
// *header and a newly drawn nonce; sets header->kind and header->length.
// Returns its size 68 + length, or 0 when it does not fit `room` or the
// largest datagram, or no random nonce or no encryption could be had
// (nothing may then be sent).
uint32_t build_sealed_frame(unsigned char *out, uint32_t room, FrameHeader *header,
                            const unsigned char key[SEAL_KEY_SIZE], const char *text,
                            uint32_t length);

enum SealedVerdict {
    SEALED_TAKEN,     // verified, newer than its sender's last, in time: take `text`
    SEALED_CLASSIC,   // not a frame: a classic datagram has no place in sealed mode
    SEALED_PLAIN,     // a plain frame (kind 1), whatever its passphrase
    SEALED_MALFORMED, // a frame the codec refuses (see `frame`)
    SEALED_NO_KEY,    // the group key is not derived yet
    SEALED_FORGED,    // the tag does not verify: another key, or altered bytes
    SEALED_BAD_TEXT,  // verified, but not UTF-8 without a zero byte
    SEALED_OLD,       // not newer than the highest sequence taken from its sender
    SEALED_STALE,     // its time stamp is more than 5 minutes from the receiver's clock
    SEALED_FAILED,    // the cryptographic library failed
    SEALED_OFFER,     // a sealed offer, verified, newer, in time: take `offer`
    SEALED_BAD_OFFER  // a sealed offer that verified, but its manifest is malformed
};

struct SealedJudged {
    SealedVerdict verdict;
    FrameVerdict frame; // the codec's verdict of a frame (SEALED_MALFORMED: why)
    FrameHeader header; // every frame's header
    const char *text;   // SEALED_TAKEN: the text, NUL-terminated, inside the buffer
    uint32_t length;    // bytes of `text`
    Offer offer;        // SEALED_OFFER: its manifest
};

// Judges `size` bytes received into `buf` in sealed mode: only a sealed
// frame that checks 1 to 7 of docs/protocol.md let pass is taken, and only
// then is its sequence recorded in the sender table. `key` may be null (not
// derived yet). The text is decrypted in place; when the tag does not
// verify, no byte of it is left in the buffer.
void judge_sealed_datagram(unsigned char *buf, uint32_t size, const unsigned char *key,
                           uint64_t own_id, uint64_t now_ms, SealedJudged *out);

// How the status window counts what the sealed receiver heard: 1 with
// *outcome set, or 0 for what it does not count (its own frames, and what
// was dropped for a fault of this PC: no key yet, the library failing).
// A frame of another key is another group's ("another passphrase"); a
// classic datagram or a plain frame is another kind than sealed mode takes.
int sealed_outcome(const SealedJudged *judged, HeardOutcome *outcome);

// Words for a verdict in the debug log.
const char *sealed_verdict_message(SealedVerdict verdict);
