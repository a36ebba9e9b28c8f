// The Linux program's clipboard exchange: a copy made on this display goes
// to the LAN (unless the hold-off runs), and an accepted text becomes the
// display's clipboard.
#pragma once
#include <stddef.h>

// A copy by another program of this display: `text` is UTF-8.
void clip_text_copied(const char *text, size_t length);

// The transport's receive callback: `pText` is an accepted classic
// datagram's text (CP932).
void ClipBoardRecvCallBackFunc(const char *pText);

// One tick of the exchange.
void exchange_tick();

// 1 while a coming tick has work (a hold-off to count down, a read or a
// transfer to watch).
int exchange_pending();
