// The Linux program's clipboard exchange: a copy made on this display goes
// to the LAN (unless the hold-off runs), and an accepted text becomes the
// display's clipboard.
#pragma once
#include <stddef.h>

#include "clip/secret.h"

// A copy by another program of this display: `text` is UTF-8; a copy
// with a secret mark stays on this PC unless NUM_SendSecrets is 1.
void clip_text_copied(const char *text, size_t length, SecretMark mark);

#include <stdint.h>

#include "net/verdict.h"

// The transport's receive callback: an accepted classic datagram (CP932) or
// a plain frame (UTF-8) from `source`, paired as the frame rules say.
void ClipBoardRecvCallBackFunc(const Judged *judged, uint32_t source);

// One tick of the exchange.
void exchange_tick();

// 1 while a coming tick has work (a hold-off to count down, a classic
// datagram waiting for its frame, a read or a transfer to watch).
int exchange_pending();
