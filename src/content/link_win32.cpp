// The TCP sockets of offers on Winsock 1.1: serving asynchronous on the
// main window, pulling on a worker thread.
//
// Serving: the listener accepts only while the connection table has room
// (serve_can_accept); a connection it leaves waits in the listen queue and
// is accepted as soon as a slot frees or may give way (the timer runs
// accept_waiting), since Winsock posts FD_ACCEPT again only after an accept. Each connection's
// bytes go to serve_received, and what it has to send is lent (serve_lend) to a sender thread
// (content/senders_win32.h) where serve_lend_pays says so, so that a crowd's answers go at
// once; the window's thread sends the rest itself. The thread's report comes back
// as an FD_WRITE of the socket, and the bytes are given back with serve_sent. While a send runs,
// the slot's socket is neither read nor closed: an FD_READ or FD_CLOSE meanwhile is acted on when
// the report is taken. Without a thread the window's thread sends until the socket would block
// (FD_WRITE brings the rest). A finished answer is shut down for sending and closed: the peer reads
// its end before the close.
//
// Serving's one window timer runs every time-out of the table: it is set for
// the nearest of serve_wait_ms after each event.
//
// A closed socket's notifications may still wait in the window's queue, and
// Winsock hands the same handle value to the next socket (a crowd's
// connections come and go by the dozen): a notification is a hint, never a
// fact. FD_CLOSE of a served connection is therefore a read (a real close
// reads 0 or an error, a stale one would block).
//
// Pulling runs on one worker thread, made with the first pull and ended
// with the program: a non-blocking socket it waits on with select (connect,
// then reads into a buffer of its own, each read fed to pull_received), so
// that the reading of the next bytes overlaps the decoding and hashing of a
// text (its sink has threads of its own, clip/kinds.h; the stream reader
// hashes the other kinds here) and the window's thread stays free. The worker runs the pull's
// time-outs itself: each wait lasts until pull_wait_ms says, and at most PULL_SLICE_MS.
//
// Hand-over between the window's thread and the worker:
// - Every pull_* call, on either thread, is made under pull_lock (the window
//   takes it through link_pull_lock around what it calls, fetch.h's calls
//   included), and so is every read or write of job_generation and
//   worker_socket.
// - The worker touches pull `g` only while live(g): g is the pull it was
//   asked to run (job_generation), that pull is still the running one
//   (pull_generation, PULL_RUNNING) and the program does not end. A newer
//   pull, pull_cancel or link_pull_stop ends that at once, under the lock,
//   so no byte the worker reads afterwards reaches the pull, its sinks or
//   the next pull; the worker closes the dropped pull's socket at its next
//   look (a stop shuts the socket down, which ends the worker's wait).
// - A pull the worker ended (PULL_DONE or PULL_FAILED) it reports once with
//   WM_CONTENT_PULL (its generation and result) and never touches again:
//   link_pull_event hands it to the window's callback if it is still the
//   pull in place.
// - The worker closes its sockets outside the lock (a close is a round trip
//   to the Wine server); worker_socket is cleared under the lock first, so
//   the window never shuts a socket down whose handle went to another.
// - The program's end sets worker_quit, wakes the worker and waits for it,
//   then drops a pull still running (its sinks let go of what they hold).
#include "content/link_win32.h"

#include <winsock.h>

#include <stdlib.h>
#include <string.h>

#include "content/request.h"
#include "content/senders_win32.h"
#include "content/serve.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/fault.h"
#include "config/settings.h"
#include "net/seal.h"
#include "net/status.h"
#include "net/transport.h"

