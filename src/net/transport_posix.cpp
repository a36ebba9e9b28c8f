// Transport engine on POSIX sockets.
//
// One UDP socket bound to NUM_TcpipPort on every interface, SO_REUSEADDR so
// that other programs of the PC can share the port, SO_BROADCAST for the
// broadcasts, non-blocking: the event loop polls it and calls
// transport_readable, so everything runs on the program's one thread.
//
// Sending: every datagram once to each target of reach.h (the broadcast
// address of each interface that is up: 255.255.255.255 would leave by the
// default route's interface only), the classic datagram of a copy first,
// then its frame. A failed send reopens the socket once the other targets
// were tried, as the Windows program does; the copy is not sent again.
// Each frame goes out NUM_FrameRepeats times on the schedule of
// net/repeats.h; every copy ends the repeats of the one before.
//
// Receiving, the rules of the Windows program: a datagram from one of the
// host's own addresses (reach_is_own) is dropped, a broadcast comes back to
// its sender; then judge_datagram judges it as a frame or a classic
// datagram. The buffer holds the largest UDP datagram, so no frame is lost
// to a small NUM_ClpTextLen; a classic datagram longer than NUM_ClpTextLen
// + 44 is dropped as the classic receive fails it. Such a datagram, an empty
// one and a spurious wake-up are logged and dropped with the socket kept:
// closing would lose every datagram queued behind them. What each datagram
// became is recorded for the status report (status.h).
#include "net/transport_posix.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "config/settings.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/tick.h"
#include "diag/trace.h"
#include "net/clip_packet.h"
#include "net/frame.h"
#include "net/missed.h"
#include "net/peers.h"
#include "net/reach.h"
#include "net/repeats.h"
#include "net/seal_frame.h"
#include "net/seal_key.h"
#include "net/seal_wait.h"
#include "net/status.h"

namespace {

enum {
    // Datagrams read per wake-up before the loop looks at X again.
    READS_PER_WAKE = 64,
    ERROR_TEXT_SIZE = 160,
};

int sock = -1;
// The repeats' one-shot timer (a frame's copies go 20 ms apart, finer than
// the tick); armed only while a copy waits.
int repeat_fd = -1;
bool repeat_armed; // the repeat timer set, as far as we know
unsigned char *recv_buffer;
unsigned char *send_buffer;
unsigned char *frame_buffer;
uint32_t buffer_size; // S, the classic capacity: NUM_ClpTextLen + 44
uint32_t recv_size;   // the largest datagram and one byte, or S if larger
RecvCallback recv_callback;
char error_text[ERROR_TEXT_SIZE];

uint16_t port() {
    return (uint16_t)((uint32_t)NUM_TcpipPort & 0xFFFFu);
}

struct sockaddr_in port_address(uint32_t address) {
    struct sockaddr_in result;
    memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port());
    result.sin_addr.s_addr = address;
    return result;
}

void fail(const char *what) {
    snprintf(error_text, sizeof error_text, "%s: %s", what, strerror(errno));
    debug_log("open_transport: %s\n", error_text);
    StatusTime now = status_time_now();
    status_failure(&now, error_text);
}

// The socket's buffers, zero-filled, counted in diag/balance.h.
unsigned char *take_buffer(size_t size) {
    unsigned char *buffer = (unsigned char *)calloc(1, size);
    if (buffer != nullptr)
        balance_take(BALANCE_HEAP);
    return buffer;
}

void give_buffer(unsigned char *buffer) {
    if (buffer != nullptr) {
        free(buffer);
        balance_give(BALANCE_HEAP);
    }
}

uint32_t tick_ms() {
    return (uint32_t)transport_now_ms();
}

void arm_repeat_timer() {
    if (repeat_fd < 0)
        return;
    int32_t wait = repeats_wait_ms(tick_ms());
    // A copy begins by stopping the repeats before it: with none armed that
    // costs no system call on the way to its first datagram.
    if (wait < 0 && !repeat_armed)
        return;
    repeat_armed = wait >= 0;
    struct itimerspec when = {};
    if (wait >= 0) {
        // A zero it_value would disarm: a copy due now waits 1 ms.
        long ms = wait > 0 ? wait : 1;
        when.it_value.tv_sec = ms / 1000;
        when.it_value.tv_nsec = (ms % 1000) * 1000000L;
    }
    timerfd_settime(repeat_fd, 0, &when, nullptr);
}

void stop_repeats() {
    repeats_cancel();
    arm_repeat_timer();
}

