// Building and judging the one datagram of the system over plain byte buffers.
#include "net/clip_packet.h"

#include <string.h>

// Relies on the buffer's zero fill at allocation for bytes 34-35 and the last
// three bytes; strncpy zeroes whatever an earlier, longer text left behind.
uint32_t build_clip_packet(unsigned char *buf, uint32_t capacity, const char passphrase[32],
                           const char *text) {
    uint32_t room = capacity - CLIP_PACKET_OVERHEAD;
    char *body = (char *)buf + CLIP_PACKET_TEXT;
    memcpy(buf + CLIP_PACKET_PASSPHRASE, passphrase, 32);
    memset(buf + CLIP_PACKET_ERROR_DETECTION, 0, 4);
    strncpy(body, text, room);
    // Cuts a longer text by bytes; a double-byte character may lose its
    // trail byte here, as every cut in the system counts bytes.
    buf[capacity - 4] = 0;
    uint32_t len = (uint32_t)strlen(body);
    buf[CLIP_PACKET_LENGTH] = (unsigned char)(len & 0xFF);
    buf[CLIP_PACKET_LENGTH + 1] = (unsigned char)(len >> 8);
    return len + CLIP_PACKET_OVERHEAD;
}

// The passphrase is judged before error_detection, and the received size is
// never looked at: bytes a short datagram did not carry are the buffer's zeros.
ClipVerdict check_clip_packet(unsigned char *buf, uint32_t capacity, const char passphrase[32],
                              const char **text) {
    *text = nullptr;
    if (memcmp(buf + CLIP_PACKET_PASSPHRASE, passphrase, 32) != 0)
        return CLIP_NOT_FOR_US;
    const unsigned char *detection = buf + CLIP_PACKET_ERROR_DETECTION;
    if (detection[0] | detection[1] | detection[2] | detection[3])
        return CLIP_INVALID;
    uint32_t room = capacity - CLIP_PACKET_OVERHEAD;
    uint32_t len = (uint32_t)buf[CLIP_PACKET_LENGTH] | (uint32_t)buf[CLIP_PACKET_LENGTH + 1] << 8;
    ClipVerdict verdict = CLIP_ACCEPTED;
    if (len > room) {
        len = room;
        buf[CLIP_PACKET_LENGTH] = (unsigned char)(len & 0xFF);
        buf[CLIP_PACKET_LENGTH + 1] = (unsigned char)(len >> 8);
        verdict = CLIP_ACCEPTED_CUT;
    }
    buf[CLIP_PACKET_TEXT + len] = 0;
    *text = (const char *)buf + CLIP_PACKET_TEXT;
    return verdict;
}

const char *clip_verdict_message(ClipVerdict verdict) {
    switch (verdict) {
    case CLIP_NOT_FOR_US:
        return "受信対象外のパケット\n";
    case CLIP_INVALID:
        return "不正なパケット(error_detection)\n";
    case CLIP_ACCEPTED_CUT:
        return "パケットが長すぎるので後半をカット\n";
    case CLIP_ACCEPTED:
        break;
    }
    return nullptr;
}
