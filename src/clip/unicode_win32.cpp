// Conversions between the clipboard's UTF-16 and a frame's UTF-8, with the
// cuts that keep a frame's text in step with its classic datagram. The ANSI
// length of a prefix is measured in the code page of the copy's CF_TEXT (the
// sender's, from CF_LOCALE) or, for a received frame, in this PC's CP_ACP, in
// which Windows makes CF_TEXT from the CF_UNICODETEXT written.
#include "clip/unicode.h"

#include <windows.h>

#include <stdlib.h>

#include "diag/balance.h"
#include "net/frame.h"

namespace {

char *utf8_buffer;
uint32_t utf8_room;
wchar_t *wide_buffer;
uint32_t wide_room; // units

// Grows a buffer to at least `needed` elements of `size` bytes; kept for the
// next call, so a steady flow of copies allocates nothing.
int reserve(void **buffer, uint32_t *room, uint32_t needed, size_t size) {
    if (needed <= *room) {
        return 0;
    }
    void *grown = realloc(*buffer, (size_t)needed * size);
    if (grown == nullptr) {
        return -1;
    }
    if (*buffer == nullptr) {
        balance_take(BALANCE_HEAP);
    }
    *buffer = grown;
    *room = needed;
    return 0;
}

// `context` points at the code page.
uint32_t ansi_length(const uint16_t *text, uint32_t units, void *context) {
    if (units == 0) {
        return 0;
    }
    UINT code_page = *(const UINT *)context;
    int n = WideCharToMultiByte(code_page, 0, (const wchar_t *)text, (int)units, nullptr, 0,
                                nullptr, nullptr);
    return n > 0 ? (uint32_t)n : 0;
}

} // namespace

int unicode_frame_text(const wchar_t *text, uint32_t units, uint32_t ansi_bytes,
                       uint32_t classic_bytes, unsigned code_page, const char **utf8,
                       uint32_t *utf8_length) {
    const uint16_t *wide = (const uint16_t *)text;
    if (classic_bytes < ansi_bytes) {
        UINT page = code_page;
        units = utf16_units_for_classic(wide, units, classic_bytes, ansi_length, &page);
    }
    units = utf16_units_within_utf8(wide, units, FRAME_PLAIN_TEXT_MAX);
    // Three bytes a unit at most (a pair of four bytes is two units); one
    // more so an empty text still has a buffer.
    if (reserve((void **)&utf8_buffer, &utf8_room, units * 3 + 1, 1) != 0) {
        return -1;
    }
    int n = 0;
    if (units > 0) {
        n = WideCharToMultiByte(CP_UTF8, 0, text, (int)units, utf8_buffer, (int)utf8_room, nullptr,
                                nullptr);
        if (n <= 0) {
            return -1;
        }
    }
    *utf8 = utf8_buffer;
    *utf8_length = (uint32_t)n;
    return 0;
}

int unicode_from_frame(const char *utf8, uint32_t length, uint32_t classic_bytes,
                       const wchar_t **text, uint32_t *units) {
    // A UTF-8 text never has more UTF-16 units than bytes.
    if (reserve((void **)&wide_buffer, &wide_room, length + 1, sizeof(wchar_t)) != 0) {
        return -1;
    }
    int n = 0;
    if (length > 0) {
        n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, (int)length, wide_buffer,
                                (int)wide_room);
        if (n <= 0) {
            return -1;
        }
    }
    *text = wide_buffer;
    UINT page = CP_ACP;
    *units = utf16_units_for_classic((const uint16_t *)wide_buffer, (uint32_t)n, classic_bytes,
                                     ansi_length, &page);
    return 0;
}