namespace {

enum {
    LINK_TIMER_ID = 0x7EA,
    IO_SIZE = 256 * 1024,
    LISTEN_QUEUE = 64,
    SOCKET_BUFFER = 1024 * 1024
};

HWND notify;
SOCKET listener = INVALID_SOCKET;
uint16_t listen_port;
SOCKET served[SERVE_CONNECTIONS];
// An FD_READ or FD_CLOSE, or an FD_WRITE, came while the slot's send ran on
// a sender thread: acted on when its result is taken.
int read_waiting[SERVE_CONNECTIONS];
int write_waiting[SERVE_CONNECTIONS];
int served_ready; // `served` filled with INVALID_SOCKET
LinkPullEnded pull_ended;
LinkKey key_source;
unsigned char io[IO_SIZE];
int timer_armed;
uint32_t timer_due; // the tick the armed timer fires at

uint32_t now() {
    return GetTickCount();
}

void prepare() {
    if (!served_ready) {
        for (int i = 0; i < SERVE_CONNECTIONS; i++) {
            served[i] = INVALID_SOCKET;
        }
        served_ready = 1;
    }
}

SOCKET os_socket() {
    int err;
    if (fault_hit("tcp_socket", &err)) {
        WSASetLastError(err);
        return INVALID_SOCKET;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s != INVALID_SOCKET) {
        balance_take(BALANCE_SOCKET);
    }
    return s;
}

SOCKET os_accept(SOCKET from) {
    struct sockaddr_in address;
    int size = (int)sizeof address;
    SOCKET s = accept(from, (struct sockaddr *)&address, &size);
    if (s != INVALID_SOCKET) {
        balance_take(BALANCE_SOCKET);
    }
    return s;
}

struct sockaddr_in address_of(uint32_t address, uint16_t port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

void CALLBACK timer_proc(HWND window, UINT message, UINT_PTR id, DWORD time);

// The timer for the nearest time-out of the table (the pull's worker runs
// the pull's own).
void arm_timer() {
    if (notify == nullptr) {
        return;
    }
    uint32_t at = now();
    int32_t wait = serve_wait_ms(at);
    if (wait < 0) {
        if (timer_armed) {
            KillTimer(notify, LINK_TIMER_ID);
            timer_armed = 0;
            balance_give(BALANCE_TIMER);
        }
        return;
    }
    uint32_t due = at + (uint32_t)(wait > 0 ? wait : 1);
    // A timer armed to fire no later stays: it runs whatever is due by then
    // and arms the next. Most events only move a deadline on (a stall's, as
    // bytes flow), and SetTimer is a round trip to the window system that a
    // crowd's events would otherwise pay one each, on the thread that serves.
    if (timer_armed && (int32_t)(timer_due - due) <= 0) {
        return;
    }
    // The same id again replaces the timer: one taken while it is armed.
    if (SetTimer(notify, LINK_TIMER_ID, (UINT)(due - at), timer_proc) != 0) {
        timer_due = due;
        if (!timer_armed) {
            timer_armed = 1;
            balance_take(BALANCE_TIMER);
        }
    }
}

void close_socket(SOCKET *s) {
    if (*s != INVALID_SOCKET) {
        closesocket(*s);
        balance_give(BALANCE_SOCKET);
        *s = INVALID_SOCKET;
    }
}

void accept_waiting();

// The slot's connection ends: the table forgets it, its socket closes, and
// a connection waiting in the queue may take its place.
void end_served(int slot) {
    serve_closed(slot);
    close_socket(&served[slot]);
    read_waiting[slot] = 0;
    write_waiting[slot] = 0;
    accept_waiting();
}

// An answer sent whole: no more bytes from us, then the close.
void finish_served(int slot) {
    shutdown(served[slot], 1); // SD_SEND
    end_served(slot);
}

// After a send's result was given back (serve_sent said `step`, the send
// ended with `err`): 1 when more is to go now, 0 when the connection closed
// or waits for FD_WRITE.
int after_send(int slot, ServeStep step, int err) {
    if (err != 0 && err != WSAEWOULDBLOCK) {
        debug_log("link: send errcode=%d, connection closed\n", err);
        end_served(slot);
        return 0;
    }
    if (step == SERVE_CLOSE) {
        finish_served(slot);
        return 0;
    }
    return err == 0;
}

// Sends what the slot has: on a sender thread when one can be had (its
// result comes back as an FD_WRITE, see served_writable), else here until
// the socket would block or the answer is done.
void pump(int slot) {
    if (senders_state(slot) != SEND_IDLE) {
        write_waiting[slot] = 1;
        return;
    }
    for (;;) {
        uint32_t size;
        int lend = serve_lend_pays(slot);
        const unsigned char *out = lend ? serve_lend(slot, &size) : serve_output(slot, &size);
        if (out == nullptr) {
            return;
        }
        write_waiting[slot] = 0;
        if (lend && senders_start(slot, served[slot], out, size, notify, WM_CONTENT_SOCKET) == 0) {
            return;
        }
        int sent = send(served[slot], (const char *)out, (int)size, 0);
        int err = sent == SOCKET_ERROR ? WSAGetLastError() : 0;
        ServeStep step = serve_sent(slot, sent == SOCKET_ERROR ? 0 : (uint32_t)sent, now());
        if (!after_send(slot, step, err)) {
            return;
        }
        // Sealing chunks takes a while: the offer's repeats go meanwhile.
        transport_repeat_due();
    }
}

void served_readable(int slot);

// Takes the result of the slot's send that ended, if one did: 1 when the
// slot is still open and no send of it runs (the caller may read or send),
// 0 otherwise. `more` is set when its answer has bytes to go now.
int settle(int slot, int *more) {
    *more = 0;
    uint32_t sent;
    int err;
    SendState state = senders_state(slot);
    if (state == SEND_RUNNING) {
        return 0;
    }
    if (state == SEND_DONE && senders_take(slot, &sent, &err) == 0) {
        ServeStep step = serve_sent(slot, sent, now());
        *more = after_send(slot, step, err) || (err == WSAEWOULDBLOCK && write_waiting[slot]);
        if (served[slot] == INVALID_SOCKET) {
            return 0;
        }
        transport_repeat_due();
        // What the peer sent meanwhile (bytes, or its end) is read now.
        if (read_waiting[slot]) {
            read_waiting[slot] = 0;
            served_readable(slot);
            if (served[slot] == INVALID_SOCKET) {
                return 0;
            }
        }
        return 1;
    }
    return 1;
}

// FD_WRITE: room in the socket, or a sender thread's report.
void served_writable(int slot) {
    int more;
    if (senders_state(slot) == SEND_RUNNING) {
        write_waiting[slot] = 1;
        return;
    }
    int was_done = senders_state(slot) == SEND_DONE;
    if (!settle(slot, &more) || (was_done && !more)) {
        return;
    }
    pump(slot);
}

void served_readable(int slot) {
    int more;
    if (senders_state(slot) == SEND_RUNNING) {
        read_waiting[slot] = 1;
        return;
    }
    if (senders_state(slot) == SEND_DONE) {
        // settle reads what is waiting, this notification's bytes included.
        read_waiting[slot] = 1;
        if (settle(slot, &more) && more) {
            pump(slot);
        }
        return;
    }
    int n = recv(served[slot], (char *)io, IO_SIZE, 0);
    if (n == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            end_served(slot);
        }
        return;
    }
    if (n == 0) {
        end_served(slot);
        return;
    }
    int sealed = 0;
    const unsigned char *key = key_source != nullptr ? key_source(&sealed) : nullptr;
    if (sealed && key == nullptr) {
        debug_log("link: sealed mode without a key yet, request not answered\n");
        end_served(slot);
        return;
    }
    ServeStep step =
        serve_received(slot, io, (uint32_t)n, passphrase, key, seal_wall_clock_ms(), now());
    if (step == SERVE_SEND) {
        pump(slot);
    } else if (step == SERVE_CLOSE) {
        end_served(slot);
    }
}

// A few connections at a time: Winsock posts FD_ACCEPT again while more
// wait, and the requests of those accepted are read in between, so that a
// pull among a flood of idle connections asks before it could be evicted.
void accept_waiting() {
    if (listener == INVALID_SOCKET) {
        return;
    }
    for (int n = 0; n < 4 && serve_can_accept(now()); n++) {
        SOCKET s = os_accept(listener);
        if (s == INVALID_SOCKET) {
            // Winsock asks a failed accept to enable FD_ACCEPT again, but
            // Wine under load has been seen to post it no more: the listener
            // then held connections that were never accepted, for good.
            // Asking for it anew posts it at once if one is already queued.
            // (Only after "none waiting": another failure would be posted
            // again at once, in a loop.)
            if (WSAGetLastError() == WSAEWOULDBLOCK) {
                WSAAsyncSelect(listener, notify, WM_CONTENT_SOCKET, FD_ACCEPT);
            }
            return;
        }
        int evict;
        int slot = serve_accept(now(), &evict);
        if (evict >= 0) {
            close_socket(&served[evict]);
        }
        if (slot < 0) {
            close_socket(&s); // serve_can_accept said there was room
            return;
        }
        served[slot] = s;
        // A deep send buffer takes each chunk in one call: with the system's
        // size a large answer went at about two thirds of the speed under
        // Wine. A failure leaves the system's size.
        int buffer = SOCKET_BUFFER;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *)&buffer, (int)sizeof buffer);
        if (WSAAsyncSelect(s, notify, WM_CONTENT_SOCKET, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            end_served(slot);
            return;
        }
    }
}

