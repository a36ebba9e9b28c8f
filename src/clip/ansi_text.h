// Texts between the Linux clipboard (UTF-8, LF line ends) and the classic
// datagram (code page 932 bytes with CR LF line ends, as Windows' CF_TEXT
// holds them).
#pragma once
#include <stddef.h>

// Builds the conversion tables (from iconv, about 2 ms) unless they are
// built: the first conversion otherwise pays for them. Calling it is never
// needed; the conversions build them on first use.
void ansi_text_prepare();

// Converts `n` bytes of UTF-8 into CP932 with CR LF line ends, into `out`
// (`capacity` bytes, terminator included; 2 * n + 1 always suffices). A
// character that CP932 lacks, and every byte of invalid UTF-8, becomes "?".
// Stops at a zero byte, or before the first character that would not fit.
// Returns the bytes written, terminator not counted.
size_t ansi_from_utf8(const char *in, size_t n, char *out, size_t capacity);

// Converts `n` bytes of CP932 into UTF-8 with LF line ends, into `out`
// (`capacity` bytes, terminator included; 3 * n + 1 always suffices). A byte
// sequence that is no CP932 character becomes "?". Stops as above.
size_t utf8_from_ansi(const char *in, size_t n, char *out, size_t capacity);

// How many bytes of `n` bytes of UTF-8 a frame carries beside a classic
// datagram of at most `classic_bytes` bytes: the characters whose CP932 form
// that datagram carries, a character that its byte cut splits included
// (the portable rule of frame.h, utf16_units_for_classic). Stops at a zero
// byte as the conversions do.
size_t utf8_bytes_for_classic(const char *in, size_t n, size_t classic_bytes);

// Line ends of a UTF-8 text between the X clipboard (LF) and the wire (CR LF
// in both datagrams, as Windows' clipboard holds texts). Each copies `n`
// bytes of `in` into `out` (`capacity` bytes, terminator included; 2 * n + 1
// always suffices for wire_line_ends, n + 1 for x_line_ends), stopping at a
// zero byte or before a line end that would not fit whole. Returns the bytes
// written, terminator not counted.
size_t wire_line_ends(const char *in, size_t n, char *out, size_t capacity); // LF -> CR LF
size_t x_line_ends(const char *in, size_t n, char *out, size_t capacity);    // CR LF -> LF
