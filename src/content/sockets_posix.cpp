// TCP sockets of content beyond one datagram, on POSIX.
//
// Order of events that matters:
// - Serving: the listening socket is watched only while content/serve.h may
//   give a connection a slot. When no slot is free and none may give way
//   (every connection has asked, or is too young to be evicted),
//   serve_accept says "stay queued": the socket is then left out of the
//   poll until a connection ends or the timer finds one that may give way
//   (else poll would wake at once, again and again), and the newcomers wait
//   in the listen queue for their turn.
//   A slot handed out for eviction is closed before the new one takes it.
// - A served connection is read while serve.h waits for its request and
//   written (POLLOUT) while it has output; each wake-up moves a bounded
//   number of bytes per connection, so one fast peer does not starve X
//   events or the other peers.
// - Pulling: clip/fetch.h begins the pull; then a non-blocking connect;
//   POLLOUT tells it is made (or failed, SO_ERROR), then the request (at
//   most 64 bytes, into an empty send buffer) goes out at once and the
//   answer is read as it comes. A pull is told to its owner once, when it
//   ends; a pull that pull.h dropped (a newer copy won) loses its
//   connection at the next content_pull_follow. A busy sender's answer
//   closes the connection, and the timer connects again when the pull's
//   turn to ask again has come.
// - Time-outs: one timerfd, armed for the nearest of serve_wait_ms and
//   pull_wait_ms after every event, disarmed when neither has one.
#include "content/sockets_posix.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "config/settings.h"
#include "content/serve.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "net/seal.h"
#include "net/seal_key.h"

namespace {

enum {
    // The kernel's queue of connections waiting for a slot: a crowded
    // segment's receivers all wait there rather than be refused.
    LISTEN_BACKLOG = 512,
    IO_SIZE = 262144,
    // Bytes moved per connection and wake-up.
    BYTES_PER_WAKE = 4 << 20,
    ERROR_SIZE = 160,
};

int listen_fd = -1;
int timer_fd = -1;
int served[SERVE_CONNECTIONS]; // socket of each slot, -1 when free
int served_sending[SERVE_CONNECTIONS];
int accept_blocked; // every slot holds a connection that has asked
int pull_fd = -1;
int pull_connecting;
uint32_t pull_generation_open; // the pull the connection is for
PullEnded pull_owner;
unsigned char io_buffer[IO_SIZE];
char error_text[ERROR_SIZE];
bool slots_ready;

uint32_t now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

// Sockets open and closed, counted in diag/balance.h.
int open_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        balance_take(BALANCE_SOCKET);
    return fd;
}

void close_socket(int fd) {
    close(fd);
    balance_give(BALANCE_SOCKET);
}

void init_slots() {
    if (slots_ready)
        return;
    for (int &fd : served)
        fd = -1;
    slots_ready = true;
}

// Arms the timer for the nearest time-out, or disarms it.
void arm_timer() {
    if (timer_fd < 0)
        timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd < 0)
        return;
    uint32_t now = now_ms();
    int32_t serve_wait = serve_wait_ms(now);
    int32_t pull_wait = pull_fd >= 0 || pull_state() == PULL_RUNNING ? pull_wait_ms(now) : -1;
    int32_t wait = serve_wait < 0                            ? pull_wait
                   : pull_wait < 0 || serve_wait < pull_wait ? serve_wait
                                                             : pull_wait;
    struct itimerspec when = {};
    if (wait >= 0) {
        long ms = wait > 0 ? wait : 1; // a zero it_value would disarm
        when.it_value.tv_sec = ms / 1000;
        when.it_value.tv_nsec = (ms % 1000) * 1000000L;
    }
    timerfd_settime(timer_fd, 0, &when, nullptr);
}

void close_slot(int slot) {
    if (served[slot] >= 0)
        close_socket(served[slot]);
    served[slot] = -1;
    served_sending[slot] = 0;
    accept_blocked = 0;
}

// The platform ends a connection: serve.h frees its slot.
void drop_slot(int slot) {
    close_slot(slot);
    serve_closed(slot);
}

void sealed_params(const unsigned char **key) {
    *key = NUM_Sealed != 0 ? seal_key_for(passphrase) : nullptr;
}