void start_repeats(const unsigned char *frame, uint32_t size) {
    if (repeats_start(frame, size, frame_copies(NUM_FrameRepeats), tick_ms()) != 0) {
        debug_log("l_send_frame: no memory for the repeats of %u bytes\n", (unsigned)size);
        return;
    }
    arm_repeat_timer();
}

void log_frame(const char *what, const FrameHeader *header) {
    debug_log("l_recv_datagram: %s sender=%016llx sequence=%u length=%u\n", what,
              (unsigned long long)header->sender_id, (unsigned)header->sequence,
              (unsigned)header->length);
}

// Sealed mode, `size` bytes at `buf` (the receive buffer, or a frame that
// waited for the key): only a sealed frame that verifies under the group key
// is taken; it reaches the callback as a frame. While the key is derived a
// well-formed sealed frame waits for it (net/seal_wait.h).
void receive_sealed(unsigned char *buf, uint32_t size, uint32_t source, const StatusTime *now) {
    SealedJudged sealed;
    judge_sealed_datagram(buf, size, seal_key_for(passphrase), frame_sender_id(),
                          seal_wall_clock_ms(), &sealed);
    if (sealed.verdict == SEALED_NO_KEY) {
        int held = seal_wait_hold_frame(buf, size, source, sealed.header.sender_id,
                                        sealed.header.sequence, now->ms);
        log_frame(held == 0   ? "the key is not ready, the frame waits for it:"
                  : held == 1 ? "the key is not ready, a newer frame of its sender waits:"
                              : "the key is not ready, no memory, dropped:",
                  &sealed.header);
        return;
    }
    HeardOutcome outcome;
    if (sealed_outcome(&sealed, &outcome))
        status_heard(source, outcome, now);
    if (sealed.verdict == SEALED_TAKEN || sealed.verdict == SEALED_OFFER ||
        sealed.verdict == SEALED_OLD)
        missed_frame_heard(source, sealed.header.sender_id, sealed.header.sequence, now->ms);
    if (sealed.verdict == SEALED_OFFER) {
        log_frame("sealed offer taken:", &sealed.header);
        Judged judged;
        memset(&judged, 0, sizeof judged);
        judged.kind = DATAGRAM_FRAME;
        judged.frame = FRAME_OFFER;
        judged.header = sealed.header;
        judged.offer = sealed.offer;
        if (recv_callback != nullptr)
            recv_callback(&judged, source);
        return;
    }
    if (sealed.verdict != SEALED_TAKEN) {
        char what[96];
        snprintf(what, sizeof what,
                 "sealed mode drops it (%s):", sealed_verdict_message(sealed.verdict));
        if (sealed.verdict == SEALED_CLASSIC)
            debug_log("l_recv_datagram: %s\n", what);
        else
            log_frame(what, &sealed.header);
        return;
    }
    log_frame("sealed frame taken:", &sealed.header);
    Judged judged;
    memset(&judged, 0, sizeof judged);
    judged.kind = DATAGRAM_FRAME;
    judged.frame = FRAME_TAKEN;
    judged.header = sealed.header;
    judged.text = sealed.text;
    judged.length = sealed.length;
    if (recv_callback != nullptr)
        recv_callback(&judged, source);
}

