// The TCP side of offers on Windows: the listening socket that serves the
// newest offered copy (content/serve.h) and the one connection of a pull
// (content/pull.h). Serving is Winsock 1.1 in the asynchronous mode of the
// transport: its sockets notify the main window with WM_CONTENT_SOCKET, and
// a timer of the window runs its time-outs. A pull runs on a worker thread
// of its own (connect, request, read, the pull's time-outs), so that its
// reading overlaps the window's thread and the text's decoding and hashing;
// its end comes to the window as WM_CONTENT_PULL. The portable modules
// decide everything; this file only moves bytes and threads.
//
// The pull's state (every pull_* call) is shared with that worker: on the
// window's thread it is touched only between link_pull_lock and
// link_pull_unlock.
#pragma once
#include <windows.h>

#include <stdint.h>

#include "content/pull.h"

#define WM_CONTENT_SOCKET (WM_USER + 4)
#define WM_CONTENT_PULL (WM_USER + 6)

// Called when a pull ends (PULL_DONE or PULL_FAILED), on the window's thread,
// without the lock held: the worker is done with that pull, and the callee
// takes the lock around what it reads of it.
typedef void (*LinkPullEnded)(PullResult result);

// Listens on `port` of every interface with notifications to `window`
// (closing the listener of another port first); port 0 closes it and every
// connection being served. 0, or -1 when it could not listen (logged).
int link_listen(HWND window, uint16_t port);

// Has the worker pull the pull just begun (connecting to
// pull_address():pull_port()); the connection of any older pull is closed.
// `ended` is called when it ends (a pull that cannot have a worker fails
// as unreachable).
void link_pull_start(HWND window, LinkPullEnded ended);

// The pull was dropped: its connection is closed (at once when the worker
// waits on it, else at the worker's next look).
void link_pull_stop();

// Around every call into the pull's state on the window's thread
// (re-entrant).
void link_pull_lock();
void link_pull_unlock();

// WM_CONTENT_SOCKET.
void link_event(WPARAM wParam, LPARAM lParam);

// WM_CONTENT_PULL.
void link_pull_event(WPARAM wParam, LPARAM lParam);

// Sealed mode's key for requests and answers, or null (plain mode). Read at
// every request; in sealed mode without a key no request is answered.
typedef const unsigned char *(*LinkKey)(int *sealed);
void link_set_key_source(LinkKey source);

// Closes every socket, ends the pull's worker (waiting for it) and drops a
// pull still running (the program ends).
void link_close_all();

// 1 while the listening socket is open (a copy can be served).
int link_listening();

// What a test host may look at.
struct LinkProbe {
    int listening;
    uint16_t port;
    int serving; // connections open
    int pulling; // a pull's connection is open
};
void link_probe(LinkProbe *out);