int served_slot(SOCKET s) {
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        if (served[i] == s) {
            return i;
        }
    }
    return -1;
}

// ---- the pull (its worker thread) ------------------------------------------

enum {
    PULL_BUFFER = 1024 * 1024,
    // The longest a worker waits on its socket before it looks whether its
    // pull was dropped (a stop shuts the socket down, which ends a wait at
    // once; this bounds it should that not wake the wait).
    PULL_SLICE_MS = 100,
    PULL_JOIN_MS = 5000,
    WORKER_STACK = 256 * 1024
};

CRITICAL_SECTION pull_lock;
int pull_lock_ready;
HANDLE worker;
HANDLE worker_wake;                                // auto-reset: a pull to run, a stop, the end
volatile LONG worker_quit;                         // the program ends
uint32_t job_generation;                           // (lock) the pull the worker is to run
SOCKET worker_socket = INVALID_SOCKET;             // (lock) the worker's connection
unsigned char spare_buffer[STREAM_CHUNK_WIRE_MAX]; // the worker's, when no larger one can be had

void lock_pull() {
    if (!pull_lock_ready) {
        InitializeCriticalSection(&pull_lock);
        pull_lock_ready = 1;
    }
    EnterCriticalSection(&pull_lock);
}

void unlock_pull() {
    LeaveCriticalSection(&pull_lock);
}

