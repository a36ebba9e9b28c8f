// Transport engine on Winsock 1.1.
//
// One UDP socket, bound to NUM_TcpipPort on every interface, with SO_BROADCAST
// for broadcasting and SO_REUSEADDR so several programs of one PC can share
// the port. Each datagram goes out once to the broadcast address of every
// interface (net/reach.h): 255.255.255.255 alone would leave by the default
// route's interface only, and the other segments would never hear it.
// WSAAsyncSelect makes it non-blocking and has Winsock post WM_SOCKET to
// `notify_window` whenever a datagram waits; the window procedure hands that
// back to async_event_winsock, so everything here runs on the GUI thread and
// needs no lock.
//
// The engine heals itself: a failure of the open socket closes it and opens
// it again at once, and every entry point that finds it closed opens it
// first. The two buffers live exactly as long as the socket: an open that
// fails anywhere leaves socket and buffers gone.
//
// Re-entry: the receive callback changes the clipboard, and the resulting
// clipboard notification can send (and on failure reopen, freeing the
// receive buffer) before the callback returns; so nothing here touches the
// receive buffer after the callback. A message box of open_winsock runs its
// own message loop, which can call back into this file; the transport is
// therefore closed before the box is shown.
//
// Frames: a copy goes out as its classic datagram, bytes 34-35 carrying the
// frame's pairing tag, then the frame (docs/protocol.md). The receive buffer
// holds the largest UDP datagram whatever NUM_ClpTextLen is, so no frame is
// lost to a small capacity; what is not a frame is still judged against the
// classic S, exactly as a receiver of S bytes judges it. The send buffer is
// the classic S bytes followed by room for one frame, so the classic part
// keeps the zero fill behind its text that build_clip_packet relies on.
//
// Every OS call that has a failure path goes through a wrapper below that
// first asks the fault seam (diag/fault.h), so tests can make any of them
// fail with a chosen error code.
#define _CRT_RAND_S // rand_s, the system's random numbers, for the sender id
#include "net/transport.h"

#include <winsock.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/settings.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/fault.h"
#include "diag/tick.h"
#include "net/clip_packet.h"
#include "net/frame.h"
#include "net/missed.h"
#include "net/offer.h"
#include "net/peers.h"
#include "net/reach.h"
#include "net/repeats.h"
#include "net/seal_frame.h"
#include "net/seal_key.h"
#include "net/seal_wait.h"
#include "net/seal_worker.h"
#include "net/status.h"
#include "net/verdict.h"
#include "net/winsock_late.h"

namespace {

enum { WINSOCK_VERSION_1_1 = 0x0101, HOST_NAME_SIZE = 256, SOCKADDR_IN_SIZE = 16 };

// Winsock 2 names that winsock.h lacks.
#ifndef WSAECONNRESET
#define WSAECONNRESET 10054
#endif
const DWORD SIO_UDP_CONNRESET_CODE = 0x9800000Cu; // _WSAIOW(IOC_VENDOR, 12)
typedef int(WINAPI *WSAIoctlCall)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, void *,
                                  void *);

SOCKET sock = INVALID_SOCKET;
unsigned char *recv_buffer;
unsigned char *send_buffer;
uint32_t buffer_size;      // S: the classic datagram's capacity
uint32_t recv_buffer_size; // at least the largest datagram and a terminator
HWND notify_window;
RecvCallback recv_callback;
DatagramCallback datagram_callback;

// ---- OS calls behind the fault seam ----------------------------------------
// Each wrapper fails like the real call (its failure value, the error code
// readable with WSAGetLastError) when a test plan names it.

int os_wsa_startup(WORD version, WSADATA *data) {
    int err;
    if (fault_hit("WSAStartup", &err)) {
        return err != 0 ? err : WSASYSNOTREADY;
    }
    return WSAStartup(version, data);
}

// atexit wants a cdecl function; WSACleanup is stdcall.
void cleanup_winsock_at_exit() {
    WSACleanup();
}

int os_atexit(void (*function)()) {
    int err;
    if (fault_hit("atexit", &err)) {
        return -1;
    }
    return atexit(function);
}

int os_gethostname(char *name, int length) {
    int err;
    if (fault_hit("gethostname", &err)) {
        WSASetLastError(err);
        return SOCKET_ERROR;
    }
    return gethostname(name, length);
}

// Besides failing outright ("gethostbyname"), a plan "hostent_type" hands
// back a copy of the real entry with h_addrtype set to the plan's error
// value: no real host answers with another address family on demand.
struct hostent *os_gethostbyname(const char *name) {
    static struct hostent altered;
    int err;
    if (fault_hit("gethostbyname", &err)) {
        WSASetLastError(err);
        return nullptr;
    }
    struct hostent *entry = gethostbyname(name);
    if (entry != nullptr && fault_hit("hostent_type", &err)) {
        altered = *entry;
        altered.h_addrtype = (short)err;
        return &altered;
    }
    return entry;
}