// Sends what the slot has to send, as far as the socket takes it.
void send_slot(int slot) {
    size_t moved = 0;
    while (moved < BYTES_PER_WAKE) {
        uint32_t size = 0;
        const unsigned char *out = serve_output(slot, &size);
        if (out == nullptr || size == 0) {
            served_sending[slot] = 0;
            return;
        }
        ssize_t n = send(served[slot], out, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                served_sending[slot] = 1;
                return;
            }
            debug_log("content_serve: send errcode=%d (%s)\n", errno, strerror(errno));
            drop_slot(slot);
            return;
        }
        moved += (size_t)n;
        if (serve_sent(slot, (uint32_t)n, now_ms()) == SERVE_CLOSE) {
            drop_slot(slot);
            return;
        }
    }
    served_sending[slot] = 1;
}

void act(int slot, ServeStep step) {
    if (step == SERVE_CLOSE)
        drop_slot(slot);
    else if (step == SERVE_SEND)
        send_slot(slot);
}

void read_slot(int slot) {
    const unsigned char *key;
    sealed_params(&key);
    size_t moved = 0;
    while (served[slot] >= 0 && !served_sending[slot] && moved < BYTES_PER_WAKE) {
        ssize_t n = recv(served[slot], io_buffer, sizeof io_buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            // The peer closed (or failed) before its answer was whole.
            drop_slot(slot);
            return;
        }
        moved += (size_t)n;
        act(slot, serve_received(slot, io_buffer, (uint32_t)n, passphrase, key,
                                 seal_wall_clock_ms(), now_ms()));
    }
}

void accept_waiting() {
    for (int i = 0; i < SERVE_CONNECTIONS && listen_fd >= 0; i++) {
        int evict = -1;
        int slot = serve_accept(now_ms(), &evict);
        if (slot < 0) {
            accept_blocked = 1;
            return;
        }
        // serve.h has forgotten the evicted connection already: it closes
        // whether or not a newcomer is taken.
        if (evict >= 0) {
            debug_log("content_serve: the connection of slot %d makes room\n", evict);
            close_slot(evict);
        }
        if (served[slot] >= 0)
            close_slot(slot);
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            balance_take(BALANCE_SOCKET);
        if (fd < 0) {
            // Nothing waited after all: the slot serve.h gave stays unused.
            serve_closed(slot);
            return;
        }
        served[slot] = fd;
        served_sending[slot] = 0;
    }
}

// The pull ended: its socket closes, its owner is told.
void end_pull(PullResult result) {
    if (pull_fd >= 0)
        close_socket(pull_fd);
    pull_fd = -1;
    pull_connecting = 0;
    if (result == PULL_DONE || result == PULL_FAILED) {
        PullEnded owner = pull_owner;
        pull_owner = nullptr;
        if (owner != nullptr)
            owner(result);
    }
}

void pull_writable() {
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(pull_fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err != 0) {
        debug_log("content_pull: connect errcode=%d (%s)\n", err, strerror(err));
        end_pull(pull_unreachable());
        return;
    }
    pull_connecting = 0;
    pull_connected(now_ms());
    uint32_t size = 0;
    const unsigned char *request = pull_request(&size);
    // A fresh connection's send buffer takes the short request whole.
    if (request == nullptr ||
        send(pull_fd, request, size, MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)size) {
        debug_log("content_pull: send errcode=%d (%s)\n", errno, strerror(errno));
        end_pull(pull_unreachable());
    }
}

void pull_readable() {
    size_t moved = 0;
    while (pull_fd >= 0 && moved < BYTES_PER_WAKE) {
        ssize_t n = recv(pull_fd, io_buffer, sizeof io_buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        PullResult result;
        if (n < 0) {
            debug_log("content_pull: recv errcode=%d (%s)\n", errno, strerror(errno));
            result = pull_closed();
        } else if (n == 0) {
            result = pull_closed();
        } else {
            moved += (size_t)n;
            result = pull_received(io_buffer, (uint32_t)n, now_ms());
        }
        if (result != PULL_RUNNING) {
            end_pull(result);
            return;
        }
        if (pull_waiting_turn()) {
            close_socket(pull_fd);
            pull_fd = -1;
            return;
        }
    }
}

// A connection for the running pull (begun, or asking again).
void open_pull_connection() {
    pull_generation_open = pull_generation();
    pull_fd = open_socket();
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(pull_port());
    to.sin_addr.s_addr = pull_address();
    if (pull_fd < 0 ||
        (connect(pull_fd, (struct sockaddr *)&to, sizeof to) != 0 && errno != EINPROGRESS)) {
        debug_log("content_pull: connect errcode=%d (%s)\n", errno, strerror(errno));
        end_pull(pull_unreachable());
        return;
    }
    pull_connecting = 1;
}

void run_timeouts() {
    uint64_t expiries;
    if (timer_fd >= 0 && read(timer_fd, &expiries, sizeof expiries) < 0 && errno != EAGAIN)
        return;
    uint32_t now = now_ms();
    for (int slot; (slot = serve_expired(now)) >= 0;) {
        debug_log("content_serve: slot %d timed out or its copy was replaced\n", slot);
        close_slot(slot);
    }
    // A connection may give way to the newcomers waiting in the queue now.
    if (accept_blocked && serve_can_accept(now))
        accept_blocked = 0;
    if (pull_fd >= 0) {
        PullResult result = pull_check(now);
        if (result != PULL_RUNNING)
            end_pull(result);
    } else if (pull_generation() == pull_generation_open && pull_connect_due(now)) {
        open_pull_connection();
    }
}

} // namespace

