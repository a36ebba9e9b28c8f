// The sender threads.
//
// Order of events that matters:
// - A slot's send is the window thread's while SEND_IDLE or SEND_DONE and
//   the workers' while SEND_RUNNING; every field of it is read and written
//   under `lock`, and its bytes and socket are left alone by the window's
//   thread until it took the result (the serving table keeps lent bytes,
//   and the link closes no socket whose send runs).
// - The report is posted after the result is stored and the lock let go:
//   the window's thread may take the result before the post is read (an
//   FD_WRITE of its own came first), and the post then finds the slot idle
//   or running again, which the link takes as the hint it is.
// - Threads are made when a send finds none waiting, up to SENDERS_THREADS,
//   and end after SENDERS_IDLE_MS without work: an idle program holds none
//   and no thread wakes while nothing is sent. A thread is counted as ended
//   (diag/balance) under the lock before it leaves, so senders_end sees
//   every count given back once `threads` is 0.
#include "content/senders_win32.h"

#include <string.h>

#include "content/serve.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/fault.h"

namespace {

struct Send {
    SendState state;
    int begun; // a worker took it from the queue
    SOCKET socket;
    const unsigned char *data;
    uint32_t size;
    uint32_t sent;
    int error;
    HWND window;
    UINT message;
};

CRITICAL_SECTION lock;
int ready;
HANDLE wake; // a semaphore: one count per send queued (and per thread to end)
Send sends[SERVE_CONNECTIONS];
int queue[SERVE_CONNECTIONS]; // slots whose send waits, oldest first
int queue_head;
int queued;
int threads;
int idle; // threads waiting for work
int ending;

int prepare() {
    if (!ready) {
        wake = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
        if (wake == nullptr) {
            return -1;
        }
        balance_take(BALANCE_HANDLE);
        InitializeCriticalSection(&lock);
        ready = 1;
    }
    return 0;
}

// Sends until the bytes went, the socket fails, it would block for
// SENDERS_WAIT_MS, or SENDERS_SEND_MS passed.
void run(Send *job) {
    DWORD start = GetTickCount();
    uint32_t sent = 0;
    int error = 0;
    while (sent < job->size) {
        int n = send(job->socket, (const char *)job->data + sent, (int)(job->size - sent), 0);
        if (n == SOCKET_ERROR) {
            error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK) {
                break;
            }
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(job->socket, &writable);
            struct timeval wait = {0, SENDERS_WAIT_MS * 1000};
            int ready_count = select(0, nullptr, &writable, nullptr, &wait);
            if (ready_count == SOCKET_ERROR) {
                error = WSAGetLastError();
                break;
            }
            if (ready_count == 0) {
                break; // still WSAEWOULDBLOCK: FD_WRITE tells the window when there is room
            }
            error = 0;
            continue;
        }
        sent += (uint32_t)n;
        if (GetTickCount() - start >= SENDERS_SEND_MS) {
            break;
        }
    }
    job->sent = sent;
    job->error = sent < job->size ? error : 0;
}

DWORD WINAPI sender_main(LPVOID) {
    EnterCriticalSection(&lock);
    for (;;) {
        if (ending) {
            break;
        }
        if (queued > 0) {
            int slot = queue[queue_head];
            queue_head = (queue_head + 1) % SERVE_CONNECTIONS;
            queued--;
            Send job = sends[slot];
            sends[slot].begun = 1;
            LeaveCriticalSection(&lock);
            run(&job);
            EnterCriticalSection(&lock);
            sends[slot].sent = job.sent;
            sends[slot].error = job.error;
            sends[slot].state = SEND_DONE;
            LeaveCriticalSection(&lock);
            PostMessageA(job.window, job.message, (WPARAM)job.socket,
                         WSAMAKESELECTREPLY(FD_WRITE, 0));
            EnterCriticalSection(&lock);
            continue;
        }
        idle++;
        LeaveCriticalSection(&lock);
        DWORD waited = WaitForSingleObject(wake, SENDERS_IDLE_MS);
        EnterCriticalSection(&lock);
        idle--;
        if (waited != WAIT_OBJECT_0 && queued == 0) {
            break;
        }
    }
    threads--;
    balance_give(BALANCE_THREAD);
    LeaveCriticalSection(&lock);
    return 0;
}

