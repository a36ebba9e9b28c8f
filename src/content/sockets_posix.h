// The Linux program's TCP side of content beyond one datagram: the server
// that answers pulls of the copy this PC offers (content/serve.h decides
// everything) and the client of this PC's one pull (content/pull.h). Every
// socket is non-blocking and a descriptor of the program's one event loop;
// a timer runs the time-outs and is armed only while a connection or a pull
// is open, so an idle program wakes for nothing.
#pragma once
#include <poll.h>
#include <stdint.h>

#include "content/pull.h"
#include "content/serve.h"

enum {
    // Descriptors content_poll_fill may add: the listening socket, every
    // served connection, the pull, the timer.
    CONTENT_POLL_MAX = 1 + SERVE_CONNECTIONS + 1 + 1
};

// (Re)opens the listening socket on TCP port `port` of every interface.
// 0, or -1 (the reason is logged and in content_error; nothing is served).
int content_listen(uint16_t port);

// Closes the listening socket and every connection, and drops the pull.
void content_close();

// 1 while the listening socket is open.
int content_listening();

// Fills up to `room` entries of `fds` with what the loop is to watch now:
// the listening socket while a connection may be taken, each served
// connection (for reading or writing), the pull's socket and the timer.
// Returns how many it filled.
int content_poll_fill(struct pollfd *fds, int room);

// Handles the events poll found on the entries content_poll_fill filled.
void content_poll_handle(const struct pollfd *fds, int count);

// Told once when the pull content_pull_connect connected for ends: PULL_DONE (pull_take
// has the copy) or PULL_FAILED (pull_reason says why).
typedef void (*PullEnded)(PullResult result);

// Connects for the pull just begun (content/pull.h: pull_begin, which
// clip/fetch.h calls), dropping the connection of the one before.
// `on_ended` is told once when it ends, possibly before this returns (a
// connection refused at once).
void content_pull_connect(PullEnded on_ended);

// Closes the pull's connection when pull.h no longer runs that pull (a
// newer copy won and dropped it); call after anything that may drop it.
void content_pull_follow();

// The reason of the last failed content_listen.
const char *content_error();
