// The Linux program's clipboard exchange, above either clipboard backend
// (clip/board.h): a copy made on this desktop goes to the LAN (unless the
// hold-off runs), and an accepted text becomes the desktop's clipboard.
#pragma once
#include <stdint.h>

#include "clip/board.h"
#include "net/verdict.h"

// Opens `backend` with the exchange's events: from now on its copies are
// read and sent, and received texts go to it. 0, or -1 with the reason in
// backend->error().
int exchange_open(const BoardBackend *backend);

// The backend in use (null before exchange_open).
const BoardBackend *exchange_board();

// The transport's receive callback: an accepted classic datagram (CP932) or
// a plain frame (UTF-8) from `source`, paired as the frame rules say.
void ClipBoardRecvCallBackFunc(const Judged *judged, uint32_t source);

// One tick of the exchange.
void exchange_tick();

// 1 while a coming tick has work (a hold-off to count down, a classic
// datagram waiting for its frame, a read or a transfer to watch).
int exchange_pending();