// (lock) 1 while pull `g` runs and is still the one the worker is to run.
int live(uint32_t g) {
    return !worker_quit && g == job_generation && pull_generation() == g &&
           pull_state() == PULL_RUNNING;
}

// (lock) The pull ended: the window hears of it and reports it.
void post_end(uint32_t g, PullResult result) {
    if (result == PULL_DONE || result == PULL_FAILED) {
        PostMessageA(notify, WM_CONTENT_PULL, (WPARAM)g, (LPARAM)result);
    }
}

// The worker's socket is its own again, and closed (outside the lock: a
// close is a round trip to the Wine server).
void drop_worker_socket(SOCKET *s) {
    lock_pull();
    if (worker_socket == *s) {
        worker_socket = INVALID_SOCKET;
    }
    unlock_pull();
    close_socket(s);
}

enum SocketWait { SOCKET_READY, SOCKET_QUIET, SOCKET_BROKEN };

// Waits until `s` can be read (or, connecting, written) for at most `ms`.
SocketWait wait_socket(SOCKET s, int connecting, int32_t ms) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int n = select(0, connecting ? nullptr : &ready, connecting ? &ready : nullptr,
                   connecting ? &failed : nullptr, &tv);
    if (n == SOCKET_ERROR || (connecting && FD_ISSET(s, &failed))) {
        return SOCKET_BROKEN;
    }
    return n == 0 ? SOCKET_QUIET : SOCKET_READY;
}

// (lock) How long the worker may wait now: until the pull's time-out, and
// never longer than a slice.
int32_t wait_for(uint32_t at) {
    int32_t wait = pull_wait_ms(at);
    return wait < 0 || wait > PULL_SLICE_MS ? PULL_SLICE_MS : wait;
}

