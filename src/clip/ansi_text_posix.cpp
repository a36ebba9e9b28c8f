// CP932 conversion over glibc's iconv tables.
//
// glibc's CP932 encoder also takes the JIS forms of a few characters (U+301C
// WAVE DASH, U+2016, U+2212, U+00A2, ...) and writes the bytes of their
// Microsoft look-alikes, which read back as another character. Windows has
// no such mapping and gives "?": so a character counts as present in CP932
// only when its bytes decode to it again. Both directions go through two
// tables built once from iconv (about 11,000 codes), so a conversion costs a
// table look-up per character and no iconv call.
#include "clip/ansi_text.h"

#include <iconv.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "net/frame.h"

namespace {

enum {
    BMP_SIZE = 0x10000,
    LEAD_COUNT = 256,
    TRAIL_COUNT = 256,
};

// CP932 code -> code point (0: no character). Single bytes at [0][byte].
uint16_t *decode_table;
// Code point (BMP) -> CP932 code: byte, or lead << 8 | trail; 0: none.
uint16_t *encode_table;
bool tables_tried;

bool is_lead(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// The code point iconv gives for `len` bytes of CP932, or 0.
uint32_t iconv_decode(iconv_t cd, const char *bytes, size_t len) {
    char in[2];
    memcpy(in, bytes, len);
    unsigned char out[8];
    char *ip = in;
    char *op = (char *)out;
    size_t il = len;
    size_t ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 || il != 0)
        return 0;
    size_t got = sizeof out - ol;
    if (got != 4)
        return 0;
    return (uint32_t)out[0] << 24 | (uint32_t)out[1] << 16 | (uint32_t)out[2] << 8 | out[3];
}

// The CP932 code iconv writes for `cp`, or 0.
uint16_t iconv_encode(iconv_t cd, uint32_t cp) {
    unsigned char in[4] = {(unsigned char)(cp >> 24), (unsigned char)(cp >> 16),
                           (unsigned char)(cp >> 8), (unsigned char)cp};
    unsigned char out[4];
    char *ip = (char *)in;
    char *op = (char *)out;
    size_t il = sizeof in;
    size_t ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 || il != 0)
        return 0;
    size_t got = sizeof out - ol;
    if (got == 1)
        return out[0];
    if (got == 2)
        return (uint16_t)(out[0] << 8 | out[1]);
    return 0;
}

// Builds both tables on first use; false when iconv has no CP932 (then
// every character outside ASCII becomes "?").
bool tables() {
    if (tables_tried)
        return decode_table != nullptr;
    tables_tried = true;
    iconv_t to_ucs = iconv_open("UCS-4BE", "CP932");
    iconv_t from_ucs = iconv_open("CP932", "UCS-4BE");
    if (to_ucs == (iconv_t)-1 || from_ucs == (iconv_t)-1) {
        if (to_ucs != (iconv_t)-1)
            iconv_close(to_ucs);
        if (from_ucs != (iconv_t)-1)
            iconv_close(from_ucs);
        return false;
    }
    static uint16_t decode_storage[LEAD_COUNT * TRAIL_COUNT];
    static uint16_t encode_storage[BMP_SIZE];
    for (int b = 0x80; b < 0x100; b++) {
        if (is_lead((unsigned char)b))
            continue;
        char c = (char)b;
        uint32_t cp = iconv_decode(to_ucs, &c, 1);
        if (cp != 0 && cp < BMP_SIZE)
            decode_storage[b] = (uint16_t)cp;
    }
    for (int lead = 0x81; lead <= 0xFC; lead++) {
        if (!is_lead((unsigned char)lead))
            continue;
        for (int trail = 0x40; trail <= 0xFC; trail++) {
            if (trail == 0x7F)
                continue;
            char pair[2] = {(char)lead, (char)trail};
            uint32_t cp = iconv_decode(to_ucs, pair, 2);
            if (cp != 0 && cp < BMP_SIZE)
                decode_storage[lead << 8 | trail] = (uint16_t)cp;
        }
    }
    // Single bytes that Windows' table gives and glibc's does not: 0x80 and
    // the private-use characters of 0xA0 and 0xFD-0xFF.
    static const uint16_t WINDOWS_SINGLES[][2] = {
        {0x80, 0x0080}, {0xA0, 0xF8F0}, {0xFD, 0xF8F1}, {0xFE, 0xF8F2}, {0xFF, 0xF8F3}};
    for (const auto &pair : WINDOWS_SINGLES) {
        if (decode_storage[pair[0]] == 0)
            decode_storage[pair[0]] = pair[1];
    }
    // The encoder's choice among codes that decode alike (NEC and IBM rows),
    // kept only when it reads back as the same character.
    for (uint32_t code = 0x80; code < LEAD_COUNT * TRAIL_COUNT; code++) {
        uint32_t cp = decode_storage[code];
        if (cp == 0 || encode_storage[cp] != 0)
            continue;
        uint16_t chosen = iconv_encode(from_ucs, cp);
        if (chosen == 0 && code < 0x100)
            chosen = (uint16_t)code;
        if (chosen != 0 && decode_storage[chosen] == cp)
            encode_storage[cp] = chosen;
    }
    iconv_close(to_ucs);
    iconv_close(from_ucs);
    decode_table = decode_storage;
    encode_table = encode_storage;
    return true;
}

