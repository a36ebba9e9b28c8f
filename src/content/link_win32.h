// The TCP side of offers on Windows: the listening socket that serves the
// newest offered copy (content/serve.h) and the one connection of a pull
// (content/pull.h). Winsock 1.1 in the asynchronous mode of the transport:
// every socket notifies the main window with WM_CONTENT_SOCKET, so nothing
// here blocks the window's thread and nothing needs a lock. The portable
// modules decide everything; this file only moves bytes and runs the
// time-outs on a timer of the window.
#pragma once
#include <windows.h>

#include <stdint.h>

#include "content/pull.h"

#define WM_CONTENT_SOCKET (WM_USER + 4)

// Called when a pull ends (PULL_DONE or PULL_FAILED), on the window's thread.
typedef void (*LinkPullEnded)(PullResult result);

// Listens on `port` of every interface with notifications to `window`
// (closing the listener of another port first); port 0 closes it and every
// connection being served. 0, or -1 when it could not listen (logged).
int link_listen(HWND window, uint16_t port);

// Connects to pull_address():pull_port() for the pull just begun, ending
// the connection of any older pull. `ended` is called when it ends.
void link_pull_start(HWND window, LinkPullEnded ended);

// Ends the pull's connection (the pull was dropped).
void link_pull_stop();

// WM_CONTENT_SOCKET.
void link_event(WPARAM wParam, LPARAM lParam);

// Sealed mode's key for requests and answers, or null (plain mode). Read at
// every request; in sealed mode without a key no request is answered.
typedef const unsigned char *(*LinkKey)(int *sealed);
void link_set_key_source(LinkKey source);

// Closes every socket (the program ends).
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
