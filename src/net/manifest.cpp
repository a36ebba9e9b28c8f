// The offer's manifest.
#include "net/manifest.h"

#include <string.h>

#include "net/le.h"

uint32_t offer_manifest_size(const Offer *offer) {
    return OFFER_MANIFEST_FIXED + offer->part_count * OFFER_PART_SIZE;
}

void write_offer_manifest(unsigned char *out, const Offer *offer) {
    // Clearing first leaves the bytes that no field covers zero: byte 3 of the fixed part and
    // bytes 1-3 of each part.
    memset(out, 0, offer_manifest_size(offer));
    le_put16(out, offer->port);
    out[2] = (unsigned char)offer->part_count;
    le_put32(out + 4, offer->width);
    le_put32(out + 8, offer->height);
    for (uint32_t i = 0; i < offer->part_count; i++) {
        unsigned char *p = out + OFFER_MANIFEST_FIXED + i * OFFER_PART_SIZE;
        p[0] = (unsigned char)offer->part[i].kind;
        le_put32(p + 4, offer->part[i].size);
        memcpy(p + 8, offer->part[i].sha256, SEAL_HASH_SIZE);
    }
}

int read_offer_manifest(const unsigned char *data, uint32_t size, Offer *out) {
    memset(out, 0, sizeof *out);
    if (size < OFFER_MANIFEST_FIXED) {
        return -1;
    }
    uint32_t count = data[2];
    // The count is bounded before it is multiplied, and the size must match exactly, so the loop
    // below stays inside `data`. Two parts need 12 + 2 * 40 = 92 bytes, no more and no fewer.
    if (count == 0 || count > OFFER_PARTS_MAX ||
        size != OFFER_MANIFEST_FIXED + count * OFFER_PART_SIZE) {
        return -1;
    }
    out->port = (uint16_t)le_get16(data);
    if (out->port == 0) {
        return -1;
    }
    out->width = le_get32(data + 4);
    out->height = le_get32(data + 8);
    uint32_t last_kind = 0;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char *p = data + OFFER_MANIFEST_FIXED + i * OFFER_PART_SIZE;
        uint32_t kind = p[0];
        // Strictly rising from 0, which refuses kind 0 and repeats as well: 1, 3 passes, while 3,
        // 1 and 2, 2 fail.
        if (kind <= last_kind || kind > OFFER_KIND_IMAGE) {
            return -1;
        }
        last_kind = kind;
        out->part[i].kind = kind;
        out->part[i].size = le_get32(p + 4);
        memcpy(out->part[i].sha256, p + 8, SEAL_HASH_SIZE);
    }
    // Set last, so a manifest refused halfway through leaves a count of 0, though some parts may
    // be filled.
    out->part_count = count;
    return 0;
}

const OfferPart *offer_part(const Offer *offer, uint32_t kind) {
    for (uint32_t i = 0; i < offer->part_count; i++) {
        if (offer->part[i].kind == kind) {
            return &offer->part[i];
        }
    }
    return nullptr;
}
