// What the Linux program reads from a copy and offers of one, for every
// clipboard backend alike.
#include "clip/board.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

// Turns the type names an owner offers into a choice of what to read, and the bytes read into
// UTF-8. In the other direction, it lists a copy's types and produces the bytes for whichever one
// a pasting program asks for. On the read path, board_text_type picks the name and board_text_of
// decodes by that same name, while HTML goes through board_html_of. On the serving path,
// board_serve rebuilds the list of board_offer for each request, so the two cannot disagree. The
// only state that changes between calls is the read limit.
const char BOARD_PASSWORD_HINT[] = "x-kde-passwordManagerHint";
const char BOARD_TEXT_FALLBACK[] = "UTF8_STRING";
const char BOARD_HTML_TYPE[] = "text/html";
const char BOARD_PNG_TYPE[] = "image/png";

namespace {

// Starts at the minimum and never falls below it: board_set_read_limit replaces a smaller value
// with BOARD_READ_LIMIT.
size_t read_limit = BOARD_READ_LIMIT;

const char TEXT_PLAIN_UTF8[] = "text/plain;charset=utf-8";
const char TEXT_PLAIN[] = "text/plain";
const char STRING_TYPE[] = "STRING";
const char TEXT_TYPE[] = "TEXT";
// Aliases, not second arrays: board_serve tells the types apart by comparing pointers, so each
// name must have a single address.
const char *const HTML_TYPE = BOARD_HTML_TYPE;
const char *const PNG_TYPE = BOARD_PNG_TYPE;

// Text types in the order they are read from: UTF-8 first (an X owner's
// UTF8_STRING before the MIME name, as the X program always read it), plain
// text whose charset is unnamed (UTF-8 on every Linux desktop), Latin-1.
// TEXT is left out: its owner picks the encoding, COMPOUND_TEXT included.
const char *const READ_ORDER[] = {BOARD_TEXT_FALLBACK, TEXT_PLAIN_UTF8, TEXT_PLAIN, STRING_TYPE};

// MIME parameters are case-blind ("charset=UTF-8"); X targets are not.
bool same_type(const char *offered, const char *wanted) {
    // The slash in the wanted name marks it as a MIME type, so the caller's constant selects the
    // comparison, not the name the other program sent.
    if (strchr(wanted, '/') != nullptr)
        return strcasecmp(offered, wanted) == 0;
    return strcmp(offered, wanted) == 0;
}

bool offers(const char *const *types, int count, const char *wanted) {
    for (int i = 0; i < count; i++) {
        if (types[i] != nullptr && same_type(types[i], wanted))
            return true;
    }
    return false;
}

// Latin-1 for STRING: a character beyond U+00FF becomes "?".
void latin1_of(const unsigned char *utf8, size_t size, std::string *out) {
    out->clear();
    out->reserve(size);
    for (size_t i = 0; i < size;) {
        unsigned char c = utf8[i];
        // The lead byte alone gives the length, so a character of several bytes yields one "?"
        // rather than one per byte. A stray continuation byte counts as one.
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A character cut off by the end of the data is shortened to what is left, so no read
        // passes the end; it comes out as "?".
        if (i + len > size)
            len = size - i;
        if (len == 1) {
            out->push_back(c < 0x80 ? (char)c : '?');
        } else if (len == 2 && c <= 0xC3) {
            // Lead bytes up to 0xC3 cover U+0080 to U+00FF: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
            out->push_back((char)(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F)));
        } else {
            out->push_back('?');
        }
        i += len;
    }
}

} // namespace

// The password hint is listed so that it can be recognised in an owner's list; board_offer never
// offers it.
const char *const BOARD_TYPES[BOARD_TYPE_COUNT] = {
    BOARD_TEXT_FALLBACK, TEXT_PLAIN_UTF8, TEXT_PLAIN, STRING_TYPE,
    TEXT_TYPE,           HTML_TYPE,       PNG_TYPE,   BOARD_PASSWORD_HINT,
};

size_t board_read_limit() {
    return read_limit;
}

void board_set_read_limit(size_t bytes) {
    read_limit = bytes > (size_t)BOARD_READ_LIMIT ? bytes : (size_t)BOARD_READ_LIMIT;
}

int board_keep(ContentBundle *kept, const ContentBundle *copy) {
    // The old parts go first, so `kept` and `copy` must be different bundles.
    bundle_free(kept);
    for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; kind++) {
        const ContentPart *part = &copy->part[kind];
        if (part->data != nullptr && bundle_set(kept, kind, part->data, part->size) != 0) {
            bundle_free(kept);
            return -1;
        }
    }
    return 0;
}

const char *board_text_type(const char *const *types, int count) {
    // The outer loop runs over our order, so the owner's order has no influence. The result is our
    // own constant and stays valid after the owner's list is gone.
    for (const char *wanted : READ_ORDER) {
        if (offers(types, count, wanted))
            return wanted;
    }
    return nullptr;
}

