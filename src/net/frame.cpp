// Building and judging frames over plain byte buffers, the sender's id and
// sequence, and the character-boundary cuts of their texts.
#include "net/frame.h"

#include <string.h>

#include "net/manifest.h"

namespace {

const unsigned char MAGIC[3] = {0x54, 0x76, 0x46};      // "TvF"
const unsigned char MARK[4] = {0x46, 0x52, 0x41, 0x4D}; // "FRAM"

uint64_t own_sender_id;
uint32_t last_sequence;

void put16(unsigned char *at, uint32_t value) {
    at[0] = (unsigned char)(value & 0xFF);
    at[1] = (unsigned char)(value >> 8 & 0xFF);
}

void put32(unsigned char *at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        at[i] = (unsigned char)(value >> (8 * i) & 0xFF);
    }
}

void put64(unsigned char *at, uint64_t value) {
    put32(at, (uint32_t)value);
    put32(at + 4, (uint32_t)(value >> 32));
}

uint32_t get32(const unsigned char *at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

uint64_t get64(const unsigned char *at) {
    return (uint64_t)get32(at) | (uint64_t)get32(at + 4) << 32;
}

int is_high_surrogate(uint16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

int is_low_surrogate(uint16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// One past the pair when `units` would end between a high and a low half.
uint32_t keep_pair_whole(const uint16_t *text, uint32_t units, uint32_t at) {
    if (at > 0 && at < units && is_high_surrogate(text[at - 1]) && is_low_surrogate(text[at])) {
        return at + 1;
    }
    return at;
}

} // namespace

void write_frame_header(unsigned char *out, const FrameHeader *header) {
    memset(out, 0, FRAME_HEADER_SIZE);
    memcpy(out + FRAME_AT_MAGIC, MAGIC, sizeof MAGIC);
    out[FRAME_AT_VERSION] = (unsigned char)header->version;
    out[FRAME_AT_KIND] = (unsigned char)header->kind;
    put64(out + FRAME_AT_SENDER, header->sender_id);
    put32(out + FRAME_AT_SEQUENCE, header->sequence);
    put64(out + FRAME_AT_TIME, header->time_ms);
    put32(out + FRAME_AT_LENGTH, header->length);
    memcpy(out + FRAME_AT_MARK, MARK, sizeof MARK);
}

void read_frame_header(const unsigned char *data, FrameHeader *out) {
    out->version = data[FRAME_AT_VERSION];
    out->kind = data[FRAME_AT_KIND];
    out->sender_id = get64(data + FRAME_AT_SENDER);
    out->sequence = get32(data + FRAME_AT_SEQUENCE);
    out->time_ms = get64(data + FRAME_AT_TIME);
    out->length = get32(data + FRAME_AT_LENGTH);
}

// The mark in bytes 36-39 is what makes every classic receiver drop a frame
// as invalid even where its passphrase field matched; a datagram without it
// is left to the classic rules, which judge it exactly as before frames.
int is_frame(const unsigned char *data, uint32_t size) {
    return size >= FRAME_HEADER_SIZE && data[0] == 0 &&
           memcmp(data + FRAME_AT_MAGIC, MAGIC, sizeof MAGIC) == 0 &&
           memcmp(data + FRAME_AT_MARK, MARK, sizeof MARK) == 0;
}

uint32_t build_plain_frame(unsigned char *out, uint32_t room, FrameHeader *header,
                           const char passphrase[32], const char *text, uint32_t length) {
    if (length > FRAME_PLAIN_TEXT_MAX || room < FRAME_PLAIN_OVERHEAD ||
        length > room - FRAME_PLAIN_OVERHEAD) {
        return 0;
    }
    header->kind = FRAME_KIND_PLAIN;
    header->length = length;
    write_frame_header(out, header);
    memcpy(out + FRAME_AT_PASSPHRASE, passphrase, 32);
    memcpy(out + FRAME_AT_TEXT, text, length);
    return FRAME_PLAIN_OVERHEAD + length;
}

// The checks run in the order docs/protocol.md gives them, the first that
// fails decides: shape (version, kind, size), then whose it is, then the text.
FrameVerdict check_frame(const unsigned char *data, uint32_t size, const char passphrase[32],
                         uint64_t own_id, FrameHeader *header, const char **text) {
    *text = nullptr;
    if (!is_frame(data, size)) {
        return FRAME_NONE;
    }
    read_frame_header(data, header);
    if (header->version != FRAME_VERSION) {
        return FRAME_BAD_VERSION;
    }
    uint32_t overhead;
    if (header->kind == FRAME_KIND_PLAIN || header->kind == FRAME_KIND_OFFER) {
        overhead = FRAME_PLAIN_OVERHEAD;
    } else if (header->kind == FRAME_KIND_SEALED || header->kind == FRAME_KIND_SEALED_OFFER) {
        overhead = FRAME_SEALED_OVERHEAD;
    } else {
        return FRAME_BAD_KIND;
    }
    if (size < overhead) {
        return FRAME_SHORT;
    }
    if (header->length > size - overhead) {
        return FRAME_LENGTH_BEYOND;
    }
    if (header->length < size - overhead) {
        return FRAME_LONGER;
    }
    if (header->sender_id == own_id) {
        return FRAME_OWN;
    }
    if (header->kind == FRAME_KIND_SEALED) {
        return FRAME_SEALED;
    }
    if (header->kind == FRAME_KIND_SEALED_OFFER) {
        return FRAME_SEALED_OFFER;
    }
    if (memcmp(data + FRAME_AT_PASSPHRASE, passphrase, 32) != 0) {
        return FRAME_NOT_FOR_US;
    }
    if (header->kind == FRAME_KIND_OFFER) {
        Offer offer;
        if (read_offer_manifest(data + FRAME_AT_TEXT, header->length, &offer) != 0) {
            return FRAME_BAD_OFFER;
        }
        *text = (const char *)data + FRAME_AT_TEXT;
        return FRAME_OFFER;
    }
    const char *body = (const char *)data + FRAME_AT_TEXT;
    if (!utf8_valid(body, header->length)) {
        return FRAME_BAD_TEXT;
    }
    *text = body;
    return FRAME_TAKEN;
}

const char *frame_verdict_message(FrameVerdict verdict) {
    switch (verdict) {
    case FRAME_NONE:
        return "not a frame";
    case FRAME_BAD_VERSION:
        return "unknown version";
    case FRAME_BAD_KIND:
        return "unknown kind";
    case FRAME_SHORT:
        return "shorter than its fixed part";
    case FRAME_LENGTH_BEYOND:
        return "length beyond the datagram";
    case FRAME_LONGER:
        return "bytes behind its text";
    case FRAME_OWN:
        return "own sender id";
    case FRAME_NOT_FOR_US:
        return "passphrase differs";
    case FRAME_BAD_TEXT:
        return "invalid UTF-8";
    case FRAME_OLD:
        return "repeat or older copy";
    case FRAME_SEALED:
        return "sealed frame";
    case FRAME_TAKEN:
        return "taken";
    case FRAME_OFFER:
        return "offer";
    case FRAME_BAD_OFFER:
        return "malformed offer";
    case FRAME_SEALED_OFFER:
        return "sealed offer";
    }
    return "?";
}

uint16_t pairing_tag_of(uint32_t sequence) {
    return (uint16_t)(sequence & 0xFFFF);
}

void write_pairing_tag(unsigned char *classic, uint16_t tag) {
    put16(classic + CLASSIC_AT_PAIRING_TAG, tag);
}

uint16_t read_pairing_tag(const unsigned char *classic) {
    return (uint16_t)(classic[CLASSIC_AT_PAIRING_TAG] |
                      (uint32_t)classic[CLASSIC_AT_PAIRING_TAG + 1] << 8);
}

void frame_sender_start(uint64_t random_bits) {
    own_sender_id = random_bits != 0 ? random_bits : 1;
    last_sequence = 0;
}

uint64_t frame_sender_id() {
    return own_sender_id;
}

uint32_t frame_next_sequence() {
    last_sequence++;
    if (pairing_tag_of(last_sequence) == 0) {
        last_sequence++;
    }
    return last_sequence;
}

// Table 3-7 of Unicode's well-formed byte sequences: the second byte's range
// depends on the first (E0, ED, F0 and F4 narrow it), which rules out
// overlong forms, surrogates and code points above U+10FFFF.
// ASCII, the most of most texts, is taken eight bytes at a time: a word
// without a high bit and without a zero byte is eight valid characters.
int utf8_valid(const char *text, uint32_t length) {
    const unsigned char *s = (const unsigned char *)text;
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    uint32_t i = 0;
    while (i < length) {
        if (length - i >= 8) {
            uint64_t w;
            memcpy(&w, s + i, sizeof w);
            if ((w & highs) == 0 && ((w - ones) & ~w & highs) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = s[i];
        if (c == 0) {
            return 0;
        }
        if (c < 0x80) {
            i++;
            continue;
        }
        uint32_t more;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) {
                low = 0xA0;
            } else if (c == 0xED) {
                high = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;
            }
        } else {
            return 0;
        }
        if (more > length - i - 1) {
            return 0;
        }
        if (s[i + 1] < low || s[i + 1] > high) {
            return 0;
        }
        for (uint32_t k = 2; k <= more; k++) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return 0;
            }
        }
        i += more + 1;
    }
    return 1;
}