SOCKET os_socket(int family, int type, int protocol) {
    int err;
    if (fault_hit("socket", &err)) {
        WSASetLastError(err);
        return INVALID_SOCKET;
    }
    SOCKET s = socket(family, type, protocol);
    if (s != INVALID_SOCKET) {
        balance_take(BALANCE_SOCKET);
    }
    return s;
}

void os_close_socket(SOCKET s) {
    if (closesocket(s) == 0) {
        balance_give(BALANCE_SOCKET);
    }
}

int os_async_select(SOCKET s, HWND window, UINT message, long events) {
    int err;
    if (fault_hit("WSAAsyncSelect", &err)) {
        WSASetLastError(err);
        return SOCKET_ERROR;
    }
    return WSAAsyncSelect(s, window, message, events);
}

int os_bind(SOCKET s, const struct sockaddr_in *address) {
    int err;
    if (fault_hit("bind", &err)) {
        WSASetLastError(err);
        return SOCKET_ERROR;
    }
    return bind(s, (const struct sockaddr *)address, SOCKADDR_IN_SIZE);
}

int os_recvfrom(SOCKET s, unsigned char *buffer, uint32_t size, struct sockaddr_in *from) {
    int err;
    if (fault_hit("recvfrom", &err)) {
        WSASetLastError(err);
        return SOCKET_ERROR;
    }
    int from_length = SOCKADDR_IN_SIZE;
    return recvfrom(s, (char *)buffer, (int)size, 0, (struct sockaddr *)from, &from_length);
}

int os_sendto(SOCKET s, const unsigned char *buffer, uint32_t size, const struct sockaddr_in *to) {
    int err;
    if (fault_hit("sendto", &err)) {
        WSASetLastError(err);
        return SOCKET_ERROR;
    }
    return sendto(s, (const char *)buffer, (int)size, 0, (const struct sockaddr *)to,
                  SOCKADDR_IN_SIZE);
}

// `fault_name` is "alloc_recv" or "alloc_send", so a test can refuse either.
unsigned char *os_alloc(const char *fault_name, uint32_t size) {
    int err;
    if (fault_hit(fault_name, &err)) {
        return nullptr;
    }
    unsigned char *block = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, size);
    if (block != nullptr) {
        balance_take(BALANCE_HEAP);
    }
    return block;
}

void os_free(unsigned char *block) {
    if (HeapFree(GetProcessHeap(), 0, block)) {
        balance_give(BALANCE_HEAP);
    }
}

// 64 bits from the system's random source; without one, from clocks and the
// process id, which still differ between two starts.
uint64_t os_random64() {
    unsigned int high = 0, low = 0;
    int err;
    if (!fault_hit("rand_s", &err) && rand_s(&high) == 0 && rand_s(&low) == 0) {
        return (uint64_t)high << 32 | low;
    }
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t mixed = (uint64_t)counter.QuadPart ^ (uint64_t)now.dwLowDateTime << 32 ^
                     now.dwHighDateTime ^ (uint64_t)GetCurrentProcessId() << 20;
    // splitmix64's finaliser spreads the few changing bits over all 64.
    mixed = (mixed ^ mixed >> 30) * 0xBF58476D1CE4E5B9ull;
    mixed = (mixed ^ mixed >> 27) * 0x94D049BB133111EBull;
    return mixed ^ mixed >> 31;
}

// Milliseconds since 1970-01-01 00:00 UTC.
uint64_t os_unix_time_ms() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime; // 100 ns since 1601
    const uint64_t FROM_1601_TO_1970 = 116444736000000000ull;
    return ticks > FROM_1601_TO_1970 ? (ticks - FROM_1601_TO_1970) / 10000 : 0;
}

// ---- helpers ---------------------------------------------------------------

// A sockaddr_in for `address` (network order) on the low 16 bits of
// NUM_TcpipPort; 12345 + 65536 therefore means port 12345.
struct sockaddr_in port_address(uint32_t address) {
    struct sockaddr_in result;
    memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons((u_short)((uint32_t)NUM_TcpipPort & 0xFFFFu));
    result.sin_addr.s_addr = address;
    return result;
}

// A unicast to a peer that is down comes back as ICMP "port unreachable",
// and Windows then fails the socket's next recvfrom with WSAECONNRESET; the
// report is turned off here. WSAIoctl is Winsock 2's (ws2_32, beside the
// wsock32 the program speaks), so it is bound at its first use; a system
// without it, or one that refuses, is logged and the error is still taken
// as harmless where it comes (l_recv_winsock).
void turn_off_connection_reset() {
    int err;
    WSAIoctlCall ioctl_call = (WSAIoctlCall)winsock_ioctl();
    if (ioctl_call == nullptr) {
        debug_log("open_winsock: no WSAIoctl; SIO_UDP_CONNRESET not set\n");
        return;
    }
    BOOL report = FALSE;
    DWORD returned = 0;
    if (!fault_hit("SIO_UDP_CONNRESET", &err)) {
        err = ioctl_call(sock, SIO_UDP_CONNRESET_CODE, &report, sizeof report, nullptr, 0,
                         &returned, nullptr, nullptr) == SOCKET_ERROR
                  ? WSAGetLastError()
                  : 0;
    }
    if (err != 0) {
        debug_log("open_winsock: SIO_UDP_CONNRESET failed errcode=%d\n", err);
    }
}