// A wait that ended without anything to read: 1 when the pull is over (a
// time-out struck, reported; or it was dropped), else the time to wait next.
int waited(uint32_t g, int32_t *next) {
    lock_pull();
    int over = !live(g);
    if (!over) {
        uint32_t at = now();
        if (pull_check(at) == PULL_FAILED) {
            post_end(g, PULL_FAILED);
            over = 1;
        } else {
            *next = wait_for(at);
        }
    }
    unlock_pull();
    return over;
}

// (lock) The connection failed: reported, unless the pull was dropped.
void unreachable(uint32_t g) {
    if (live(g)) {
        post_end(g, pull_unreachable());
    }
}

// The connection of pull `g`: made, the request sent. INVALID_SOCKET when
// the pull is over (ended and reported, or dropped).
SOCKET connect_for(uint32_t g) {
    SOCKET s = os_socket();
    if (s == INVALID_SOCKET) {
        debug_log("link_pull_start: socket errcode=%d\n", WSAGetLastError());
        lock_pull();
        unreachable(g);
        unlock_pull();
        return INVALID_SOCKET;
    }
    // A deep receive buffer lets the sender go on while the bytes that came
    // are fed to the reader (a failure leaves the system's size).
    int buffer = SOCKET_BUFFER;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&buffer, (int)sizeof buffer);
    u_long nonblocking = 1;
    lock_pull();
    int ours = live(g);
    struct sockaddr_in a = address_of(pull_address(), pull_port());
    if (ours) {
        worker_socket = s;
    }
    unlock_pull();
    if (!ours) {
        close_socket(&s);
        return INVALID_SOCKET;
    }
    int failed = ioctlsocket(s, FIONBIO, &nonblocking) != 0;
    if (!failed && connect(s, (struct sockaddr *)&a, (int)sizeof a) != 0) {
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            debug_log("link_pull_start: connect errcode=%d\n", err);
            failed = 1;
        }
    }
    // Connected when the socket can be written, failed when it says so;
    // meanwhile the connect's time-out runs.
    int32_t wait = PULL_SLICE_MS;
    while (!failed) {
        SocketWait w = wait_socket(s, 1, wait);
        if (w == SOCKET_READY) {
            break;
        }
        if (w == SOCKET_BROKEN) {
            int err = 0;
            int size = (int)sizeof err;
            getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&err, &size);
            debug_log("link: connect errcode=%d\n", err);
            failed = 1;
            break;
        }
        if (waited(g, &wait)) {
            drop_worker_socket(&s);
            return INVALID_SOCKET;
        }
    }
    unsigned char request[REQUEST_MAX_SIZE];
    uint32_t size = 0;
    lock_pull();
    ours = live(g);
    if (ours && !failed) {
        const unsigned char *r = pull_request(&size);
        memcpy(request, r, size);
    }
    unlock_pull();
    if (ours && !failed && send(s, (const char *)request, (int)size, 0) != (int)size) {
        debug_log("link: the request did not go, errcode=%d\n", WSAGetLastError());
        failed = 1;
    }
    lock_pull();
    ours = live(g);
    if (ours && failed) {
        unreachable(g);
    } else if (ours) {
        pull_connected(now());
    }
    unlock_pull();
    if (!ours || failed) {
        drop_worker_socket(&s);
        return INVALID_SOCKET;
    }
    return s;
}

// Reads pull `g`'s answer on `s` into the reader until the pull is over (1:
// ended and reported, or dropped) or it waits its turn (0).
int read_answer(uint32_t g, SOCKET s, unsigned char *buffer, uint32_t buffer_size) {
    for (;;) {
        int n = recv(s, (char *)buffer, (int)buffer_size, 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
            lock_pull();
            int ours = live(g);
            int32_t wait = ours ? wait_for(now()) : 0;
            unlock_pull();
            if (!ours) {
                return 1;
            }
            while (wait_socket(s, 0, wait) == SOCKET_QUIET) {
                if (waited(g, &wait)) {
                    return 1;
                }
            }
            continue;
        }
        lock_pull();
        if (!live(g)) {
            unlock_pull();
            return 1;
        }
        // A failed read is the end of the stream, as a close is.
        PullResult result = n > 0 ? pull_received(buffer, (uint32_t)n, now()) : pull_closed();
        int turn = result == PULL_RUNNING && pull_waiting_turn();
        if (result != PULL_RUNNING) {
            post_end(g, result);
        }
        unlock_pull();
        if (result != PULL_RUNNING) {
            return 1;
        }
        if (turn) {
            return 0;
        }
    }
}

