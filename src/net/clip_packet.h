// The one datagram of the system: passphrase, length, error_detection, text.
#pragma once
#include <stdint.h>

// Byte layout (L = text length in bytes; total L + 44):
//   0..31   passphrase field, zero-filled (byte 31 always zero)
//   32..33  L, unsigned 16-bit little-endian
//   34..35  zero, never examined
//   36..39  error_detection, always written 0; non-zero drops the datagram
//   40..    the text, then four zero bytes
struct ClipPacket {
    unsigned char passphrase[32];
    unsigned char length[2];
    unsigned char reserved[2];
    unsigned char error_detection[4];
    unsigned char text[4]; // L text bytes follow; at least the 4 zero bytes
};

enum {
    CLIP_PACKET_PASSPHRASE = 0,
    CLIP_PACKET_LENGTH = 32,
    CLIP_PACKET_ERROR_DETECTION = 36,
    CLIP_PACKET_TEXT = 40,
    CLIP_PACKET_OVERHEAD = 44 // header plus the four zero bytes behind the text
};

enum ClipVerdict {
    CLIP_NOT_FOR_US,   // passphrase field differs
    CLIP_INVALID,      // error_detection not zero
    CLIP_ACCEPTED_CUT, // length beyond capacity, cut to it
    CLIP_ACCEPTED
};

// Fills `buf` (capacity bytes, zero-filled at allocation, capacity >= 44) with
// the datagram for `text`, cut to capacity - 44 bytes. Returns its size L + 44.
uint32_t build_clip_packet(unsigned char *buf, uint32_t capacity, const char passphrase[32],
                           const char *text);

// Judges the datagram in `buf` (its bytes, then zeros up to capacity).
// For the two accepting verdicts *text points at byte 40 of `buf`, a
// NUL-terminated string; otherwise it is set to null.
ClipVerdict check_clip_packet(unsigned char *buf, uint32_t capacity, const char passphrase[32],
                              const char **text);

// The debug-log message of a verdict ("...\n"), or null for CLIP_ACCEPTED.
const char *clip_verdict_message(ClipVerdict verdict);