// Reads and judges one datagram; false when none waited.
bool receive_one() {
    struct sockaddr_in from;
    socklen_t from_length = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n =
        recvfrom(sock, recv_buffer, recv_size - 1, 0, (struct sockaddr *)&from, &from_length);
    if (n > 0)
        trace_mark(TRACE_RECEIVED);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    int err = n < 0 ? errno : 0;
    debug_log("l_recv_datagram: recvfrom ret=%d\n", (int)n);
    if (n < 0) {
        if (err == EINTR) {
            debug_log("l_recv_datagram: recvfrom errcode=%d (%s)\n", err, strerror(err));
            return true;
        }
        status_report_failure("l_recv_datagram: recvfrom errcode=%d (%s)", err, strerror(err));
        // Any other failure belongs to the socket: open it afresh.
        open_transport();
        return false;
    }
    if (n == 0)
        return true;
    const unsigned char *source = (const unsigned char *)&from.sin_addr.s_addr;
    debug_log("l_recv_datagram: recvfrom peer %u.%u.%u.%u %u\n", source[0], source[1], source[2],
              source[3], (unsigned)ntohs(from.sin_port));
    StatusTime now = status_time_now();
    if (reach_recheck_source(from.sin_addr.s_addr, now.ms, reach_watching()))
        reach_refresh();
    else
        reach_follow();
    peers_follow(now.ms, now.day_seconds);
    if (reach_is_own(from.sin_addr.s_addr)) {
        debug_log("l_recv_datagram: 自分のIPアドレスから送信したもの\n");
        return true;
    }
    if (NUM_Sealed != 0) {
        receive_sealed(recv_buffer, (uint32_t)n, from.sin_addr.s_addr, &now);
        return true;
    }
    Judged judged;
    judge_datagram(recv_buffer, (uint32_t)n, recv_size, buffer_size, passphrase, frame_sender_id(),
                   &judged);
    HeardOutcome outcome;
    if (judged_outcome(&judged, &outcome))
        status_heard(from.sin_addr.s_addr, outcome, &now);
    switch (judged.kind) {
    case DATAGRAM_TOO_LONG:
        // What the classic receive reports for it: the datagram does not fit.
        status_report_failure("l_recv_datagram: recvfrom errcode=%d (%s)", EMSGSIZE,
                              strerror(EMSGSIZE));
        return true;
    case DATAGRAM_CLASSIC: {
        const char *message = clip_verdict_message(judged.classic);
        if (message != nullptr)
            debug_log("%s", message);
        if (judged.text == nullptr)
            return true;
        break;
    }
    case DATAGRAM_FRAME:
        if (judged.frame == FRAME_TAKEN || judged.frame == FRAME_OFFER || judged.frame == FRAME_OLD)
            missed_frame_heard(from.sin_addr.s_addr, judged.header.sender_id,
                               judged.header.sequence, now.ms);
        if (judged.frame == FRAME_SEALED) {
            log_frame("sealed frame, not in sealed mode:", &judged.header);
            return true;
        }
        if (judged.frame == FRAME_OFFER) {
            log_frame("offer taken:", &judged.header);
            break;
        }
        if (judged.frame != FRAME_TAKEN) {
            char what[96];
            snprintf(what, sizeof what, "frame dropped (%s):", frame_verdict_message(judged.frame));
            log_frame(what, &judged.header);
            return true;
        }
        log_frame("frame taken:", &judged.header);
        break;
    }
    if (recv_callback != nullptr)
        recv_callback(&judged, from.sin_addr.s_addr);
    return true;
}

// Sends `size` bytes of `buffer` to every peer (peers.h) by unicast. A peer
// that cannot be reached is recorded on the peer; it says nothing about the
// socket, which stays. Returns 1 when at least one peer took it.
int send_to_peers(const char *routine, const unsigned char *buffer, uint32_t size) {
    int sent = 0;
    for (int i = 0; i < peers_target_count(); i++) {
        uint32_t address = peers_target(i);
        struct sockaddr_in to = port_address(address);
        ssize_t r = sendto(sock, buffer, size, 0, (struct sockaddr *)&to, sizeof to);
        int err = r < 0 ? errno : 0;
        const unsigned char *b = (const unsigned char *)&address;
        debug_log("%s sendto peer %u.%u.%u.%u ret=%d\n", routine, b[0], b[1], b[2], b[3], (int)r);
        if (r < 0)
            debug_log("%s sendto peer errcode=%d (%s)\n", routine, err, strerror(err));
        else
            sent = 1;
        peers_sent(i, err);
    }
    return sent;
}

// Sends `size` bytes of `buffer` to every target and every peer; logs each send under
// `routine`. A copy's first datagram (`first_of_copy`) counts as a text sent
// for the status report once any target took it; its frame does not count
// again. A failure reopens the socket once every target was tried. 0 when
// each send went out, -1 otherwise.
int send_to_targets(const char *routine, const unsigned char *buffer, uint32_t size,
                    bool first_of_copy) {
    reach_follow();
    StatusTime before = status_time_now();
    peers_follow(before.ms, before.day_seconds);
    int sent = 0;
    int failed = 0;
    for (int i = 0; i < reach_target_count(); i++) {
        struct sockaddr_in to = port_address(reach_target(i));
        trace_mark(TRACE_SENDING);
        ssize_t r = sendto(sock, buffer, size, 0, (struct sockaddr *)&to, sizeof to);
        int err = r < 0 ? errno : 0;
        debug_log("%s sendto ret=%d\n", routine, (int)r);
        if (r < 0) {
            status_report_failure("%s sendto errcode=%d (%s)", routine, err, strerror(err));
            failed = 1;
        } else {
            sent = 1;
        }
    }
    if (send_to_peers(routine, buffer, size))
        sent = 1;
    StatusTime now = status_time_now();
    reach_sent(now.ms);
    if (sent && first_of_copy)
        status_text_sent(&now);
    if (failed) {
        // An interface that went away since the last listing fails its
        // target: list afresh for the next send.
        reach_refresh();
        open_transport();
        return -1;
    }
    return 0;
}

} // namespace

