// The Linux program's transport: one UDP socket on NUM_TcpipPort, sending
// each copy as a classic datagram and a frame to every interface (reach.h)
// and handing what the portable judgement takes to a receive callback. The
// socket is non-blocking, a descriptor of the program's one event loop.
#pragma once
#include <stdint.h>

#include "net/verdict.h"

// Told each datagram taken: an accepted classic datagram or a plain frame
// (judged->text, judged->length), from `source` (IPv4, network order).
typedef void (*RecvCallback)(const Judged *judged, uint32_t source);

// Lists the host's interfaces, starts the address watch (reach.h) and
// registers the callback. 0, or -1 when the interfaces cannot be listed (the
// transport still sends, to 255.255.255.255).
int init_transport(RecvCallback callback);

// (Re)opens the socket with the current NUM_TcpipPort and NUM_ClpTextLen.
// 0 when open, -1 when it failed (closed then; the reason is logged and
// available from transport_error).
int open_transport();

// Closes the socket and frees its buffers.
void l_close_transport();

// The socket's descriptor, -1 while closed.
int transport_fd();

// The repeats' timer for the event loop's poll (-1 when none), and the
// loop's handling of its expiry: the frame's next copy goes out.
int transport_repeat_fd();
void transport_repeat_expired();

// The event loop's handling of a readable socket: reads and judges the
// datagrams that wait (a bounded number per call, so X events are not
// starved), calling the callback for each accepted text.
void transport_readable();

// Broadcasts one copy (sealed mode: its sealed frame alone, see NUM_Sealed): the classic datagram
// of `text` (CP932 bytes), then, with NUM_SendFrames on and `utf8` given, the plain frame of
// `utf8_length` bytes of UTF-8 (already cut as the frame rules say), the classic datagram carrying
// its pairing tag. -1 when the transport is closed and cannot be opened, else 0 (also when a send
// itself failed).
int update_clip_board(const char *text, const char *utf8, uint32_t utf8_length);

// Broadcasts a copy that is offered (net/offer.h): the classic datagram of
// `text` (CP932; none when null, a copy without a text) carrying the
// offer's pairing tag, then the offer, `copies` times on the repeat
// schedule; sealed mode sends the sealed offer alone. *sequence is the
// copy's sequence number (the server names the copy by it). -1 when the
// transport is closed and cannot be opened, else 0.
int update_clip_board_offer(const char *text, const Offer *offer, uint32_t copies,
                            uint32_t *sequence);

// The text of the last failure of open_transport ("" when none).
const char *transport_error();

// Milliseconds of the monotonic clock, the time base of the status record.
uint64_t transport_now_ms();
