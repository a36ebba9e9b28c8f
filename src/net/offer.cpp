// The two offer frames (plain and sealed).
#include "net/offer.h"

#include <string.h>

#include "net/repeats.h"

uint32_t offer_copies(int32_t repeats_setting) {
    uint32_t copies = frame_copies(repeats_setting);
    return copies < OFFER_COPIES_MIN ? (uint32_t)OFFER_COPIES_MIN : copies;
}

uint32_t build_plain_offer(unsigned char *out, uint32_t room, FrameHeader *header,
                           const char passphrase[32], const Offer *offer) {
    uint32_t n = offer_manifest_size(offer);
    // Neither `out` nor *header is touched until both tests pass. Three parts make n = 12 + 3 * 40
    // = 132, so the plain offer needs 72 + 132 = 204 bytes.
    if (offer->part_count == 0 || offer->part_count > OFFER_PARTS_MAX ||
        room < OFFER_PLAIN_OVERHEAD + n) {
        return 0;
    }
    header->version = FRAME_VERSION;
    header->kind = FRAME_KIND_OFFER;
    header->length = n;
    write_frame_header(out, header);
    memcpy(out + FRAME_AT_PASSPHRASE, passphrase, 32);
    write_offer_manifest(out + FRAME_AT_TEXT, offer);
    return OFFER_PLAIN_OVERHEAD + n;
}

uint32_t build_sealed_offer(unsigned char *out, uint32_t room, FrameHeader *header,
                            const unsigned char key[SEAL_KEY_SIZE], const Offer *offer) {
    uint32_t n = offer_manifest_size(offer);
    if (offer->part_count == 0 || offer->part_count > OFFER_PARTS_MAX ||
        room < OFFER_SEALED_OVERHEAD + n) {
        return 0;
    }
    header->version = FRAME_VERSION;
    header->kind = FRAME_KIND_SEALED_OFFER;
    header->length = n;
    // The header has to be final before sealing: its 40 bytes go into the tag as they stand here.
    write_frame_header(out, header);
    unsigned char *nonce = out + FRAME_AT_NONCE;
    unsigned char *body = out + FRAME_AT_CIPHERTEXT;
    // The manifest is laid down at its final place and encrypted over itself, with the tag
    // directly behind it.
    write_offer_manifest(body, offer);
    // The nonce is drawn first; when that fails, nothing is encrypted.
    if (seal_random(nonce, SEAL_NONCE_SIZE) != SEAL_OK ||
        seal_encrypt(key, nonce, out, FRAME_HEADER_SIZE, body, n, body, body + n) != SEAL_OK) {
        return 0;
    }
    return OFFER_SEALED_OVERHEAD + n;
}

int open_sealed_offer(unsigned char *data, uint32_t size, const unsigned char key[SEAL_KEY_SIZE],
                      Offer *out, int *bad_manifest) {
    *bad_manifest = 0;
    memset(out, 0, sizeof *out);
    if (size < OFFER_SEALED_OVERHEAD) {
        return SEAL_ERR;
    }
    // N is taken from the datagram's size, not from the header's length field; the test above
    // keeps the subtraction from wrapping.
    uint32_t n = size - OFFER_SEALED_OVERHEAD;
    unsigned char *body = data + FRAME_AT_CIPHERTEXT;
    int status =
        seal_decrypt(key, data + FRAME_AT_NONCE, data, FRAME_HEADER_SIZE, body, n, body + n, body);
    if (status != SEAL_OK) {
        return status;
    }
    // Reached only with a verified tag. The flag tells this SEAL_ERR from a failure of the
    // library.
    if (read_offer_manifest(body, n, out) != 0) {
        *bad_manifest = 1;
        return SEAL_ERR;
    }
    return SEAL_OK;
}