// Runs pull `g`: its connection, its answer, and after a busy answer its
// connections anew once its turn to ask again comes.
void run_pull(uint32_t g) {
    for (;;) {
        SOCKET s = connect_for(g);
        if (s == INVALID_SOCKET) {
            return;
        }
        // Had for the answer only: its copy is written to the clipboard
        // after it, when the program's memory peaks. Without it the answer
        // is read in smaller steps.
        unsigned char *buffer = (unsigned char *)malloc(PULL_BUFFER);
        int over = buffer != nullptr ? read_answer(g, s, buffer, PULL_BUFFER)
                                     : read_answer(g, s, spare_buffer, sizeof spare_buffer);
        free(buffer);
        drop_worker_socket(&s);
        if (over) {
            return;
        }
        for (;;) {
            lock_pull();
            int ours = live(g);
            uint32_t at = now();
            int due = ours && pull_connect_due(at);
            int32_t wait = ours ? pull_wait_ms(at) : 0;
            unlock_pull();
            if (!ours) {
                return;
            }
            if (due) {
                break;
            }
            WaitForSingleObject(worker_wake, (DWORD)(wait > 0 ? wait : 1));
        }
    }
}

// Windows starts a thread with its stack aligned to 4 bytes only, and the
// hashing's SSE code keeps 16-byte values there: the entry aligns it.
__attribute__((force_align_arg_pointer)) DWORD WINAPI pull_worker(void *) {
    while (!worker_quit) {
        lock_pull();
        uint32_t g = job_generation;
        int ours = live(g);
        unlock_pull();
        if (ours) {
            run_pull(g);
        } else {
            WaitForSingleObject(worker_wake, INFINITE);
        }
    }
    return 0;
}

// (lock) Wakes the worker from any wait: its socket's wait ends when the
// socket is shut down.
void wake_worker() {
    if (worker_socket != INVALID_SOCKET) {
        shutdown(worker_socket, 2); // SD_BOTH
    }
    if (worker_wake != nullptr) {
        SetEvent(worker_wake);
    }
}

// The worker, made on the first pull: 0, or -1 when it could not be had.
int worker_ready() {
    if (worker != nullptr) {
        return 0;
    }
    if (worker_wake == nullptr) {
        worker_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    if (worker_wake == nullptr) {
        return -1;
    }
    worker_quit = 0;
    worker = CreateThread(nullptr, WORKER_STACK, pull_worker, nullptr,
                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return worker != nullptr ? 0 : -1;
}

// Ends the worker and waits for it (the program ends).
void end_worker() {
    if (worker == nullptr) {
        return;
    }
    InterlockedExchange(&worker_quit, 1);
    lock_pull();
    wake_worker();
    unlock_pull();
    if (WaitForSingleObject(worker, PULL_JOIN_MS) != WAIT_OBJECT_0) {
        debug_log("link: the pull's worker did not end in %u ms\n", (unsigned)PULL_JOIN_MS);
    }
    CloseHandle(worker);
    worker = nullptr;
}

void CALLBACK timer_proc(HWND window, UINT message, UINT_PTR id, DWORD time) {
    (void)message;
    (void)time;
    KillTimer(window, id);
    if (timer_armed) {
        timer_armed = 0;
        balance_give(BALANCE_TIMER);
    }
    uint32_t at = now();
    int slot;
    while ((slot = serve_expired(at)) >= 0) {
        close_socket(&served[slot]);
    }
    accept_waiting();
    arm_timer();
}

} // namespace

int link_listen(HWND window, uint16_t port) {
    prepare();
    notify = window;
    if (listener != INVALID_SOCKET && port == listen_port) {
        return 0;
    }
    close_socket(&listener);
    // No socket closes under a send that runs on a sender thread.
    senders_stop_all();
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        if (served[i] != INVALID_SOCKET) {
            serve_closed(i);
            close_socket(&served[i]);
        }
        read_waiting[i] = 0;
        write_waiting[i] = 0;
    }
    listen_port = 0;
    if (port == 0) {
        serve_clear();
        arm_timer();
        return 0;
    }
    SOCKET s = os_socket();
    if (s == INVALID_SOCKET) {
        status_report_failure("link_listen: socket errcode=%d", WSAGetLastError());
        return -1;
    }
    struct sockaddr_in a = address_of(INADDR_ANY, port);
    if (bind(s, (struct sockaddr *)&a, (int)sizeof a) != 0 || listen(s, LISTEN_QUEUE) != 0 ||
        WSAAsyncSelect(s, window, WM_CONTENT_SOCKET, FD_ACCEPT) != 0) {
        status_report_failure("link_listen: TCP port %u errcode=%d", (unsigned)port,
                              WSAGetLastError());
        close_socket(&s);
        return -1;
    }
    listener = s;
    listen_port = port;
    debug_log("link_listen: TCP port %u\n", (unsigned)port);
    return 0;
}

