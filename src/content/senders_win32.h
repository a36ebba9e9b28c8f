// Sends of served answers on worker threads, so that a crowd's answers go
// at once rather than one after the other. The window's thread lends a
// slot's bytes (serve_lend) and hands them here; the worker posts the
// window `message` with FD_WRITE for the socket when the send ended, and the
// window's thread takes the result and gives the bytes back (serve_sent).
//
// A send runs until its bytes went, the socket failed, or it would block
// for SENDERS_WAIT_MS; and at most SENDERS_SEND_MS in all, so that the
// window's thread sees a newer copy or a time-out soon.
#pragma once
#include <windows.h>
#include <winsock.h>

#include <stdint.h>

enum {
    SENDERS_THREADS = 8,
    SENDERS_WAIT_MS = 100,
    SENDERS_SEND_MS = 200,
    SENDERS_IDLE_MS = 2000 // a thread without work that long ends
};

enum SendState {
    SEND_IDLE,    // nothing handed here for the slot
    SEND_RUNNING, // queued or sending: its report is to come
    SEND_DONE     // ended: senders_take gives the result
};

// Sends `size` bytes at `data` (valid until senders_take) on `s`, the
// connection of `slot`, on a worker thread; the report goes to `window` as
// `message`. 0, or -1 when no thread could be had or the slot's send has
// not been taken yet (nothing was handed over: the caller sends itself).
int senders_start(int slot, SOCKET s, const unsigned char *data, uint32_t size, HWND window,
                  UINT message);

// The slot's send.
SendState senders_state(int slot);

// The result of the slot's ended send: the bytes that went and the error
// that ended it (0, WSAEWOULDBLOCK, or a failure). The slot is SEND_IDLE
// afterwards. -1 (nothing set) unless it was SEND_DONE.
int senders_take(int slot, uint32_t *sent, int *error);

// Drops every send not begun yet and waits for the running ones to end
// (each within SENDERS_SEND_MS); every slot is SEND_IDLE afterwards, its
// result forgotten. The sockets can be closed then.
void senders_stop_all();

// senders_stop_all, then the threads end (the program ends).
void senders_end();