uint64_t transport_now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

const char *transport_error() {
    return error_text;
}

namespace {
void sealed_key_ready();
} // namespace

int init_transport(RecvCallback callback) {
    debug_log("init_transport: called\n");
    recv_callback = callback;
    seal_key_set_ready_callback(sealed_key_ready);
    repeat_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (repeat_fd < 0)
        debug_log("init_transport: no timer for the repeats: frames go once\n");
    reach_watch();
    reach_refresh();
    return reach_source() == REACH_NOT_LISTED ? -1 : 0;
}

int open_transport() {
    debug_log("open_transport: called\n");
    if (sock >= 0)
        l_close_transport();
    error_text[0] = '\0';
    buffer_size = bound_clip_text_len(NUM_ClpTextLen) + CLIP_PACKET_OVERHEAD;
    recv_size = buffer_size > FRAME_MAX_DATAGRAM ? buffer_size + 1 : FRAME_MAX_DATAGRAM + 1;
    // calloc: build_clip_packet relies on the send buffer's zero fill.
    recv_buffer = take_buffer(recv_size);
    send_buffer = take_buffer(buffer_size);
    frame_buffer = take_buffer(FRAME_MAX_DATAGRAM);
    if (recv_buffer == nullptr || send_buffer == nullptr || frame_buffer == nullptr) {
        errno = ENOMEM;
        fail("buffers");
        l_close_transport();
        return -1;
    }
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        fail("socket");
        l_close_transport();
        return -1;
    }
    balance_take(BALANCE_SOCKET);
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    struct sockaddr_in address = port_address(htonl(INADDR_ANY));
    if (bind(sock, (struct sockaddr *)&address, sizeof address) != 0) {
        fail("bind");
        l_close_transport();
        return -1;
    }
    // Sealed mode's key is under way before the first copy needs it.
    if (NUM_Sealed != 0)
        seal_key_for(passphrase);
    // The names of the peers are resolved from the first open on.
    StatusTime now = status_time_now();
    peers_follow(now.ms, now.day_seconds);
    return 0;
}

void l_close_transport() {
    debug_log("l_close_transport: called\n");
    stop_repeats();
    give_buffer(recv_buffer);
    give_buffer(send_buffer);
    give_buffer(frame_buffer);
    recv_buffer = nullptr;
    send_buffer = nullptr;
    frame_buffer = nullptr;
    if (sock >= 0) {
        close(sock);
        balance_give(BALANCE_SOCKET);
    }
    sock = -1;
}

int transport_fd() {
    return sock;
}

int transport_repeat_fd() {
    return repeat_fd;
}

// One copy of the repeating frame, if one is due, to every target; then the
// timer for the next. A failed send reopens the socket, which ends them.
void transport_repeat_expired() {
    uint64_t expiries;
    if (read(repeat_fd, &expiries, sizeof expiries) != (ssize_t)sizeof expiries)
        return;
    repeat_armed = false; // a timer without an interval disarms when it expires
    uint32_t size = 0;
    const unsigned char *frame = repeats_due(tick_ms(), &size);
    if (frame != nullptr && sock >= 0)
        send_to_targets("l_send_frame repeat", frame, size, false);
    arm_repeat_timer();
}

void transport_readable() {
    if (sock < 0)
        return;
    for (int i = 0; i < READS_PER_WAKE && sock >= 0; i++) {
        if (!receive_one())
            break;
    }
}