// One UTF-8 character at `in` (n bytes left): its code point and length,
// or length 1 and code point -1 for a byte that starts no valid character
// (overlong forms, surrogates and values above U+10FFFF included).
int32_t next_utf8(const unsigned char *in, size_t n, size_t *len) {
    *len = 1;
    unsigned char c = in[0];
    if (c < 0x80)
        return c;
    size_t need;
    uint32_t cp;
    uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return -1;
    }
    if (n < need)
        return -1;
    for (size_t i = 1; i < need; i++) {
        if ((in[i] & 0xC0) != 0x80)
            return -1;
        cp = cp << 6 | (in[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    *len = need;
    return (int32_t)cp;
}

size_t put_utf8(uint32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | cp >> 6);
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = (char)(0xE0 | cp >> 12);
    out[1] = (char)(0x80 | (cp >> 6 & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
}

// The CP932 bytes of the character `cp` (-1: an invalid byte) into
// `bytes`; `after_cr` says the character before it was a CR. Returns 1 or 2.
size_t ansi_of(int32_t cp, bool after_cr, bool have_tables, char bytes[2]) {
    if (cp == '\n' && !after_cr) {
        bytes[0] = '\r';
        bytes[1] = '\n';
        return 2;
    }
    if (cp >= 0 && cp < 0x80) {
        bytes[0] = (char)cp;
        return 1;
    }
    uint16_t code = have_tables && cp > 0 && cp < BMP_SIZE ? encode_table[cp] : 0;
    if (code == 0) {
        bytes[0] = '?';
        return 1;
    }
    if (code < 0x100) {
        bytes[0] = (char)code;
        return 1;
    }
    bytes[0] = (char)(code >> 8);
    bytes[1] = (char)(code & 0xFF);
    return 2;
}

// The ANSI length of the first `units` UTF-16 units, read from the running
// sums that utf8_bytes_for_classic lays out.
uint32_t ansi_length_of_units(const uint16_t *, uint32_t units, void *context) {
    return ((const uint32_t *)context)[units];
}

} // namespace

void ansi_text_prepare() {
    tables();
}

size_t ansi_from_utf8(const char *in, size_t n, char *out, size_t capacity) {
    if (capacity == 0)
        return 0;
    bool have_tables = tables();
    const unsigned char *p = (const unsigned char *)in;
    size_t at = 0;
    size_t room = capacity - 1;
    size_t i = 0;
    while (i < n && p[i] != 0) {
        size_t len;
        int32_t cp = next_utf8(p + i, n - i, &len);
        char bytes[2];
        size_t count = ansi_of(cp, i > 0 && p[i - 1] == '\r', have_tables, bytes);
        if (at + count > room)
            break;
        memcpy(out + at, bytes, count);
        at += count;
        i += len;
    }
    out[at] = '\0';
    return at;
}

// The text is laid out as UTF-16 with, for each unit boundary, the running
// sums of its ANSI and UTF-8 lengths; the portable rule then picks the
// units, and the UTF-8 length of those units is the answer.
size_t utf8_bytes_for_classic(const char *in, size_t n, size_t classic_bytes) {
    bool have_tables = tables();
    const unsigned char *p = (const unsigned char *)in;
    std::vector<uint16_t> units;
    std::vector<uint32_t> ansi_sums(1, 0);
    std::vector<uint32_t> utf8_sums(1, 0);
    units.reserve(n);
    ansi_sums.reserve(n + 1);
    utf8_sums.reserve(n + 1);
    uint32_t ansi = 0;
    size_t i = 0;
    while (i < n && p[i] != 0) {
        size_t len;
        int32_t cp = next_utf8(p + i, n - i, &len);
        char bytes[2];
        ansi += (uint32_t)ansi_of(cp, i > 0 && p[i - 1] == '\r', have_tables, bytes);
        if (cp >= 0x10000) {
            // A pair never splits: the boundary inside it counts as its start.
            units.push_back((uint16_t)(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back((uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            ansi_sums.push_back(ansi);
            utf8_sums.push_back(utf8_sums.back());
        } else {
            units.push_back(cp < 0 ? (uint16_t)0xFFFD : (uint16_t)cp);
        }
        i += len;
        ansi_sums.push_back(ansi);
        utf8_sums.push_back((uint32_t)i);
    }
    uint32_t bound = classic_bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)classic_bytes;
    uint32_t kept = utf16_units_for_classic(units.data(), (uint32_t)units.size(), bound,
                                            ansi_length_of_units, ansi_sums.data());
    return utf8_sums[kept];
}

size_t utf8_from_ansi(const char *in, size_t n, char *out, size_t capacity) {
    if (capacity == 0)
        return 0;
    bool have_tables = tables();
    const unsigned char *p = (const unsigned char *)in;
    size_t at = 0;
    size_t room = capacity - 1;
    size_t i = 0;
    while (i < n && p[i] != 0) {
        uint32_t cp;
        size_t len = 1;
        unsigned char c = p[i];
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n') {
            cp = '\n';
            len = 2;
        } else if (c < 0x80) {
            cp = c;
        } else if (is_lead(c) && i + 1 < n && p[i + 1] != 0) {
            cp = have_tables ? decode_table[c << 8 | p[i + 1]] : 0;
            // A lead byte whose pair is no character stands alone; the
            // following byte is judged on its own.
            if (cp != 0)
                len = 2;
        } else {
            cp = have_tables ? decode_table[c] : 0;
        }
        if (cp == 0)
            cp = '?';
        char bytes[4];
        size_t count = put_utf8(cp, bytes);
        if (at + count > room)
            break;
        memcpy(out + at, bytes, count);
        at += count;
        i += len;
    }
    out[at] = '\0';
    return at;
}

size_t wire_line_ends(const char *in, size_t n, char *out, size_t capacity) {
    if (capacity == 0)
        return 0;
    size_t at = 0;
    for (size_t i = 0; i < n && in[i] != 0; i++) {
        bool lone_lf = in[i] == '\n' && (i == 0 || in[i - 1] != '\r');
        size_t count = lone_lf ? 2 : 1;
        if (at + count > capacity - 1)
            break;
        if (lone_lf)
            out[at++] = '\r';
        out[at++] = in[i];
    }
    out[at] = '\0';
    return at;
}

size_t x_line_ends(const char *in, size_t n, char *out, size_t capacity) {
    if (capacity == 0)
        return 0;
    size_t at = 0;
    for (size_t i = 0; i < n && in[i] != 0; i++) {
        if (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n')
            continue;
        if (at + 1 > capacity - 1)
            break;
        out[at++] = in[i];
    }
    out[at] = '\0';
    return at;
}
