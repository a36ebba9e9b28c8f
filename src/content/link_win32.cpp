// The TCP sockets of offers on Winsock 1.1, asynchronous on the main window.
//
// Serving: the listener accepts only while the connection table has room
// (serve_can_accept); a connection it leaves waits in the listen queue and
// is accepted as soon as a slot frees or may give way (the timer runs
// accept_waiting), since Winsock posts FD_ACCEPT again only after an accept. Each connection's
// bytes go to serve_received and what serve_output holds is sent until the socket would block
// (FD_WRITE brings the rest). A finished answer is shut down for sending and closed: the peer reads
// its end before the close.
//
// Pulling: one non-blocking connect; FD_CONNECT sends the request, every
// FD_READ feeds pull_received, FD_CLOSE drains what is left and ends it. A
// pull that was dropped (a newer copy) is noticed at its next event by its
// generation and its socket closed without a report. A busy sender's answer
// closes the connection too, and the timer connects again when the pull's
// turn to ask again has come.
//
// One window timer runs every time-out of both: it is set for the nearest
// of serve_wait_ms and pull_wait_ms after each event.
//
// A closed socket's notifications may still wait in the window's queue, and
// Winsock hands the same handle value to the next socket (a crowd's
// connections come and go by the dozen): a notification is a hint, never a
// fact. FD_CLOSE of a served connection is therefore a read (a real close
// reads 0 or an error, a stale one would block), and the pull's FD_CONNECT
// counts once per connection and only when its request could be sent.
#include "content/link_win32.h"

#include <winsock.h>

#include <string.h>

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
    PULL_READS_PER_EVENT = 8,
    SOCKET_BUFFER = 1024 * 1024
};

HWND notify;
SOCKET listener = INVALID_SOCKET;
uint16_t listen_port;
SOCKET served[SERVE_CONNECTIONS];
int served_ready; // `served` filled with INVALID_SOCKET
SOCKET puller = INVALID_SOCKET;
int puller_asked; // the request went on the puller's connection
uint32_t puller_generation;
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

// The timer for the nearest time-out of the table and the pull.
void arm_timer() {
    if (notify == nullptr) {
        return;
    }
    uint32_t at = now();
    int32_t serve_wait = serve_wait_ms(at);
    int32_t pull_wait = pull_wait_ms(at);
    int32_t wait = serve_wait < 0  ? pull_wait
                   : pull_wait < 0 ? serve_wait
                                   : (serve_wait < pull_wait ? serve_wait : pull_wait);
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
    accept_waiting();
}

// An answer sent whole: no more bytes from us, then the close.
void finish_served(int slot) {
    shutdown(served[slot], 1); // SD_SEND
    end_served(slot);
}

// Sends what the slot has until the socket would block or the answer is done.
void pump(int slot) {
    for (;;) {
        uint32_t size;
        const unsigned char *out = serve_output(slot, &size);
        if (out == nullptr) {
            return;
        }
        int sent = send(served[slot], (const char *)out, (int)size, 0);
        if (sent == SOCKET_ERROR) {
            int err = WSAGetLastError();
            if (err != WSAEWOULDBLOCK) {
                debug_log("link: send errcode=%d, connection closed\n", err);
                end_served(slot);
            }
            return;
        }
        if (serve_sent(slot, (uint32_t)sent, now()) == SERVE_CLOSE) {
            finish_served(slot);
            return;
        }
        // Sealing chunks takes a while: the offer's repeats go meanwhile.
        transport_repeat_due();
    }
}