namespace {

FrameHeader next_header() {
    FrameHeader header;
    memset(&header, 0, sizeof header);
    header.version = FRAME_VERSION;
    header.sender_id = frame_sender_id();
    header.sequence = frame_next_sequence();
    header.time_ms = seal_wall_clock_ms();
    return header;
}

// Sealed mode sends the sealed frame alone; a text that is not valid UTF-8
// does not go out, and while the key is derived the copy waits for it
// (net/seal_wait.h) in place of any older one.
int send_sealed(const char *utf8, uint32_t utf8_length) {
    debug_log("l_send_sealed: called\n");
    if (utf8 == nullptr) {
        debug_log("l_send_sealed: the text is not UTF-8, nothing sent\n");
        return 0;
    }
    const unsigned char *key = seal_key_for(passphrase);
    if (key == nullptr) {
        debug_log("l_send_sealed: the key is not ready, %s\n",
                  seal_wait_hold_copy(utf8, utf8_length) == 0 ? "the copy waits for it"
                                                              : "no memory to keep the copy");
        return 0;
    }
    FrameHeader header = next_header();
    uint32_t size =
        build_sealed_frame(frame_buffer, FRAME_MAX_DATAGRAM, &header, key, utf8, utf8_length);
    debug_log("l_send_sealed: sequence=%u length=%u\n", (unsigned)header.sequence,
              (unsigned)utf8_length);
    if (size != 0 && send_to_targets("l_send_sealed", frame_buffer, size, true) == 0)
        start_repeats(frame_buffer, size);
    return 0;
}

// A copy that waited for the key, sent now.
void send_waiting_copy(const char *utf8, uint32_t length) {
    if (sock < 0 && open_transport() != 0)
        return;
    stop_repeats();
    send_sealed(utf8, length);
}

void judge_waiting_frame(unsigned char *frame, uint32_t size, uint32_t source) {
    StatusTime now = status_time_now();
    receive_sealed(frame, size, source, &now);
}

// The key came into effect (net/seal_key.h): what waited for it goes on.
void sealed_key_ready() {
    int handed = seal_wait_release(system_tick(), send_waiting_copy, judge_waiting_frame);
    if (handed != 0)
        debug_log("sealed_key_ready: %d waited for the key\n", handed);
}

} // namespace

namespace {

// The offer after its classic datagram (or alone in sealed mode), then its
// repeats.
int send_offer(const Offer *offer, FrameHeader *header, uint32_t copies, bool first_of_copy) {
    uint32_t size;
    if (NUM_Sealed != 0) {
        const unsigned char *key = seal_key_for(passphrase);
        if (key == nullptr) {
            debug_log("l_send_offer: the key is not ready, nothing sent\n");
            return 0;
        }
        size = build_sealed_offer(frame_buffer, FRAME_MAX_DATAGRAM, header, key, offer);
    } else {
        size = build_plain_offer(frame_buffer, FRAME_MAX_DATAGRAM, header, passphrase, offer);
    }
    debug_log("l_send_offer: sequence=%u parts=%u\n", (unsigned)header->sequence,
              (unsigned)offer->part_count);
    if (size != 0 && send_to_targets("l_send_offer", frame_buffer, size, first_of_copy) == 0 &&
        repeats_start(frame_buffer, size, copies, tick_ms()) == 0)
        arm_repeat_timer();
    return 0;
}

} // namespace

int update_clip_board_offer(const char *text, const Offer *offer, uint32_t copies,
                            uint32_t *sequence) {
    debug_log("update_clip_board: called\n");
    stop_repeats();
    *sequence = 0;
    if (sock < 0 && open_transport() != 0)
        return -1;
    FrameHeader header = next_header();
    *sequence = header.sequence;
    if (NUM_Sealed != 0 || text == nullptr)
        return send_offer(offer, &header, copies, true);
    debug_log("l_send_datagram: called\n");
    uint32_t size = build_clip_packet(send_buffer, buffer_size, passphrase, text);
    write_pairing_tag(send_buffer, pairing_tag_of(header.sequence));
    if (send_to_targets("l_send_datagram", send_buffer, size, true) != 0)
        return 0;
    return send_offer(offer, &header, copies, false);
}

int update_clip_board(const char *text, const char *utf8, uint32_t utf8_length) {
    debug_log("update_clip_board: called\n");
    // Every copy begins here: the repeats of an older frame end.
    stop_repeats();
    if (sock < 0 && open_transport() != 0)
        return -1;
    if (NUM_Sealed != 0)
        return send_sealed(utf8, utf8_length);
    debug_log("l_send_datagram: called\n");
    bool with_frame = NUM_SendFrames != 0 && utf8 != nullptr;
    FrameHeader header = {};
    if (with_frame)
        header = next_header();
    uint32_t sequence = with_frame ? header.sequence : 0;
    uint32_t size = build_clip_packet(send_buffer, buffer_size, passphrase, text);
    // The buffer is kept between sends: a copy without a frame clears the tag.
    write_pairing_tag(send_buffer, with_frame ? pairing_tag_of(sequence) : 0);
    if (send_to_targets("l_send_datagram", send_buffer, size, true) != 0 || !with_frame)
        return 0;
    uint32_t frame_size =
        build_plain_frame(frame_buffer, FRAME_MAX_DATAGRAM, &header, passphrase, utf8, utf8_length);
    debug_log("l_send_frame: sequence=%u length=%u\n", (unsigned)sequence, (unsigned)utf8_length);
    if (frame_size != 0 && send_to_targets("l_send_frame", frame_buffer, frame_size, false) == 0)
        start_repeats(frame_buffer, frame_size);
    return 0;
}
