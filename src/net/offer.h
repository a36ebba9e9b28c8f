// Offers: the frames of a copy too large for one datagram. An offer names
// the copy (sender id and sequence in its header), every part it holds with
// its kind, byte size and SHA-256, and the TCP port on the sender's address
// where the parts can be fetched (content/request.h, content/stream.h).
// Kind 3 is the plain offer (header, passphrase field, manifest), kind 4 the
// sealed one (header, nonce, the manifest encrypted under the group key,
// tag). Layout in docs/protocol.md.
#pragma once
#include <stdint.h>

#include "net/frame.h"
#include "net/seal.h"

enum {
    OFFER_PARTS_MAX = 3,
    OFFER_MANIFEST_FIXED = 12,
    OFFER_PART_SIZE = 40,
    OFFER_MANIFEST_MAX = OFFER_MANIFEST_FIXED + OFFER_PARTS_MAX * OFFER_PART_SIZE,
    OFFER_PLAIN_OVERHEAD = FRAME_PLAIN_OVERHEAD,   // header + passphrase field
    OFFER_SEALED_OVERHEAD = FRAME_SEALED_OVERHEAD, // header + nonce + tag
    // A copy whose plain frame would be larger than this many bytes of UDP
    // payload (IP would cut it into fragments) is offered instead.
    OFFER_FRAME_PAYLOAD_MAX = 1200
};

// Part kinds on the wire: those of content/bundle.h.
enum { OFFER_KIND_TEXT = 1, OFFER_KIND_HTML = 2, OFFER_KIND_IMAGE = 3 };

struct OfferPart {
    uint32_t kind; // OFFER_KIND_*
    uint32_t size; // bytes
    unsigned char sha256[SEAL_HASH_SIZE];
};

// What an offer's manifest says. Parts are in ascending kind order, each
// kind at most once.
struct Offer {
    uint16_t port;  // TCP port on the sender's address
    uint32_t width; // the image's pixels (0 x 0 without an image)
    uint32_t height;
    uint32_t part_count;
    OfferPart part[OFFER_PARTS_MAX];
};

// Copies of each offer for a NUM_FrameRepeats value: as many as of a
// frame, at least OFFER_COPIES_MIN (an offer is small, and losing all of
// them costs a pull).
enum { OFFER_COPIES_MIN = 5 };
uint32_t offer_copies(int32_t repeats_setting);

// Bytes of the manifest of `offer`.
uint32_t offer_manifest_size(const Offer *offer);

// Writes the manifest (offer_manifest_size bytes) at `out`.
void write_offer_manifest(unsigned char *out, const Offer *offer);

// Reads `size` bytes of manifest into *out. 0, or -1 when they are not one:
// a part count of 0 or above 3, a size other than 12 + 40 per part, kinds
// not ascending within 1..3, port 0.
int read_offer_manifest(const unsigned char *data, uint32_t size, Offer *out);

// The part of `kind` in *offer, or null.
const OfferPart *offer_part(const Offer *offer, uint32_t kind);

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
