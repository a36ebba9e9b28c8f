// The receiver's judgement of one datagram (see verdict.h).
#include "net/verdict.h"

#include <string.h>

#include "net/senders.h"

// Sorts a datagram into frame, too long or classic, and fills `out` to match. A frame must pass
// check_frame before the sender table is asked or updated, so one that fails its checks never uses
// up a sequence number. Accepted text points into `buf` and lasts only as long as its contents.
void judge_datagram(unsigned char *buf, uint32_t size, uint32_t capacity, uint32_t classic_capacity,
                    const char passphrase[32], uint64_t own_id, Judged *out) {
    memset(out, 0, sizeof *out);
    if (size < classic_capacity) {
        memset(buf + size, 0, classic_capacity - size);
    }
    if (is_frame(buf, size)) {
        out->kind = DATAGRAM_FRAME;
        const char *text = nullptr;
        out->frame = check_frame(buf, size, passphrase, own_id, &out->header, &text);
        if (out->frame != FRAME_TAKEN && out->frame != FRAME_OFFER) {
            return;
        }
        if (!sender_is_newer(out->header.sender_id, out->header.sequence)) {
            out->frame = FRAME_OLD;
            return;
        }
        sender_taken(out->header.sender_id, out->header.sequence);
        if (out->frame == FRAME_OFFER) {
            read_offer_manifest((const unsigned char *)text, out->header.length, &out->offer);
            return;
        }
        // The terminator goes just past the datagram: with `size` 100 it lands at index 100, which
        // exists only if `capacity` is at least 101.
        if (size < capacity) {
            buf[size] = 0;
        }
        out->text = text;
        out->length = out->header.length;
        return;
    }
    // Frames have returned by now, so this limit does not bind them.
    if (size > classic_capacity) {
        // Such a datagram failed the receive before frames, for a buffer of
        // S bytes; it is dropped the same way.
        out->kind = DATAGRAM_TOO_LONG;
        return;
    }
    out->kind = DATAGRAM_CLASSIC;
    out->classic = check_clip_packet(buf, classic_capacity, passphrase, &out->text);
    if (out->text != nullptr) {
        out->length = (uint32_t)strlen(out->text);
        out->pairing_tag = read_pairing_tag(buf);
    }
}
