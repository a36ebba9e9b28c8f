// Clipboard exchange: viewer chain membership, sending on change, writing
// received texts to the clipboard.
#pragma once
#include <windows.h>
#include "clip/counters.h"
#include "net/verdict.h"

// The last clipboard text seen, cut to NUM_ClpTextLen bytes; NUM_ClpTextLen+1
// bytes long. Owned here; start-up allocates it through alloc_clip_text.
extern char *clip_text;
// The next window in the clipboard viewer chain.
extern HWND next_viewer;

// Allocates clip_text for the current NUM_ClpTextLen and empties it.
// 0 on success, -1 when the memory cannot be had.
int alloc_clip_text();

// Joins the clipboard viewer chain. The notification that comes inside the
// join shows the clipboard's text but does not send it: it was there before.
void join_viewer_chain(HWND hwnd);
void leave_viewer_chain(HWND hwnd);
void clip_board_changed(HWND hwnd, WPARAM wParam, LPARAM lParam);
void viewer_chain_changed(WPARAM wParam, LPARAM lParam);
void ClipBoardRecvCallBackFunc(const char *pText);
// A taken frame's `length` UTF-8 bytes onto the clipboard as CF_UNICODETEXT,
// cut at a character boundary for NUM_ClpTextLen; otherwise as the callback.
void ClipBoardRecvFrameFunc(const char *utf8, uint32_t length);
// The transport's datagram callback: a copy's classic datagram or frame,
// paired so that each copy is written once (clip/pairing.h).
void exchange_received(const Judged *judged, uint32_t source);
// Every tick: counts both counters down, then gives a received text or a
// change notification that waits for a busy clipboard its next try.
void exchange_tick();
// Non-zero while a coming tick has work for the exchange: a hold-off or an
// icon hold to count down, the event's icon still to turn back to idle, a
// busy clipboard to try again, or a classic datagram waiting for its frame.
int exchange_pending();
void resize_clip_text();

// Listens for pulls of offered copies on NUM_TcpipPort, or closes the
// listener when offers are off (NUM_ContentLimitKB 0, or a classic-only
// wire). Called after each open of the transport. 0, or -1 (logged).
int exchange_offers_open(HWND window);

// Test seam: `observer` is told the name of every clipboard, global-memory
// and transport call of this module just before it is made ("OpenClipboard",
// "GlobalFree", "update_clip_board", ...); null removes it.
typedef void (*ExchangeObserver)(const char *call);
void exchange_set_observer(ExchangeObserver observer);

// Test seam: CF_TEXT is fetched through `call` (GetClipboardData by default;
// null restores it), so a test can hand over a block that a real program
// could write but Wine's clipboard never gives out, e.g. one without a NUL.
typedef HANDLE(WINAPI *ClipboardDataCall)(UINT format);
void exchange_set_clipboard_data_call(ClipboardDataCall call);

// Test seam: whether the TCP listener is open (a copy may be offered) is
// asked of `call` (link_listening by default; null restores it), so a test
// can offer without opening a socket.
typedef int (*ListeningCall)();
void exchange_set_listening_call(ListeningCall call);