void set_socket_flag(int option) {
    int one = 1;
    setsockopt(sock, SOL_SOCKET, option, (const char *)&one, (int)sizeof one);
}

// The repeats of a frame (net/repeats.h decides which copy goes when) run on
// a one-shot timer of their own: 20 ms apart is finer than the 100 ms tick.
// The timer's procedure is called by DispatchMessage in whatever message
// loop runs, a modal one included, like the tick's.
enum { REPEAT_TIMER_ID = 0x7E9 };
UINT_PTR repeat_timer;

void CALLBACK repeat_timer_proc(HWND window, UINT message, UINT_PTR id, DWORD time);
int send_to_targets(const char *routine, const unsigned char *data, uint32_t size);

void arm_repeat_timer() {
    int32_t wait = repeats_wait_ms(GetTickCount());
    if (wait < 0) {
        return;
    }
    // A window's timer keeps its id; a thread's (no window, as in a test
    // host) gets one from the system, kept to replace and end it.
    UINT_PTR id = notify_window != nullptr ? (UINT_PTR)REPEAT_TIMER_ID : repeat_timer;
    UINT_PTR made = SetTimer(notify_window, id, wait > 0 ? (UINT)wait : 1, repeat_timer_proc);
    if (made == 0) {
        debug_log("l_send_frame: SetTimer failed; the frame is not repeated\n");
        repeats_cancel();
        return;
    }
    // Set anew with the same id replaces the timer: one is counted.
    if (repeat_timer == 0) {
        balance_take(BALANCE_TIMER);
    }
    repeat_timer = notify_window != nullptr ? (UINT_PTR)REPEAT_TIMER_ID : made;
}

void stop_repeats() {
    repeats_cancel();
    if (repeat_timer != 0) {
        KillTimer(notify_window, repeat_timer);
        repeat_timer = 0;
        balance_give(BALANCE_TIMER);
    }
}

void start_repeats(const unsigned char *frame, uint32_t size,
                   uint32_t copies = frame_copies(NUM_FrameRepeats)) {
    if (repeats_start(frame, size, copies, GetTickCount()) != 0) {
        debug_log("l_send_frame: no memory for the repeats of %lu bytes\n", (unsigned long)size);
        return;
    }
    arm_repeat_timer();
}

void send_sealed(const char *utf8, uint32_t length);
void recv_sealed(unsigned char *buf, uint32_t size, uint32_t source, const StatusTime *now);

// A sealed frame that waited for the key, judged now as if it came now.
void judge_waiting_frame(unsigned char *frame, uint32_t size, uint32_t source) {
    StatusTime now = status_time_now();
    recv_sealed(frame, size, source, &now);
}

// The key came into effect (net/seal_key.h): what waited for it goes on.
void sealed_key_ready() {
    if (NUM_Sealed == 0) {
        seal_wait_drop();
        return;
    }
    int handed = seal_wait_release(system_tick(), send_sealed, judge_waiting_frame);
    if (handed != 0) {
        debug_log("sealed_key_ready: %d waited for the key\n", handed);
    }
}

} // namespace

// Starts Winsock once and records the host's addresses. Any failure leaves
// no callback registered, so a later call may try again; after a success
// every call returns -1 without touching anything.
int init_winsock(RecvCallback callback) {
    debug_log("init_winsock: called\n");
    if (recv_callback != nullptr) {
        return -1;
    }
    // Drawn once per process, even when the rest of the start fails: the
    // sender id must not change while the program runs.
    if (frame_sender_id() == 0) {
        frame_sender_start(os_random64());
    }
    WSADATA data;
    if (os_wsa_startup(WINSOCK_VERSION_1_1, &data) != 0) {
        debug_log("init_winsock: WSAStartup failed\n");
        return -1;
    }
    if (os_atexit(cleanup_winsock_at_exit) != 0) {
        debug_log("init_winsock: atexit failed\n");
        return -1;
    }
    char host_name[HOST_NAME_SIZE];
    memset(host_name, 0, sizeof host_name);
    if (os_gethostname(host_name, HOST_NAME_SIZE - 1) != 0) {
        debug_log("init_winsock: gethostname failed\n");
        return -1;
    }
    struct hostent *entry = os_gethostbyname(host_name);
    if (entry == nullptr) {
        debug_log("init_winsock: gethostbyname(%s) failed\n", host_name);
        return -1;
    }
    if (entry->h_addrtype != AF_INET) {
        debug_log("init_winsock: h_addrtype != AF_INET\n");
        return -1;
    }
    for (int i = 0; entry->h_addr_list[i] != nullptr; i++) {
        const unsigned char *bytes = (const unsigned char *)entry->h_addr_list[i];
        debug_log("init_winsock: address %u.%u.%u.%u\n", bytes[0], bytes[1], bytes[2], bytes[3]);
        // A host with more addresses than the table holds keeps the first
        // ones. They stand in for the host's own only while the interfaces
        // cannot be listed.
        uint32_t value;
        memcpy(&value, bytes, sizeof value);
        reach_add_start_address(value);
    }
    recv_callback = callback;
    seal_key_set_ready_callback(sealed_key_ready);
    return 0;
}