void served_readable(int slot) {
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

// ---- the pull --------------------------------------------------------------

// The pull's connection ends. A finished pull is reported before its socket
// is closed: the close is a round trip to the Wine server that took up to
// 20 ms under load, and the copy waits for nothing of it. The socket is no
// longer the pull's meanwhile, so a notification of it that a nested message
// loop might bring is ignored, and its handle cannot go to a new pull's
// socket before it is closed.
void end_pull(PullResult result) {
    SOCKET s = puller;
    puller = INVALID_SOCKET;
    if (pull_ended != nullptr && (result == PULL_DONE || result == PULL_FAILED)) {
        pull_ended(result);
    }
    close_socket(&s);
}

// 1 while the socket still belongs to the running pull; else it is closed.
int pull_current() {
    if (puller != INVALID_SOCKET &&
        (pull_generation() != puller_generation || pull_state() != PULL_RUNNING)) {
        close_socket(&puller);
    }
    return puller != INVALID_SOCKET;
}

void pull_connected_now() {
    if (puller_asked) {
        return;
    }
    uint32_t size;
    const unsigned char *request = pull_request(&size);
    int sent = send(puller, (const char *)request, (int)size, 0);
    if (sent == SOCKET_ERROR &&
        (WSAGetLastError() == WSAENOTCONN || WSAGetLastError() == WSAEWOULDBLOCK)) {
        return; // a predecessor's notification: this connection's is to come
    }
    if (sent != (int)size) {
        debug_log("link: the request did not go, errcode=%d\n", WSAGetLastError());
        end_pull(pull_unreachable());
        return;
    }
    puller_asked = 1;
    pull_connected(now());
}

// Reads what is there: 1 when the pull ended meanwhile, 0 when bytes were
// read, -1 when none are there yet.
int pull_read() {
    int n = recv(puller, (char *)io, IO_SIZE, 0);
    if (n == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            return -1;
        }
        end_pull(pull_closed());
        return 1;
    }
    if (n == 0) {
        end_pull(pull_closed());
        return 1;
    }
    PullResult result = pull_received(io, (uint32_t)n, now());
    if (result != PULL_RUNNING) {
        end_pull(result);
        return 1;
    }
    if (pull_waiting_turn()) {
        close_socket(&puller);
        return 1;
    }
    return 0;
}

// A connection for the running pull: socket, notifications, connect.
void connect_puller() {
    puller_generation = pull_generation();
    puller_asked = 0;
    SOCKET s = os_socket();
    if (s == INVALID_SOCKET) {
        debug_log("link_pull_start: socket errcode=%d\n", WSAGetLastError());
        end_pull(pull_unreachable());
        return;
    }
    puller = s;
    // A deep receive buffer lets the sender go on while this thread is busy
    // with what came (a failure leaves the system's size).
    int buffer = SOCKET_BUFFER;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&buffer, (int)sizeof buffer);
    struct sockaddr_in a = address_of(pull_address(), pull_port());
    if (WSAAsyncSelect(s, notify, WM_CONTENT_SOCKET, FD_CONNECT | FD_READ | FD_CLOSE) != 0) {
        end_pull(pull_unreachable());
        return;
    }
    if (connect(s, (struct sockaddr *)&a, (int)sizeof a) != 0) {
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            debug_log("link_pull_start: connect errcode=%d\n", err);
            end_pull(pull_unreachable());
        }
    }
}

void pull_event(int event, int error) {
    if (!pull_current()) {
        return;
    }
    if (event == FD_CONNECT) {
        if (error != 0) {
            debug_log("link: connect errcode=%d\n", error);
            end_pull(pull_unreachable());
            return;
        }
        pull_connected_now();
    } else if (event == FD_READ) {
        // What has come is read at once, up to a bounded number of buffers:
        // a large copy costs a message per several reads, not one per read,
        // and the window still answers between them.
        for (int i = 0; i < PULL_READS_PER_EVENT && pull_read() == 0; i++) {
        }
    } else if (event == FD_CLOSE) {
        // What is still queued comes first; the end is the read that finds
        // nothing more (under Wine the close may be told before the last
        // bytes can be read: they come with an FD_READ of their own).
        while (puller != INVALID_SOCKET && pull_read() == 0) {
        }
    }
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
    if (puller != INVALID_SOCKET && pull_current() && pull_check(at) == PULL_FAILED) {
        end_pull(PULL_FAILED);
    }
    if (puller == INVALID_SOCKET && pull_generation() == puller_generation &&
        pull_connect_due(at)) {
        connect_puller();
    }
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
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        if (served[i] != INVALID_SOCKET) {
            serve_closed(i);
            close_socket(&served[i]);
        }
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
    close_socket(&puller);
    connect_puller();
    arm_timer();
}

void link_pull_stop() {
    close_socket(&puller);
    arm_timer();
}

void link_event(WPARAM wParam, LPARAM lParam) {
    prepare();
    SOCKET s = (SOCKET)wParam;
    int event = WSAGETSELECTEVENT(lParam);
    int error = WSAGETSELECTERROR(lParam);
    if (s == listener && listener != INVALID_SOCKET) {
        accept_waiting();
    } else if (s == puller && puller != INVALID_SOCKET) {
        pull_event(event, error);
    } else {
        int slot = served_slot(s);
        if (slot >= 0) {
            if (event == FD_READ) {
                served_readable(slot);
            } else if (event == FD_WRITE) {
                pump(slot);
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
    close_socket(&puller);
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
    out->pulling = puller != INVALID_SOCKET;
}
