// The echo of a pulled copy's write. Writing a copy is a clipboard change
// like any other, and its notification shows the clipboard's CF_TEXT cut to
// NUM_ClpTextLen bytes. For a pulled text of many megabytes, asking for
// CF_TEXT makes Windows (Wine) convert all of it and keep that conversion in
// this process until the clipboard is next emptied; this module lets the
// notification show the same bytes made from the head of the copy instead.
// It knows the echo by the clipboard's owner and sequence number, so any
// change by another program is read as before.
#pragma once
#include <windows.h>

#include <stdint.h>

// Called with the clipboard open by `window`, before a pulled text of
// `units` UTF-16 units at `text` is written: keeps as much of its head as a
// shown text of `bound` bytes can need (the whole text when it is short).
// Replaces what was expected before. Nothing is kept when memory cannot be
// had (the echo is then read as any change).
void echo_expect(HWND window, const wchar_t *text, uint32_t units, uint32_t bound);

// After the CloseClipboard that ended that write: its sequence number. A
// notification handled inside that CloseClipboard needs none.
void echo_closed();

// Forgets what was expected (another write of ours, a failed write, the
// window leaving the chain).
void echo_forget();

// In a change notification, with the clipboard open by `window`: 1 when the
// clipboard still holds the expected write (owned by `window`, and its
// sequence number as the write left it, or inside the write's own
// CloseClipboard), with `out` (`bound` + 1 bytes) holding the first `bound`
// bytes of the CF_TEXT Windows makes of it in code page `code_page()` (asked
// only then), NUL-terminated. 0 when it is not the echo, or `bound` is more
// than the head kept can give: read CF_TEXT as for any change. Either way
// the expectation is used up.
typedef unsigned (*EchoCodePage)();
int echo_shown(HWND window, EchoCodePage code_page, uint32_t bound, char *out);
