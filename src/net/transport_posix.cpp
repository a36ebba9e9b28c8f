// Transport engine on POSIX sockets.
//
// One UDP socket bound to NUM_TcpipPort on every interface, SO_REUSEADDR so
// that other programs of the PC can share the port, SO_BROADCAST for the
// broadcasts, non-blocking: the event loop polls it and calls
// transport_readable, so everything runs on the program's one thread.
//
// Sending: the classic datagram to 255.255.255.255 (it leaves by the
// default route's interface), then the frame of the same copy. A failed
// send closes and reopens the socket, as the Windows program does; the copy
// is not sent again.
//
// Receiving, the rules of the Windows program: a datagram from one of the
// host's own addresses is dropped (a broadcast comes back to its sender);
// then judge_datagram judges it as a frame or a classic datagram. The
// buffer holds the largest UDP datagram, so no frame is lost to a small
// NUM_ClpTextLen; a classic datagram longer than NUM_ClpTextLen + 44 is
// dropped as the classic receive fails it. Such a datagram, an empty one and
// a spurious wake-up are logged and dropped with the socket kept: closing
// would lose every datagram queued behind them.
//
// The own-address list follows the host's addresses: an rtnetlink socket
// reports every address and link change, and the list is read again from
// getifaddrs.
#include "net/transport_posix.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "config/settings.h"
#include "diag/debug_log.h"
#include "net/clip_packet.h"
#include "net/frame.h"
#include "net/seal_frame.h"
#include "net/seal_key.h"

