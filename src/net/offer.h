// Offers: the frames of a copy too large for one datagram. An offer names
// the copy (sender id and sequence in its header), every part it holds with
// its kind, byte size and SHA-256, and the TCP port on the sender's address
// where the parts can be fetched (content/request.h, content/stream.h).
// Kind 3 is the plain offer (header, passphrase field, manifest), kind 4 the
// sealed one (header, nonce, the manifest encrypted under the group key,
// tag). The manifest itself is net/manifest.h. Layout in docs/protocol.md.
#pragma once
#include <stdint.h>

#include "net/frame.h"
#include "net/manifest.h"
#include "net/seal.h"

enum {
    OFFER_PLAIN_OVERHEAD = FRAME_PLAIN_OVERHEAD,   // header + passphrase field
    OFFER_SEALED_OVERHEAD = FRAME_SEALED_OVERHEAD, // header + nonce + tag
    // A copy whose plain frame would be larger than this many bytes of UDP
    // payload (IP would cut it into fragments) is offered instead.
    OFFER_FRAME_PAYLOAD_MAX = 1200
};

// Copies of each offer for a NUM_FrameRepeats value: as many as of a
// frame, at least OFFER_COPIES_MIN (an offer is small, and losing all of
// them costs a pull).
enum { OFFER_COPIES_MIN = 5 };
uint32_t offer_copies(int32_t repeats_setting);

// Builds the plain offer (kind 3) into `out` (room bytes) with the sender
// id, sequence and time stamp of *header; sets header->kind and
// header->length. Returns its size, or 0 when it does not fit `room`.
uint32_t build_plain_offer(unsigned char *out, uint32_t room, FrameHeader *header,
                           const char passphrase[32], const Offer *offer);

// The same, sealed (kind 4) under `key` with a newly drawn nonce. 0 also
// when no nonce or no encryption could be had.
uint32_t build_sealed_offer(unsigned char *out, uint32_t room, FrameHeader *header,
                            const unsigned char key[SEAL_KEY_SIZE], const Offer *offer);

// Opens a sealed offer (kind 4) that check_frame found well-formed: the tag
// verified under `key` over the header, then the manifest read. Decrypts in
// place. SEAL_OK with *out filled, SEAL_TAG_MISMATCH, or SEAL_ERR (the
// library failed, or the plaintext is no manifest: *bad_manifest is 1 then).
int open_sealed_offer(unsigned char *data, uint32_t size, const unsigned char key[SEAL_KEY_SIZE],
                      Offer *out, int *bad_manifest);