// Closes whatever is open and opens afresh with notifications to `window`,
// taking NUM_ClpTextLen and NUM_TcpipPort as they are now. `notify_window` is
// recorded only once both buffers were had, so a failed first open leaves
// later reopens without a window.
int open_winsock(HWND window) {
    debug_log("open_winsock: called\n");
    if (sock != INVALID_SOCKET) {
        l_close_winsock();
    }
    if (window == nullptr) {
        debug_log("open_winsock: invalid parameter; hWnd == NULL\n");
        return -1;
    }
    buffer_size = bound_clip_text_len(NUM_ClpTextLen) + CLIP_PACKET_OVERHEAD;
    recv_buffer_size = buffer_size > FRAME_MAX_DATAGRAM ? buffer_size : FRAME_MAX_DATAGRAM + 1;
    recv_buffer = os_alloc("alloc_recv", recv_buffer_size);
    if (recv_buffer == nullptr) {
        // Close before the box: its message loop may open the transport anew,
        // and a close after it would tear that down.
        l_close_winsock();
        MessageBoxA(nullptr, "受信用メモリが確保できません", "Error", MB_ICONINFORMATION);
        return -1;
    }
    send_buffer = os_alloc("alloc_send", buffer_size + FRAME_MAX_DATAGRAM);
    if (send_buffer == nullptr) {
        l_close_winsock();
        MessageBoxA(nullptr, "送信用メモリが確保できません", "Error", MB_ICONINFORMATION);
        return -1;
    }
    // build_clip_packet relies on the send buffer's zero fill behind the text.
    memset(recv_buffer, 0, recv_buffer_size);
    memset(send_buffer, 0, buffer_size);
    notify_window = window;

    sock = os_socket(AF_INET, SOCK_DGRAM, 0);
    if (sock == INVALID_SOCKET) {
        status_report_failure("open_winsock: socket failed");
        l_close_winsock();
        return -1;
    }
    if (os_async_select(sock, window, WM_SOCKET, FD_READ) == SOCKET_ERROR) {
        int err = WSAGetLastError();
        debug_log("open_winsock: WSAAsyncSelect failed\n");
        status_report_failure("open_winsock WSAAsyncSelect errcode=%d", err);
        l_close_winsock();
        return -1;
    }
    set_socket_flag(SO_REUSEADDR);
    set_socket_flag(SO_BROADCAST);
    turn_off_connection_reset();
    struct sockaddr_in address = port_address(htonl(INADDR_ANY));
    if (os_bind(sock, &address) == SOCKET_ERROR) {
        status_report_failure("open_winsock: bind failed");
        l_close_winsock();
        return -1;
    }
    // Sealed mode's key is under way before the first copy needs it.
    seal_worker_attach(window);
    if (NUM_Sealed != 0) {
        seal_key_for(passphrase);
    }
    // Winsock is started by now (the watch needs a socket of its own); a
    // watch already in place stays.
    reach_watch();
    reach_follow();
    // The names of the peers are resolved from the first open on.
    StatusTime now = status_time_now();
    peers_follow(now.ms, now.day_seconds);
    return 0;
}

// Frees both buffers and closes the socket, each if present. The buffer
// size, `notify_window`, the addresses and the callback stay.
void l_close_winsock() {
    debug_log("l_close_winsock: called\n");
    stop_repeats();
    if (recv_buffer != nullptr) {
        os_free(recv_buffer);
    }
    if (send_buffer != nullptr) {
        os_free(send_buffer);
    }
    if (sock != INVALID_SOCKET) {
        os_close_socket(sock);
    }
    recv_buffer = nullptr;
    send_buffer = nullptr;
    sock = INVALID_SOCKET;
}

// WM_SOCKET: opens a closed transport, reopens on an error notification
// (whichever socket it names), reads on FD_READ for the current socket, and
// ignores everything else.
void async_event_winsock(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)window;
    (void)message;
    debug_log("async_event_winsock: called\n");
    if (sock == INVALID_SOCKET && open_winsock(notify_window) != 0) {
        return;
    }
    if (WSAGETSELECTERROR(lParam) != 0) {
        status_report_failure("async_event_winsock: WSAGETSELECTERROR say error");
        l_close_winsock();
        open_winsock(notify_window);
        return;
    }
    if (wParam == (WPARAM)sock && WSAGETSELECTEVENT(lParam) == FD_READ) {
        l_recv_winsock();
    }
}