int board_lists(const char *const *types, int count, const char *type) {
    return offers(types, count, type) ? 1 : 0;
}

namespace {

void put_utf8(uint32_t c, std::string *out) {
    if (c < 0x80) {
        out->push_back((char)c);
    } else if (c < 0x800) {
        out->push_back((char)(0xC0 | c >> 6));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back((char)(0xE0 | c >> 12));
        out->push_back((char)(0x80 | (c >> 6 & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | c >> 18));
        out->push_back((char)(0x80 | (c >> 12 & 0x3F)));
        out->push_back((char)(0x80 | (c >> 6 & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    }
}

} // namespace

void board_html_of(const unsigned char *data, size_t size, std::string *out) {
    out->clear();
    bool little = size >= 2 && data[0] == 0xFF && data[1] == 0xFE;
    bool big = size >= 2 && data[0] == 0xFE && data[1] == 0xFF;
    if (!little && !big) {
        size_t skip = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
        out->assign((const char *)data + skip, size - skip);
        return;
    }
    // A two-byte unit becomes at most three UTF-8 bytes, and a four-byte pair becomes four, so
    // this is enough.
    out->reserve(size * 3 / 2);
    // Starts behind the byte order mark; an odd last byte is dropped.
    for (size_t i = 2; i + 1 < size; i += 2) {
        uint32_t u = little ? (uint32_t)(data[i] | data[i + 1] << 8)
                            : (uint32_t)(data[i] << 8 | data[i + 1]);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < size) {
            uint32_t v = little ? (uint32_t)(data[i + 2] | data[i + 3] << 8)
                                : (uint32_t)(data[i + 2] << 8 | data[i + 3]);
            if (v >= 0xDC00 && v < 0xE000) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                put_utf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), out);
                // Skips the low surrogate; the loop's own step skips the high one.
                i += 2;
                continue;
            }
        }
        // Only the unpaired surrogate is replaced; the unit after it is then judged on its own.
        put_utf8(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u, out);
    }
}

int board_has_hint(const char *const *types, int count) {
    return offers(types, count, BOARD_PASSWORD_HINT) ? 1 : 0;
}

void board_text_of(const char *type, const unsigned char *data, size_t size, std::string *out) {
    // Bounded by `size`, so the data needs no terminator.
    size = strnlen((const char *)data, size);
    out->clear();
    if (strcmp(type, STRING_TYPE) != 0) {
        out->assign((const char *)data, size);
        return;
    }
    out->reserve(size);
    for (size_t i = 0; i < size; i++) {
        unsigned char c = data[i];
        if (c < 0x80) {
            out->push_back((char)c);
        } else {
            // Latin-1 values equal their code points, so two bytes always suffice: 0xE9 becomes C3
            // A9.
            out->push_back((char)(0xC0 | c >> 6));
            out->push_back((char)(0x80 | (c & 0x3F)));
        }
    }
}

// The caller's array must hold BOARD_OFFER_MAX entries. A copy without parts gives 0, and
// board_serve then refuses every type.
int board_offer(const ContentBundle *copy, const char **types) {
    int n = 0;
    if (bundle_has(copy, CONTENT_TEXT)) {
        types[n++] = TEXT_PLAIN_UTF8;
        types[n++] = BOARD_TEXT_FALLBACK;
        types[n++] = TEXT_TYPE;
        types[n++] = STRING_TYPE;
    }
    if (bundle_has(copy, CONTENT_HTML))
        types[n++] = HTML_TYPE;
    if (bundle_has(copy, CONTENT_IMAGE))
        types[n++] = PNG_TYPE;
    return n;
}

int board_serve(const ContentBundle *copy, const char *type, std::string *out,
                const char **encoding) {
    const char *offered[BOARD_OFFER_MAX];
    int count = board_offer(copy, offered);
    int found = -1;
    for (int i = 0; i < count && found < 0; i++) {
        // The offered name goes second because same_type takes the case rule from its second
        // argument.
        if (same_type(type, offered[i]))
            found = i;
    }
    if (found < 0)
        return -1;
    // From here on our own constant stands in for the caller's string, which may differ in case or
    // address; the pointer comparisons below depend on it.
    const char *name = offered[found];
    const ContentPart *part = &copy->part[CONTENT_TEXT];
    if (name == HTML_TYPE)
        part = &copy->part[CONTENT_HTML];
    else if (name == PNG_TYPE)
        part = &copy->part[CONTENT_IMAGE];
    if (name == STRING_TYPE) {
        latin1_of(part->data, part->size, out);
    } else {
        out->assign((const char *)part->data, part->size);
    }
    // TEXT lets the owner choose the encoding; UTF-8 loses nothing.
    *encoding = name == TEXT_TYPE ? BOARD_TEXT_FALLBACK : name;
    return 0;
}
