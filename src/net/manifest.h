// The manifest of an offer: every part of a copy with its kind, byte size
// and SHA-256, the TCP port where the parts are served and the image's
// size. Read by the frame checks (a plain offer whose manifest is no
// manifest is malformed), written into offers and answers. Layout in
// docs/protocol.md.
#pragma once
#include <stdint.h>

#include "net/seal.h"

enum {
    OFFER_PARTS_MAX = 3,
    OFFER_MANIFEST_FIXED = 12,
    OFFER_PART_SIZE = 40,
    OFFER_MANIFEST_MAX = OFFER_MANIFEST_FIXED + OFFER_PARTS_MAX * OFFER_PART_SIZE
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
