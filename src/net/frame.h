// Frames: the second kind of datagram, which carries a copy's text as UTF-8
// beside the classic datagram. Byte layout in docs/protocol.md: a 40-byte
// header (zero byte, magic "TvF", version, kind, sender id, sequence, time
// stamp, length N, mark "FRAM"), then for kind 1 the passphrase field and the
// text, for kind 2 a nonce, the ciphertext and a tag. Little-endian.
#pragma once
#include <stdint.h>

enum {
    FRAME_HEADER_SIZE = 40,
    FRAME_PLAIN_OVERHEAD = 72,  // header + passphrase field
    FRAME_SEALED_OVERHEAD = 68, // header + nonce + tag
    FRAME_MAX_DATAGRAM = 65507, // the largest UDP datagram over IPv4
    FRAME_PLAIN_TEXT_MAX = FRAME_MAX_DATAGRAM - FRAME_PLAIN_OVERHEAD,
    FRAME_VERSION = 1,
    FRAME_KIND_PLAIN = 1,
    FRAME_KIND_SEALED = 2,
    FRAME_KIND_OFFER = 3,       // a plain offer (net/offer.h)
    FRAME_KIND_SEALED_OFFER = 4 // a sealed offer
};

// Offsets of the fields.
enum {
    FRAME_AT_MAGIC = 1,
    FRAME_AT_VERSION = 4,
    FRAME_AT_KIND = 5,
    FRAME_AT_SENDER = 8,
    FRAME_AT_SEQUENCE = 16,
    FRAME_AT_TIME = 20,
    FRAME_AT_LENGTH = 28,
    FRAME_AT_MARK = 36,
    FRAME_AT_PASSPHRASE = 40, // kind 1
    FRAME_AT_TEXT = 72,       // kind 1
    FRAME_AT_NONCE = 40,      // kind 2
    FRAME_AT_CIPHERTEXT = 52, // kind 2
    CLASSIC_AT_PAIRING_TAG = 34
};

struct FrameHeader {
    uint32_t version;
    uint32_t kind;
    uint64_t sender_id;
    uint32_t sequence;
    uint64_t time_ms; // sender's clock, milliseconds since 1970-01-01 UTC
    uint32_t length;  // N: text (kind 1) or ciphertext (kind 2) bytes
};

// ---- header --------------------------------------------------------------

// Writes the 40 header bytes for `header` (version and kind as given).
void write_frame_header(unsigned char *out, const FrameHeader *header);

// Reads the header fields of a datagram of at least 40 bytes.
void read_frame_header(const unsigned char *data, FrameHeader *out);

// 1 when `size` bytes at `data` are a frame: at least 40 bytes, byte 0 zero,
// bytes 1-3 the magic and bytes 36-39 the mark. Anything else is judged as a
// classic datagram.
int is_frame(const unsigned char *data, uint32_t size);

// ---- plain frames (kind 1) -------------------------------------------------

// Builds a plain frame of `length` text bytes into `out` (room bytes).
// Returns its size 72 + length, or 0 when that exceeds `room` or the largest
// datagram. `header->length` and `header->kind` are set from the call.
uint32_t build_plain_frame(unsigned char *out, uint32_t room, FrameHeader *header,
                           const char passphrase[32], const char *text, uint32_t length);

enum FrameVerdict {
    FRAME_NONE,          // not a frame: judged as a classic datagram
    FRAME_BAD_VERSION,   // version other than 1
    FRAME_BAD_KIND,      // kind other than 1 and 2
    FRAME_SHORT,         // shorter than its kind's fixed part
    FRAME_LENGTH_BEYOND, // N claims more bytes than the datagram carries
    FRAME_LONGER,        // bytes behind the text (size above the kind's fixed part + N)
    FRAME_OWN,           // this program's own sender id
    FRAME_NOT_FOR_US,    // plain: passphrase field differs
    FRAME_BAD_TEXT,      // plain: not valid UTF-8, or a zero byte in it
    FRAME_OLD,           // a repeat or an older copy of this sender (see senders.h)
    FRAME_SEALED,        // a well-formed sealed frame, for the seal module to open
    FRAME_TAKEN,         // a plain frame to take
    FRAME_OFFER,         // a plain offer to take (*text: its manifest)
    FRAME_BAD_OFFER,     // plain offer: its manifest is malformed
    FRAME_SEALED_OFFER   // a well-formed sealed offer, for the seal module to open
};

// Judges a frame by its own bytes (checks 2-5 of docs/protocol.md; the
// order against earlier frames is the sender table's). Fills *header for
// every verdict but FRAME_NONE; for FRAME_TAKEN *text points at the text
// (byte 72, `header->length` bytes), for FRAME_OFFER at the manifest there,
// otherwise it is null. Kinds 3 and 4 (offers) are laid out as kinds 1 and 2.
FrameVerdict check_frame(const unsigned char *data, uint32_t size, const char passphrase[32],
                         uint64_t own_id, FrameHeader *header, const char **text);

// Words for a verdict in the debug log ("invalid UTF-8", ...).
const char *frame_verdict_message(FrameVerdict verdict);

// ---- the pairing tag -------------------------------------------------------

// The tag a classic datagram carries for the frame of sequence `sequence`:
// its low 16 bits (never 0, see frame_next_sequence).
uint16_t pairing_tag_of(uint32_t sequence);

// Bytes 34-35 of a classic datagram.
void write_pairing_tag(unsigned char *classic, uint16_t tag);
uint16_t read_pairing_tag(const unsigned char *classic);

// ---- the sender ----------------------------------------------------------

// Takes this program's sender id from 64 random bits (0 becomes 1) and
// starts the sequence anew. Called once at each start.
void frame_sender_start(uint64_t random_bits);

// This program's sender id; 0 before frame_sender_start.
uint64_t frame_sender_id();

// The next sequence number: 1, 2, ..., skipping every number whose low 16
// bits are 0, so that no pairing tag is 0.
uint32_t frame_next_sequence();

// ---- text ----------------------------------------------------------------

// 1 when `length` bytes are valid UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF) without a zero byte.
int utf8_valid(const char *text, uint32_t length);

// The longest prefix of valid UTF-8 `text` that fits `max` bytes and ends on
// a character boundary; its length.
uint32_t utf8_cut(const char *text, uint32_t length, uint32_t max);

// The ANSI length of the first `units` units of a UTF-16 text, as the
// platform's conversion makes it; `context` is the caller's.
typedef uint32_t (*AnsiLength)(const uint16_t *text, uint32_t units, void *context);

// How many units of a UTF-16 text stay when its ANSI form is bounded by
// `classic_bytes`: the shortest prefix whose ANSI form is at least that long
// (so a character that a byte cut would split is kept whole), or all of it
// when its ANSI form is not longer; never ending between the two halves of a
// surrogate pair. The frame of a copy carries what its classic datagram
// carries, and a receiver cuts a frame to its own capacity, both by this.
uint32_t utf16_units_for_classic(const uint16_t *text, uint32_t units, uint32_t classic_bytes,
                                 AnsiLength ansi_length, void *context);

// The longest prefix of a UTF-16 text, in units and never splitting a
// surrogate pair, whose UTF-8 form fits `max_bytes` (a lone surrogate counts
// as U+FFFD, as the conversions write it).
uint32_t utf16_units_within_utf8(const uint16_t *text, uint32_t units, uint32_t max_bytes);