namespace {

// Sealed mode's receive of `size` bytes at `buf` (the receive buffer, or a
// frame that waited for the key): only a sealed frame that verifies under
// the group key, is newer than its sender's last and lies within the time
// window goes to the callback, as a taken frame; while the key is derived a
// well-formed sealed frame waits for it (net/seal_wait.h); everything else
// is dropped with a line saying why.
void recv_sealed(unsigned char *buf, uint32_t size, uint32_t source, const StatusTime *now) {
    SealedJudged sealed;
    judge_sealed_datagram(buf, size, seal_key_for(passphrase), frame_sender_id(),
                          seal_wall_clock_ms(), &sealed);
    if (sealed.verdict == SEALED_NO_KEY) {
        int held = seal_wait_hold_frame(buf, size, source, sealed.header.sender_id,
                                        sealed.header.sequence, now->ms);
        debug_log("l_recv_winsock: sealed mode, the key is not ready: %s\n",
                  held == 0   ? "the frame waits for it"
                  : held == 1 ? "a newer frame of its sender waits"
                              : "no memory, dropped");
        return;
    }
    HeardOutcome outcome;
    if (sealed_outcome(&sealed, &outcome)) {
        status_heard(source, outcome, now);
    }
    if (sealed.verdict == SEALED_TAKEN || sealed.verdict == SEALED_OFFER ||
        sealed.verdict == SEALED_OLD) {
        missed_frame_heard(source, sealed.header.sender_id, sealed.header.sequence, now->ms);
    }
    if (sealed.verdict != SEALED_TAKEN && sealed.verdict != SEALED_OFFER) {
        debug_log("l_recv_winsock: sealed mode, dropped: %s%s%s\n",
                  sealed_verdict_message(sealed.verdict),
                  sealed.verdict == SEALED_MALFORMED ? ", " : "",
                  sealed.verdict == SEALED_MALFORMED ? frame_verdict_message(sealed.frame) : "");
        return;
    }
    debug_log("l_recv_winsock: sealed %s taken sender=%08lx%08lx seq=%lu bytes=%lu\n",
              sealed.verdict == SEALED_OFFER ? "offer" : "frame",
              (unsigned long)(sealed.header.sender_id >> 32),
              (unsigned long)(sealed.header.sender_id & 0xFFFFFFFFu),
              (unsigned long)sealed.header.sequence, (unsigned long)sealed.length);
    if (datagram_callback == nullptr) {
        return;
    }
    // The datagram callback counts the text when it writes it.
    Judged judged;
    memset(&judged, 0, sizeof judged);
    judged.kind = DATAGRAM_FRAME;
    judged.frame = sealed.verdict == SEALED_OFFER ? FRAME_OFFER : FRAME_TAKEN;
    judged.header = sealed.header;
    judged.text = sealed.text;
    judged.length = sealed.length;
    judged.offer = sealed.offer;
    // The callback may reopen the transport; the buffer is not ours after this.
    datagram_callback(&judged, source);
}

} // namespace