void link_pull_start(HWND window, LinkPullEnded ended) {
    prepare();
    notify = window;
    pull_ended = ended;
    lock_pull();
    // An older pull's connection is the worker's to close once it sees it
    // was dropped; the wait it may be in ends now.
    job_generation = pull_generation();
    wake_worker();
    int ready = worker_ready();
    if (ready != 0 && pull_state() == PULL_RUNNING) {
        debug_log("link_pull_start: no worker thread\n");
        PostMessageA(notify, WM_CONTENT_PULL, (WPARAM)job_generation, (LPARAM)pull_unreachable());
    }
    unlock_pull();
}

void link_pull_stop() {
    lock_pull();
    job_generation = 0;
    wake_worker();
    unlock_pull();
}

void link_pull_lock() {
    lock_pull();
}

void link_pull_unlock() {
    unlock_pull();
}

void link_pull_event(WPARAM wParam, LPARAM lParam) {
    lock_pull();
    PullResult state = pull_state();
    int current = (uint32_t)wParam == pull_generation() && (PullResult)lParam == state &&
                  (state == PULL_DONE || state == PULL_FAILED);
    unlock_pull();
    // The pull the worker ended is the window's thread's from here on.
    if (current && pull_ended != nullptr) {
        pull_ended(state);
    }
}

void link_event(WPARAM wParam, LPARAM lParam) {
    prepare();
    SOCKET s = (SOCKET)wParam;
    int event = WSAGETSELECTEVENT(lParam);
    if (s == listener && listener != INVALID_SOCKET) {
        accept_waiting();
    } else {
        int slot = served_slot(s);
        if (slot >= 0) {
            if (event == FD_READ) {
                served_readable(slot);
            } else if (event == FD_WRITE) {
                served_writable(slot);
            } else if (event == FD_CLOSE) {
                served_readable(slot);
            }
        }
    }
    arm_timer();
}

void link_set_key_source(LinkKey source) {
    key_source = source;
}

void link_close_all() {
    link_listen(notify, 0);
    senders_end();
    end_worker();
    // A pull still running goes with its reader and whatever its sinks hold.
    lock_pull();
    pull_stop();
    unlock_pull();
    if (notify != nullptr && timer_armed) {
        KillTimer(notify, LINK_TIMER_ID);
        timer_armed = 0;
        balance_give(BALANCE_TIMER);
    }
}

int link_listening() {
    return listener != INVALID_SOCKET;
}

void link_probe(LinkProbe *out) {
    prepare();
    out->listening = listener != INVALID_SOCKET;
    out->port = listen_port;
    out->serving = 0;
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        out->serving += served[i] != INVALID_SOCKET;
    }
    lock_pull();
    out->pulling = worker_socket != INVALID_SOCKET;
    unlock_pull();
}