// A thread more when every waiting one has a queued send to take already
// (under the lock).
void add_thread() {
    int err;
    if (idle > queued || threads >= SENDERS_THREADS || fault_hit("CreateThread", &err)) {
        return;
    }
    balance_take(BALANCE_THREAD);
    HANDLE thread = CreateThread(nullptr, 0, sender_main, nullptr, 0, nullptr);
    if (thread == nullptr) {
        balance_give(BALANCE_THREAD);
        debug_log("senders: no thread, errcode=%lu\n", (unsigned long)GetLastError());
        return;
    }
    CloseHandle(thread);
    threads++;
}

} // namespace

int senders_start(int slot, SOCKET s, const unsigned char *data, uint32_t size, HWND window,
                  UINT message) {
    if (slot < 0 || slot >= SERVE_CONNECTIONS || prepare() != 0) {
        return -1;
    }
    EnterCriticalSection(&lock);
    if (sends[slot].state != SEND_IDLE || ending) {
        LeaveCriticalSection(&lock);
        return -1;
    }
    add_thread();
    if (threads == 0) {
        LeaveCriticalSection(&lock);
        return -1;
    }
    Send *job = &sends[slot];
    memset(job, 0, sizeof *job);
    job->state = SEND_RUNNING;
    job->socket = s;
    job->data = data;
    job->size = size;
    job->window = window;
    job->message = message;
    queue[(queue_head + queued) % SERVE_CONNECTIONS] = slot;
    queued++;
    LeaveCriticalSection(&lock);
    ReleaseSemaphore(wake, 1, nullptr);
    return 0;
}

SendState senders_state(int slot) {
    if (!ready || slot < 0 || slot >= SERVE_CONNECTIONS) {
        return SEND_IDLE;
    }
    EnterCriticalSection(&lock);
    SendState state = sends[slot].state;
    LeaveCriticalSection(&lock);
    return state;
}

int senders_take(int slot, uint32_t *sent, int *error) {
    if (!ready || slot < 0 || slot >= SERVE_CONNECTIONS) {
        return -1;
    }
    EnterCriticalSection(&lock);
    int status = -1;
    if (sends[slot].state == SEND_DONE) {
        *sent = sends[slot].sent;
        *error = sends[slot].error;
        memset(&sends[slot], 0, sizeof sends[slot]);
        status = 0;
    }
    LeaveCriticalSection(&lock);
    return status;
}

void senders_stop_all() {
    if (!ready) {
        return;
    }
    EnterCriticalSection(&lock);
    queued = 0;
    queue_head = 0;
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        if (sends[i].state == SEND_RUNNING && !sends[i].begun) {
            sends[i].state = SEND_IDLE;
        }
    }
    for (;;) {
        int running = 0;
        for (int i = 0; i < SERVE_CONNECTIONS; i++) {
            running += sends[i].state == SEND_RUNNING;
        }
        if (running == 0) {
            break;
        }
        LeaveCriticalSection(&lock);
        Sleep(1);
        EnterCriticalSection(&lock);
    }
    memset(sends, 0, sizeof sends);
    LeaveCriticalSection(&lock);
}

void senders_end() {
    if (!ready) {
        return;
    }
    senders_stop_all();
    EnterCriticalSection(&lock);
    ending = 1;
    int count = threads;
    LeaveCriticalSection(&lock);
    ReleaseSemaphore(wake, count > 0 ? count : 1, nullptr);
    for (;;) {
        EnterCriticalSection(&lock);
        count = threads;
        LeaveCriticalSection(&lock);
        if (count == 0) {
            break;
        }
        Sleep(1);
    }
    EnterCriticalSection(&lock);
    ending = 0;
    LeaveCriticalSection(&lock);
}
