// The Unicode form of a copy's text: CF_UNICODETEXT read for a frame, a
// frame's UTF-8 made into CF_UNICODETEXT. Both cuts follow NUM_ClpTextLen in
// the classic datagram's terms (docs/protocol.md, "Lengths"). The results
// live in this module's buffers, valid until its next call.
#pragma once
#include <stdint.h>
#include <wchar.h>

// The UTF-8 text of a frame for a copy whose clipboard holds `units` UTF-16
// units at `text` and whose classic datagram carries `classic_bytes` ANSI
// bytes, of `ansi_bytes` the clipboard's CF_TEXT held in code page
// `code_page`: all of the text when the classic datagram was not cut, else
// the characters it carries (one the cut split whole), and never more than a
// frame holds. 0 and *utf8 set, or -1 when no memory or no conversion could
// be had.
int unicode_frame_text(const wchar_t *text, uint32_t units, uint32_t ansi_bytes,
                       uint32_t classic_bytes, unsigned code_page, const char **utf8,
                       uint32_t *utf8_length);

// The UTF-16 form of a frame's `length` UTF-8 bytes, cut as a classic
// datagram of at most `classic_bytes` bytes would be cut (at a character
// boundary), without a terminator. 0 and *text, *units set, or -1.
int unicode_from_frame(const char *utf8, uint32_t length, uint32_t classic_bytes,
                       const wchar_t **text, uint32_t *units);