namespace {

enum {
    MAX_LOCAL_ADDRESSES = 64,
    // Datagrams read per wake-up before the loop looks at X again.
    READS_PER_WAKE = 64,
    ERROR_TEXT_SIZE = 160,
    NETLINK_BUFFER_SIZE = 8192,
};

int sock = -1;
int watch = -1;
unsigned char *recv_buffer;
unsigned char *send_buffer;
unsigned char *frame_buffer;
uint32_t buffer_size; // S, the classic capacity: NUM_ClpTextLen + 44
uint32_t recv_size;   // the largest datagram and one byte, or S if larger
RecvCallback recv_callback;
uint32_t local_addresses[MAX_LOCAL_ADDRESSES];
int local_address_count;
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

void log_address(const char *format, uint32_t address) {
    const unsigned char *b = (const unsigned char *)&address;
    debug_log(format, b[0], b[1], b[2], b[3]);
}

void fail(const char *what) {
    snprintf(error_text, sizeof error_text, "%s: %s", what, strerror(errno));
    debug_log("open_transport: %s\n", error_text);
}

// Lists the host's IPv4 addresses, every interface's (up or not, loopback
// included): a datagram from any of them is our own. On failure the list
// keeps what it held.
int list_addresses() {
    struct ifaddrs *all;
    if (getifaddrs(&all) != 0) {
        debug_log("init_transport: getifaddrs failed: %s\n", strerror(errno));
        return -1;
    }
    local_address_count = 0;
    for (struct ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        uint32_t address = ((const struct sockaddr_in *)a->ifa_addr)->sin_addr.s_addr;
        log_address("init_transport: address %u.%u.%u.%u\n", address);
        // A host with more addresses than the table holds keeps the first ones.
        if (local_address_count < MAX_LOCAL_ADDRESSES)
            local_addresses[local_address_count++] = address;
    }
    freeifaddrs(all);
    return 0;
}

int open_watch() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl local;
    memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool is_own(uint32_t address) {
    for (int i = 0; i < local_address_count; i++) {
        if (local_addresses[i] == address)
            return true;
    }
    return false;
}

void log_frame(const char *what, const FrameHeader *header) {
    debug_log("l_recv_datagram: %s sender=%016llx sequence=%u length=%u\n", what,
              (unsigned long long)header->sender_id, (unsigned)header->sequence,
              (unsigned)header->length);
}

// Sealed mode: only a sealed frame that verifies under the group key is
// taken; it reaches the callback as a frame.
void receive_sealed(uint32_t size, uint32_t source) {
    SealedJudged sealed;
    judge_sealed_datagram(recv_buffer, size, seal_key_for(passphrase), frame_sender_id(),
                          seal_wall_clock_ms(), &sealed);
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    int err = n < 0 ? errno : 0;
    debug_log("l_recv_datagram: recvfrom ret=%d\n", (int)n);
    if (n < 0) {
        debug_log("l_recv_datagram: recvfrom errcode=%d (%s)\n", err, strerror(err));
        if (err == EINTR)
            return true;
        // Any other failure belongs to the socket: open it afresh.
        open_transport();
        return false;
    }
    if (n == 0)
        return true;
    const unsigned char *source = (const unsigned char *)&from.sin_addr.s_addr;
    debug_log("l_recv_datagram: recvfrom peer %u.%u.%u.%u %u\n", source[0], source[1], source[2],
              source[3], (unsigned)ntohs(from.sin_port));
    if (is_own(from.sin_addr.s_addr)) {
        debug_log("l_recv_datagram: 自分のIPアドレスから送信したもの\n");
        return true;
    }
    if (NUM_Sealed != 0) {
        receive_sealed((uint32_t)n, from.sin_addr.s_addr);
        return true;
    }
    Judged judged;
    judge_datagram(recv_buffer, (uint32_t)n, recv_size, buffer_size, passphrase, frame_sender_id(),
                   &judged);
    switch (judged.kind) {
    case DATAGRAM_TOO_LONG:
        // What the classic receive reports for it: the datagram does not fit.
        debug_log("l_recv_datagram: recvfrom errcode=%d (%s)\n", EMSGSIZE, strerror(EMSGSIZE));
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
        if (judged.frame == FRAME_SEALED) {
            log_frame("sealed frame, not in sealed mode:", &judged.header);
            return true;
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

// Sends `size` bytes of `buffer` to 255.255.255.255; on failure logs it under
// `routine` and reopens the socket. 0 or -1.
int send_broadcast(const char *routine, const unsigned char *buffer, uint32_t size) {
    struct sockaddr_in to = port_address(htonl(INADDR_BROADCAST));
    ssize_t r = sendto(sock, buffer, size, 0, (struct sockaddr *)&to, sizeof to);
    int err = r < 0 ? errno : 0;
    debug_log("%s sendto ret=%d\n", routine, (int)r);
    if (r >= 0)
        return 0;
    debug_log("%s sendto errcode=%d (%s)\n", routine, err, strerror(err));
    open_transport();
    return -1;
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

int init_transport(RecvCallback callback) {
    debug_log("init_transport: called\n");
    recv_callback = callback;
    watch = open_watch();
    if (watch < 0)
        debug_log("init_transport: no address watch: %s\n", strerror(errno));
    return list_addresses();
}

int open_transport() {
    debug_log("open_transport: called\n");
    if (sock >= 0)
        l_close_transport();
    error_text[0] = '\0';
    buffer_size = bound_clip_text_len(NUM_ClpTextLen) + CLIP_PACKET_OVERHEAD;
    recv_size = buffer_size > FRAME_MAX_DATAGRAM ? buffer_size + 1 : FRAME_MAX_DATAGRAM + 1;
    // calloc: build_clip_packet relies on the send buffer's zero fill.
    recv_buffer = (unsigned char *)calloc(1, recv_size);
    send_buffer = (unsigned char *)calloc(1, buffer_size);
    frame_buffer = (unsigned char *)calloc(1, FRAME_MAX_DATAGRAM);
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
    return 0;
}

void l_close_transport() {
    debug_log("l_close_transport: called\n");
    free(recv_buffer);
    free(send_buffer);
    free(frame_buffer);
    recv_buffer = nullptr;
    send_buffer = nullptr;
    frame_buffer = nullptr;
    if (sock >= 0)
        close(sock);
    sock = -1;
}

int transport_fd() {
    return sock;
}

int transport_watch_fd() {
    return watch;
}

void transport_readable() {
    if (sock < 0)
        return;
    for (int i = 0; i < READS_PER_WAKE && sock >= 0; i++) {
        if (!receive_one())
            break;
    }
}

void transport_addresses_changed() {
    char buffer[NETLINK_BUFFER_SIZE];
    bool news = false;
    while (watch >= 0 && recv(watch, buffer, sizeof buffer, 0) > 0)
        news = true;
    if (news) {
        debug_log("transport_addresses_changed: called\n");
        list_addresses();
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

// Sealed mode sends the sealed frame alone; without a key (not derived yet)
// or a valid UTF-8 text nothing goes out.
int send_sealed(const char *utf8, uint32_t utf8_length) {
    debug_log("l_send_sealed: called\n");
    const unsigned char *key = seal_key_for(passphrase);
    if (key == nullptr || utf8 == nullptr) {
        debug_log("l_send_sealed: %s, nothing sent\n",
                  key == nullptr ? "the key is not ready" : "the text is not UTF-8");
        return 0;
    }
    FrameHeader header = next_header();
    uint32_t size =
        build_sealed_frame(frame_buffer, FRAME_MAX_DATAGRAM, &header, key, utf8, utf8_length);
    debug_log("l_send_sealed: sequence=%u length=%u\n", (unsigned)header.sequence,
              (unsigned)utf8_length);
    if (size != 0)
        send_broadcast("l_send_sealed", frame_buffer, size);
    return 0;
}

} // namespace

int update_clip_board(const char *text, const char *utf8, uint32_t utf8_length) {
    debug_log("update_clip_board: called\n");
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
    if (send_broadcast("l_send_datagram", send_buffer, size) != 0 || !with_frame)
        return 0;
    uint32_t frame_size =
        build_plain_frame(frame_buffer, FRAME_MAX_DATAGRAM, &header, passphrase, utf8, utf8_length);
    debug_log("l_send_frame: sequence=%u length=%u\n", (unsigned)sequence, (unsigned)utf8_length);
    if (frame_size != 0)
        send_broadcast("l_send_frame", frame_buffer, frame_size);
    return 0;
}