// Reads one datagram and hands its text to the callback when it is from
// another host, carries our passphrase and a zero error_detection word, or
// is a frame that passes its checks.
// An empty datagram, a datagram too large for the buffer and a spurious
// notification (WSAEWOULDBLOCK) are dropped with the socket kept: closing
// would lose every datagram queued behind them, and any host of the LAN
// could force that at will. Every other receive failure reopens.
void l_recv_winsock() {
    debug_log("l_recv_winsock: called\n");
    if (sock == INVALID_SOCKET) {
        l_close_winsock();
        open_winsock(notify_window);
        return;
    }
    // judge_datagram zeroes what a short datagram did not carry, up to S:
    // the classic rules read those bytes as zero.
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    int n = os_recvfrom(sock, recv_buffer, recv_buffer_size, &from);
    // Winsock's error is the thread's last error, which the log's file calls
    // overwrite; take it before writing anything.
    int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    debug_log("l_recv_winsock: recvfrom ret=%d\n", n);
    if (n == SOCKET_ERROR) {
        // A spurious notification, or a peer that is down answering an
        // earlier unicast with ICMP "port unreachable" (SIO_UDP_CONNRESET
        // turns that report off where the system allows): the socket is
        // fine and nothing was lost.
        if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) {
            debug_log("l_recv_winsock: recvfrom errcode=%d\n", err);
            return;
        }
        status_report_failure("l_recv_winsock: recvfrom errcode=%d", err);
        if (err == WSAEMSGSIZE) {
            // From a host whose text capacity is larger than ours.
            if (from.sin_family == AF_INET && from.sin_addr.s_addr != 0) {
                StatusTime now = status_time_now();
                status_heard(from.sin_addr.s_addr, HEARD_TOO_LONG, &now);
            }
            return;
        }
        l_close_winsock();
        open_winsock(notify_window);
        return;
    }
    if (n == 0) {
        return;
    }
    const unsigned char *source = (const unsigned char *)&from.sin_addr.s_addr;
    debug_log("l_recv_winsock: recvfrom peer %u.%u.%u.%u %u\n", source[0], source[1], source[2],
              source[3], (unsigned)ntohs(from.sin_port));
    StatusTime now = status_time_now();
    if (reach_recheck_source(from.sin_addr.s_addr, now.ms, reach_watching())) {
        reach_refresh();
    } else {
        reach_follow();
    }
    peers_follow(now.ms, now.day_seconds);
    if (reach_is_own(from.sin_addr.s_addr)) {
        debug_log("l_recv_winsock: 自分のIPアドレスから送信したもの\n");
        return;
    }
    if (NUM_Sealed != 0) {
        recv_sealed(recv_buffer, (uint32_t)n, from.sin_addr.s_addr, &now);
        return;
    }
    Judged judged;
    judge_datagram(recv_buffer, (uint32_t)n, recv_buffer_size, buffer_size, passphrase,
                   frame_sender_id(), &judged);
    HeardOutcome outcome;
    if (judged_outcome(&judged, &outcome)) {
        status_heard(from.sin_addr.s_addr, outcome, &now);
    }
    if (judged.kind == DATAGRAM_TOO_LONG) {
        // A receiver of S bytes loses such a datagram to this error; the
        // line is the one it writes.
        status_report_failure("l_recv_winsock: recvfrom errcode=%d", WSAEMSGSIZE);
        return;
    }
    if (judged.kind == DATAGRAM_FRAME) {
        if (judged.frame == FRAME_TAKEN || judged.frame == FRAME_OFFER ||
            judged.frame == FRAME_OLD) {
            missed_frame_heard(from.sin_addr.s_addr, judged.header.sender_id,
                               judged.header.sequence, now.ms);
        }
        unsigned long id_high = (unsigned long)(judged.header.sender_id >> 32);
        unsigned long id_low = (unsigned long)(judged.header.sender_id & 0xFFFFFFFFu);
        if (judged.frame != FRAME_TAKEN && judged.frame != FRAME_OFFER) {
            debug_log("l_recv_winsock: frame dropped (%s) sender=%08lx%08lx seq=%lu\n",
                      frame_verdict_message(judged.frame), id_high, id_low,
                      (unsigned long)judged.header.sequence);
            return;
        }
        debug_log("l_recv_winsock: frame taken sender=%08lx%08lx seq=%lu bytes=%lu\n", id_high,
                  id_low, (unsigned long)judged.header.sequence, (unsigned long)judged.length);
    } else {
        const char *message = clip_verdict_message(judged.classic);
        if (message != nullptr) {
            debug_log("%s", message);
        }
        if (judged.text == nullptr) {
            return;
        }
        // Frames are taken once by their sender table; a classic datagram
        // by a second path is caught here.
        if (reach_same_copy(recv_buffer, (uint32_t)n, now.ms)) {
            debug_log("l_recv_winsock: 別の経路で届いた同じデータグラム\n");
            return;
        }
    }
    // Without a datagram callback only classic texts have a taker.
    if (datagram_callback == nullptr &&
        (recv_callback == nullptr || judged.kind == DATAGRAM_FRAME)) {
        return;
    }
    // The callback may reopen the transport; the buffer is not ours after
    // this. The datagram callback pairs classic datagrams with frames and
    // counts the texts it writes; a text handed to the receive callback is
    // counted here, before the tray icon it switches shows it in its tooltip.
    if (datagram_callback != nullptr) {
        datagram_callback(&judged, from.sin_addr.s_addr);
    } else {
        status_text_received(from.sin_addr.s_addr, &now);
        recv_callback(judged.text);
    }
}

