// Sealed frames and the receiver's rules for them.
//
// Order of the checks, and why: the tag is verified before anything the
// frame says is believed, so that nobody without the key can move the
// sender table (a forged frame with a high sequence would otherwise silence
// a real sender). Then the text, then the order against the sender's last
// frame, then the time stamp; a frame is recorded as taken only when all of
// them passed. The time window stops a frame captured long ago from being
// taken by a receiver that has not seen its sender yet (it restarted);
// the order rule stops one captured a moment ago.
#include "net/seal_frame.h"

#include <string.h>

#include "net/senders.h"

uint32_t build_sealed_frame(unsigned char *out, uint32_t room, FrameHeader *header,
                            const unsigned char key[SEAL_KEY_SIZE], const char *text,
                            uint32_t length) {
    if (length > SEAL_TEXT_MAX || length + FRAME_SEALED_OVERHEAD > room) {
        return 0;
    }
    header->version = FRAME_VERSION;
    header->kind = FRAME_KIND_SEALED;
    header->length = length;
    write_frame_header(out, header);
    unsigned char *nonce = out + FRAME_AT_NONCE;
    unsigned char *cipher = out + FRAME_AT_CIPHERTEXT;
    if (seal_random(nonce, SEAL_NONCE_SIZE) != SEAL_OK ||
        seal_encrypt(key, nonce, out, FRAME_HEADER_SIZE, (const unsigned char *)text, length,
                     cipher, cipher + length) != SEAL_OK) {
        return 0;
    }
    return length + FRAME_SEALED_OVERHEAD;
}

namespace {

bool in_window(uint64_t stamp, uint64_t now) {
    uint64_t apart = stamp > now ? stamp - now : now - stamp;
    return apart <= SEAL_TIME_WINDOW_MS;
}

SealedVerdict open_frame(unsigned char *buf, const unsigned char *key, uint64_t now_ms,
                         SealedJudged *out) {
    if (key == nullptr) {
        return SEALED_NO_KEY;
    }
    uint32_t n = out->header.length;
    unsigned char *text = buf + FRAME_AT_CIPHERTEXT;
    int status =
        seal_decrypt(key, buf + FRAME_AT_NONCE, buf, FRAME_HEADER_SIZE, text, n, text + n, text);
    if (status == SEAL_TAG_MISMATCH) {
        return SEALED_FORGED;
    }
    if (status != SEAL_OK) {
        return SEALED_FAILED;
    }
    if (!utf8_valid((const char *)text, n)) {
        return SEALED_BAD_TEXT;
    }
    if (!sender_is_newer(out->header.sender_id, out->header.sequence)) {
        return SEALED_OLD;
    }
    if (!in_window(out->header.time_ms, now_ms)) {
        return SEALED_STALE;
    }
    sender_taken(out->header.sender_id, out->header.sequence);
    // The tag's first byte has done its work: it becomes the terminator.
    text[n] = 0;
    out->text = (const char *)text;
    out->length = n;
    return SEALED_TAKEN;
}

// The same checks for a sealed offer: tag, manifest, order, time.
SealedVerdict open_offer(unsigned char *buf, uint32_t size, const unsigned char *key,
                         uint64_t now_ms, SealedJudged *out) {
    if (key == nullptr) {
        return SEALED_NO_KEY;
    }
    int bad_manifest = 0;
    int status = open_sealed_offer(buf, size, key, &out->offer, &bad_manifest);
    if (status == SEAL_TAG_MISMATCH) {
        return SEALED_FORGED;
    }
    if (bad_manifest) {
        return SEALED_BAD_OFFER;
    }
    if (status != SEAL_OK) {
        return SEALED_FAILED;
    }
    if (!sender_is_newer(out->header.sender_id, out->header.sequence)) {
        return SEALED_OLD;
    }
    if (!in_window(out->header.time_ms, now_ms)) {
        return SEALED_STALE;
    }
    sender_taken(out->header.sender_id, out->header.sequence);
    return SEALED_OFFER;
}

} // namespace

void judge_sealed_datagram(unsigned char *buf, uint32_t size, const unsigned char *key,
                           uint64_t own_id, uint64_t now_ms, SealedJudged *out) {
    memset(out, 0, sizeof *out);
    if (!is_frame(buf, size)) {
        out->verdict = SEALED_CLASSIC;
        return;
    }
    // No passphrase is compared in sealed mode: a plain frame is dropped
    // before its field would matter.
    static const char no_passphrase[32] = {0};
    const char *ignored = nullptr;
    out->frame = check_frame(buf, size, no_passphrase, own_id, &out->header, &ignored);
    if (out->frame == FRAME_SEALED_OFFER) {
        out->verdict = open_offer(buf, size, key, now_ms, out);
        return;
    }
    if (out->frame != FRAME_SEALED) {
        bool plain = (out->header.kind == FRAME_KIND_PLAIN &&
                      (out->frame == FRAME_NOT_FOR_US || out->frame == FRAME_BAD_TEXT ||
                       out->frame == FRAME_TAKEN)) ||
                     (out->header.kind == FRAME_KIND_OFFER &&
                      (out->frame == FRAME_NOT_FOR_US || out->frame == FRAME_BAD_OFFER ||
                       out->frame == FRAME_OFFER));
        out->verdict = plain ? SEALED_PLAIN : SEALED_MALFORMED;
        return;
    }
    out->verdict = open_frame(buf, key, now_ms, out);
}

int sealed_outcome(const SealedJudged *judged, HeardOutcome *outcome) {
    switch (judged->verdict) {
    case SEALED_TAKEN:
    case SEALED_OFFER:
        *outcome = HEARD_TAKEN;
        return 1;
    case SEALED_CLASSIC:
    case SEALED_PLAIN:
        *outcome = HEARD_OTHER_FRAME;
        return 1;
    case SEALED_MALFORMED:
        if (judged->frame == FRAME_OWN) {
            return 0;
        }
        *outcome = judged->frame == FRAME_BAD_VERSION || judged->frame == FRAME_BAD_KIND
                       ? HEARD_OTHER_FRAME
                       : HEARD_INVALID;
        return 1;
    case SEALED_FORGED:
        *outcome = HEARD_OTHER_PASSPHRASE;
        return 1;
    case SEALED_OLD:
        *outcome = HEARD_REPEAT;
        return 1;
    case SEALED_BAD_TEXT:
    case SEALED_BAD_OFFER:
    case SEALED_STALE:
        *outcome = HEARD_INVALID;
        return 1;
    case SEALED_NO_KEY:
    case SEALED_FAILED:
        return 0;
    }
    return 0;
}

const char *sealed_verdict_message(SealedVerdict verdict) {
    switch (verdict) {
    case SEALED_TAKEN:
        return "taken";
    case SEALED_CLASSIC:
        return "classic datagram in sealed mode";
    case SEALED_PLAIN:
        return "plain frame in sealed mode";
    case SEALED_MALFORMED:
        return "malformed frame";
    case SEALED_NO_KEY:
        return "the key is not ready";
    case SEALED_FORGED:
        return "tag does not verify";
    case SEALED_BAD_TEXT:
        return "invalid UTF-8";
    case SEALED_OLD:
        return "repeat or older copy";
    case SEALED_STALE:
        return "time stamp outside 5 minutes";
    case SEALED_FAILED:
        return "decryption failed";
    case SEALED_OFFER:
        return "offer taken";
    case SEALED_BAD_OFFER:
        return "malformed offer";
    }
    return "?";
}