uint32_t utf8_cut(const char *text, uint32_t length, uint32_t max) {
    if (length <= max) {
        return length;
    }
    uint32_t at = max;
    // Back over continuation bytes to the start of the character the cut
    // would split; a well-formed text has one within three bytes.
    while (at > 0 && ((unsigned char)text[at] & 0xC0) == 0x80) {
        at--;
    }
    return at;
}

// The ANSI form grows with every unit added, so the shortest long-enough
// prefix is found by bisection: a few conversions, whatever the text's size.
uint32_t utf16_units_for_classic(const uint16_t *text, uint32_t units, uint32_t classic_bytes,
                                 AnsiLength ansi_length, void *context) {
    if (ansi_length(text, units, context) <= classic_bytes) {
        return units;
    }
    uint32_t low = 0, high = units; // ansi(high) > classic_bytes
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (ansi_length(text, mid, context) >= classic_bytes) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return keep_pair_whole(text, units, low);
}

uint32_t utf16_units_within_utf8(const uint16_t *text, uint32_t units, uint32_t max_bytes) {
    uint32_t bytes = 0;
    uint32_t i = 0;
    while (i < units) {
        uint16_t unit = text[i];
        uint32_t width, step = 1;
        if (unit < 0x80) {
            width = 1;
        } else if (unit < 0x800) {
            width = 2;
        } else if (is_high_surrogate(unit) && i + 1 < units && is_low_surrogate(text[i + 1])) {
            width = 4;
            step = 2;
        } else {
            width = 3; // the rest of the BMP, and a lone surrogate as U+FFFD
        }
        if (width > max_bytes - bytes) {
            break;
        }
        bytes += width;
        i += step;
    }
    return i;
}