namespace {

// Sends `size` bytes of `data` to every peer (peers.h) by unicast. A peer
// that cannot be reached is recorded on the peer; it says nothing about the
// socket, which stays. Returns 1 when at least one peer took it.
int send_to_peers(const char *routine, const unsigned char *data, uint32_t size) {
    int sent = 0;
    for (int i = 0; i < peers_target_count(); i++) {
        uint32_t address = peers_target(i);
        struct sockaddr_in to = port_address(address);
        int r = os_sendto(sock, data, size, &to);
        int err = r == SOCKET_ERROR ? WSAGetLastError() : 0;
        const unsigned char *b = (const unsigned char *)&address;
        debug_log("%s sendto peer %u.%u.%u.%u ret=%d\n", routine, b[0], b[1], b[2], b[3], r);
        if (r == SOCKET_ERROR) {
            debug_log("%s sendto peer errcode=%d\n", routine, err);
        } else {
            sent = 1;
        }
        peers_sent(i, err);
    }
    return sent;
}

// Broadcasts `size` bytes of `data` to every target and sends them to every
// peer, each sendto logged under `routine`'s name. A failed broadcast
// reopens the transport once the other targets were tried; the datagram is
// not sent again. Returns 1 when at least one target or peer took it.
int send_to_targets(const char *routine, const unsigned char *data, uint32_t size) {
    reach_follow();
    StatusTime now = status_time_now();
    peers_follow(now.ms, now.day_seconds);
    int sent = 0;
    int failed = 0;
    for (int i = 0; i < reach_target_count(); i++) {
        struct sockaddr_in to = port_address(reach_target(i));
        int r = os_sendto(sock, data, size, &to);
        int err = r == SOCKET_ERROR ? WSAGetLastError() : 0;
        debug_log("%s sendto ret=%d\n", routine, r);
        if (r == SOCKET_ERROR) {
            status_report_failure("%s sendto errcode=%d", routine, err);
            failed = 1;
        } else {
            sent = 1;
        }
    }
    if (send_to_peers(routine, data, size)) {
        sent = 1;
    }
    reach_sent(system_tick());
    if (failed) {
        // An interface that went away since the last listing fails its
        // target: list afresh for the next send.
        reach_refresh();
        l_close_winsock();
        open_winsock(notify_window);
    }
    return sent;
}

// One copy of the repeating frame, if one is due, to every target; then the
// timer for the next. A failed send closes the transport, which ends the
// repeats.
void CALLBACK repeat_timer_proc(HWND window, UINT message, UINT_PTR id, DWORD time) {
    (void)message;
    (void)time;
    KillTimer(window, id);
    if (repeat_timer != 0) {
        repeat_timer = 0;
        balance_give(BALANCE_TIMER);
    }
    uint32_t size = 0;
    const unsigned char *frame = repeats_due(GetTickCount(), &size);
    if (frame != nullptr && sock != INVALID_SOCKET) {
        send_to_targets("l_send_frame repeat", frame, size);
    }
    arm_repeat_timer();
}

// The classic datagram of `text`, cut to the capacity, with pairing tag
// `tag` (0: none).
void send_classic(const char *text, uint16_t tag) {
    debug_log("l_send_winsock: called\n");
    // Every copy begins here: the repeats of an older frame end.
    stop_repeats();
    if (NUM_Sealed != 0) {
        debug_log("l_send_winsock: sealed mode, no classic datagram\n");
        return;
    }
    if (sock == INVALID_SOCKET && open_winsock(notify_window) != 0) {
        return;
    }
    uint32_t size = build_clip_packet(send_buffer, buffer_size, passphrase, text);
    write_pairing_tag(send_buffer, tag);
    // Every text goes out as a classic datagram first: this counts the text
    // once, whatever follows it.
    if (send_to_targets("l_send_winsock", send_buffer, size)) {
        StatusTime now = status_time_now();
        status_text_sent(&now);
    }
}

// The plain frame of sequence `sequence` carrying `length` UTF-8 bytes
// (at most FRAME_PLAIN_TEXT_MAX), built behind the classic part of the send
// buffer.
void send_frame(uint32_t sequence, const char *utf8, uint32_t length) {
    debug_log("l_send_frame: called seq=%lu bytes=%lu\n", (unsigned long)sequence,
              (unsigned long)length);
    if (sock == INVALID_SOCKET && open_winsock(notify_window) != 0) {
        return;
    }
    FrameHeader header = {FRAME_VERSION, FRAME_KIND_PLAIN,  frame_sender_id(),
                          sequence,      os_unix_time_ms(), 0};
    unsigned char *frame = send_buffer + buffer_size;
    uint32_t size = build_plain_frame(frame, FRAME_MAX_DATAGRAM, &header, passphrase, utf8, length);
    if (size == 0) {
        debug_log("l_send_frame: text of %lu bytes does not fit a frame\n", (unsigned long)length);
        return;
    }
    if (send_to_targets("l_send_frame", frame, size)) {
        start_repeats(frame, size);
    }
}

// Sealed mode's one datagram per copy: the sealed frame of `length` UTF-8
// bytes under the group key. While the key is derived the copy waits for it
// (net/seal_wait.h), in place of any older one: a datagram that no member
// could open is worth nothing.
void send_sealed(const char *utf8, uint32_t length) {
    debug_log("l_send_sealed: called bytes=%lu\n", (unsigned long)length);
    // A copy: the repeats of an older frame end.
    stop_repeats();
    const unsigned char *key = seal_key_for(passphrase);
    if (key == nullptr) {
        if (seal_wait_hold_copy(utf8, length) == 0) {
            debug_log("l_send_sealed: the key is not ready, the copy waits for it\n");
        } else {
            debug_log("l_send_sealed: the key is not ready, no memory to keep the copy\n");
        }
        return;
    }
    if (sock == INVALID_SOCKET && open_winsock(notify_window) != 0) {
        return;
    }
    FrameHeader header = {FRAME_VERSION,         FRAME_KIND_SEALED,    frame_sender_id(),
                          frame_next_sequence(), seal_wall_clock_ms(), 0};
    unsigned char *frame = send_buffer + buffer_size;
    uint32_t size = build_sealed_frame(frame, FRAME_MAX_DATAGRAM, &header, key, utf8, length);
    if (size == 0) {
        debug_log("l_send_sealed: no sealed frame of %lu bytes\n", (unsigned long)length);
        return;
    }
    // In sealed mode this frame is the only datagram of the copy.
    if (send_to_targets("l_send_sealed", frame, size)) {
        StatusTime now = status_time_now();
        status_text_sent(&now);
        start_repeats(frame, size);
    }
}

// The offer of copy `sequence`, plain or sealed, built behind the classic
// part of the send buffer and repeated at least five times.
void send_offer(uint32_t sequence, const Offer *offer) {
    debug_log("l_send_offer: called seq=%lu\n", (unsigned long)sequence);
    if (sock == INVALID_SOCKET && open_winsock(notify_window) != 0) {
        return;
    }
    unsigned char *frame = send_buffer + buffer_size;
    uint32_t size;
    if (NUM_Sealed != 0) {
        const unsigned char *key = seal_key_for(passphrase);
        if (key == nullptr) {
            debug_log("l_send_offer: the key is not ready, nothing sent\n");
            return;
        }
        FrameHeader header = {FRAME_VERSION, FRAME_KIND_SEALED_OFFER, frame_sender_id(),
                              sequence,      seal_wall_clock_ms(),    0};
        size = build_sealed_offer(frame, FRAME_MAX_DATAGRAM, &header, key, offer);
    } else {
        FrameHeader header = {FRAME_VERSION, FRAME_KIND_OFFER,  frame_sender_id(),
                              sequence,      os_unix_time_ms(), 0};
        size = build_plain_offer(frame, FRAME_MAX_DATAGRAM, &header, passphrase, offer);
    }
    if (size == 0) {
        debug_log("l_send_offer: no offer built\n");
        return;
    }
    if (send_to_targets("l_send_offer", frame, size)) {
        start_repeats(frame, size, offer_copies(NUM_FrameRepeats));
    }
}

} // namespace