int content_listen(uint16_t port) {
    init_slots();
    if (listen_fd >= 0)
        close_socket(listen_fd);
    error_text[0] = '\0';
    listen_fd = open_socket();
    if (listen_fd < 0) {
        snprintf(error_text, sizeof error_text, "socket: %s", strerror(errno));
    } else {
        int one = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(listen_fd, (struct sockaddr *)&address, sizeof address) != 0)
            snprintf(error_text, sizeof error_text, "bind: %s", strerror(errno));
        else if (listen(listen_fd, LISTEN_BACKLOG) != 0)
            snprintf(error_text, sizeof error_text, "listen: %s", strerror(errno));
    }
    if (error_text[0] != '\0') {
        debug_log("content_listen: TCP port %u: %s\n", (unsigned)port, error_text);
        if (listen_fd >= 0)
            close_socket(listen_fd);
        listen_fd = -1;
        return -1;
    }
    debug_log("content_listen: TCP port %u\n", (unsigned)port);
    return 0;
}

void content_close() {
    init_slots();
    if (listen_fd >= 0)
        close_socket(listen_fd);
    listen_fd = -1;
    for (int slot = 0; slot < SERVE_CONNECTIONS; slot++) {
        if (served[slot] >= 0)
            drop_slot(slot);
    }
    if (pull_state() == PULL_RUNNING)
        pull_cancel();
    content_pull_follow();
    if (timer_fd >= 0)
        close(timer_fd);
    timer_fd = -1;
}

int content_listening() {
    return listen_fd >= 0;
}

int content_poll_fill(struct pollfd *fds, int room) {
    init_slots();
    int n = 0;
    if (listen_fd >= 0 && !accept_blocked && n < room)
        fds[n++] = {listen_fd, POLLIN, 0};
    for (int slot = 0; slot < SERVE_CONNECTIONS && n < room; slot++) {
        if (served[slot] >= 0)
            fds[n++] = {served[slot], (short)(served_sending[slot] ? POLLOUT : POLLIN), 0};
    }
    if (pull_fd >= 0 && n < room)
        fds[n++] = {pull_fd, (short)(pull_connecting ? POLLOUT : POLLIN), 0};
    if (timer_fd >= 0 && n < room)
        fds[n++] = {timer_fd, POLLIN, 0};
    return n;
}

void content_poll_handle(const struct pollfd *fds, int count) {
    for (int i = 0; i < count; i++) {
        const struct pollfd &p = fds[i];
        if (p.revents == 0)
            continue;
        if (p.fd == listen_fd) {
            accept_waiting();
        } else if (p.fd == timer_fd) {
            run_timeouts();
        } else if (p.fd == pull_fd) {
            if (pull_connecting)
                pull_writable();
            else
                pull_readable();
        } else {
            for (int slot = 0; slot < SERVE_CONNECTIONS; slot++) {
                if (served[slot] != p.fd)
                    continue;
                if (served_sending[slot])
                    send_slot(slot);
                else
                    read_slot(slot);
                break;
            }
        }
    }
    arm_timer();
}

void content_pull_connect(PullEnded on_ended) {
    init_slots();
    if (pull_fd >= 0)
        close_socket(pull_fd);
    pull_fd = -1;
    pull_owner = on_ended;
    open_pull_connection();
    arm_timer();
}

void content_pull_follow() {
    if (pull_fd >= 0 &&
        (pull_state() != PULL_RUNNING || pull_generation() != pull_generation_open)) {
        close_socket(pull_fd);
        pull_fd = -1;
        pull_connecting = 0;
        pull_owner = nullptr;
        arm_timer();
    }
}

const char *content_error() {
    return error_text;
}
