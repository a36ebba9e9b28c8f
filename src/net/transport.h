// Transport engine: one UDP socket on NUM_TcpipPort, broadcasting ClipPackets
// (and the frames beside them) and handing accepted texts to a receive
// callback. Winsock 1.1, GUI thread.
#pragma once
#include <windows.h>

#include <stdint.h>

#include "net/verdict.h"

// Socket notification message posted to the notification window.
#define WM_SOCKET (WM_USER + 2)

typedef void (*RecvCallback)(const char *pText);

// Starts Winsock, records the host's addresses, registers the callback.
// 0 on success, -1 on failure (also for any call after a successful one).
int init_winsock(RecvCallback callback);

// (Re)opens the transport with notifications to `window`. 0 when open, -1
// when it failed; the transport is then closed.
int open_winsock(HWND window);

// Closes the socket and frees both buffers.
void l_close_winsock();

// The handling of WM_SOCKET.
void async_event_winsock(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Reads and judges one datagram.
void l_recv_winsock();

// Broadcasts `text`. -1 when the transport is closed and cannot be opened,
// else 0 (also when the send itself failed).
int update_clip_board(const char *text);

// Builds and sends one datagram.
void l_send_winsock(const char *text);

// Broadcasts one copy: the classic datagram of `text` as update_clip_board
// does, then, unless NUM_SendFrames is 0 or `utf8` is null, a plain frame of
// the `utf8_length` UTF-8 bytes, announced by the pairing tag in the classic
// datagram. Returns as update_clip_board.
int update_clip_board_frames(const char *text, const char *utf8, uint32_t utf8_length);

// Broadcasts an offered copy: the classic datagram of `text` with the
// pairing tag of `sequence` (not in sealed mode, and only when `text` is not
// null), then the offer of copy `sequence` (plain, or sealed in sealed mode),
// repeated at least five times. Returns as update_clip_board.
int update_clip_board_offer(const char *text, uint32_t sequence, const Offer *offer);

// Sends the copy of the repeating frame or offer that is due now, if any: a
// long piece of work on the window's thread (an answer being sent) calls it
// between its steps, so the repeats keep their schedule.
void transport_repeat_due();

// A frame-aware receiver: with a callback set, every accepted classic
// datagram and every taken plain frame goes to it (the text inside `judged`
// lies in the receive buffer, valid as pText is); `source` is the sender's
// IPv4 address in network order. Without one, accepted classic texts go to
// the callback of init_winsock and frames are dropped. Null removes it.
typedef void (*DatagramCallback)(const Judged *judged, uint32_t source);
void transport_set_datagram_callback(DatagramCallback callback);

// What a test host may look at; the engine itself never reads it.
struct TransportProbe {
    int open;             // a socket is open
    uintptr_t socket;     // the socket handle (INVALID_SOCKET when closed)
    uint32_t buffer_size; // S of the last open
    int has_recv_buffer;
    int has_send_buffer;
    HWND notify_window;      // none until an open got both buffers
    int has_callback;        // init_winsock succeeded
    int local_address_count; // addresses recorded by init_winsock
};
void transport_probe(TransportProbe *out);