int update_clip_board_offer(const char *text, uint32_t sequence, const Offer *offer) {
    debug_log("update_clip_board: called\n");
    if (sock == INVALID_SOCKET && open_winsock(notify_window) != 0) {
        return -1;
    }
    if (NUM_Sealed != 0 && seal_key_for(passphrase) == nullptr) {
        stop_repeats();
        debug_log("update_clip_board: sealed mode, the key is not ready, nothing sent\n");
        return 0;
    }
    if (NUM_Sealed != 0 || text == nullptr) {
        // The offer is the copy's only datagram: it ends the older repeats
        // and counts the copy.
        stop_repeats();
        StatusTime now = status_time_now();
        status_text_sent(&now);
    } else {
        send_classic(text, pairing_tag_of(sequence));
    }
    send_offer(sequence, offer);
    return 0;
}

void transport_repeat_due() {
    uint32_t size = 0;
    const unsigned char *frame = repeats_due(GetTickCount(), &size);
    if (frame != nullptr && sock != INVALID_SOCKET) {
        send_to_targets("l_send_frame repeat", frame, size);
    }
}

int update_clip_board(const char *text) {
    debug_log("update_clip_board: called\n");
    if (sock == INVALID_SOCKET && open_winsock(notify_window) != 0) {
        return -1;
    }
    l_send_winsock(text);
    return 0;
}

// The classic datagram goes first: a classic receiver whose buffer is too
// small for the frame loses the frame, never the classic datagram.
int update_clip_board_frames(const char *text, const char *utf8, uint32_t utf8_length) {
    if (NUM_Sealed != 0) {
        debug_log("update_clip_board: called\n");
        if (utf8 == nullptr) {
            debug_log("update_clip_board: sealed mode, no UTF-8 text, nothing sent\n");
            return 0;
        }
        send_sealed(utf8, utf8_length);
        return 0;
    }
    if (NUM_SendFrames == 0 || utf8 == nullptr) {
        return update_clip_board(text);
    }
    debug_log("update_clip_board: called\n");
    if (sock == INVALID_SOCKET && open_winsock(notify_window) != 0) {
        return -1;
    }
    uint32_t sequence = frame_next_sequence();
    send_classic(text, pairing_tag_of(sequence));
    send_frame(sequence, utf8, utf8_length);
    return 0;
}

// Broadcasts `text` as one datagram, cut to the capacity, to every target,
// without a pairing tag.
void l_send_winsock(const char *text) {
    send_classic(text, 0);
}

void transport_set_datagram_callback(DatagramCallback callback) {
    datagram_callback = callback;
}

void transport_probe(TransportProbe *out) {
    out->open = sock != INVALID_SOCKET;
    out->socket = (uintptr_t)sock;
    out->buffer_size = buffer_size;
    out->has_recv_buffer = recv_buffer != nullptr;
    out->has_send_buffer = send_buffer != nullptr;
    out->notify_window = notify_window;
    out->has_callback = recv_callback != nullptr;
    out->local_address_count = reach_start_address_count();
}
