// Test host of the content sockets: serves one text on a hidden window, as
// the product does, and pulls it itself over loopback, while it posts the
// window what Winsock can leave in its queue: messages for a closed socket
// whose handle the next socket took.
//
//   link_host.exe PORT none
//       A plain blocking client pulls the text.
//   link_host.exe PORT served-leftover-close
//       The same, and once the connection is accepted and before its request
//       is sent, the window gets an FD_CLOSE for the accepted socket.
//   link_host.exe PORT pull-leftover-close
//       The program's own pull fetches the text; its worker's socket takes
//       the handle of a socket just closed, and an FD_CLOSE naming that
//       handle waits in the queue before the answer's first byte.
//   link_host.exe PORT replaced-mid-answer
//       A slow client (a small receive buffer, read a little at a time)
//       pulls a 4 MB text (laid out once and lent to a sender thread: at
//       most SERVE_SHARED_MAX); while that thread sends it, a newer copy
//       of the same size and other bytes is served in its place and memory
//       is taken and written all over. Then a second client pulls the newer
//       copy. Prints "old whole BYTES" or "old cut BYTES/TOTAL" (the
//       connection ended short, every byte till then the old copy's), then
//       "new whole BYTES"; anything else ("ended ...": a mix, a malformed
//       stream) exits 1.
//
// Prints one line, "whole BYTES" when the answer came complete and its hash
// matched, else "ended ..." with what came and why; exit 0 only when whole.
// Run inside a PC of the virtual LAN (it listens on a TCP port).
#include <windows.h>
#include <winsock.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/settings.h"
#include "content/bundle.h"
#include "content/link_win32.h"
#include "content/pull.h"
#include "content/request.h"
#include "content/senders_win32.h"
#include "content/serve.h"
#include "content/stream.h"
#include "net/seal.h"

namespace {

const uint64_t SENDER = 0x1122334455667788ull;
const uint32_t SEQUENCE = 7;
const char PASS[] = "Tavlon";
uint16_t listen_port_of_host;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CONTENT_SOCKET) {
        link_event(wParam, lParam);
        return 0;
    }
    if (message == WM_CONTENT_PULL) {
        link_pull_event(wParam, lParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void pump(DWORD ms) {
    DWORD start = GetTickCount();
    do {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&msg);
        }
        Sleep(1);
    } while (GetTickCount() - start < ms);
}

// The accepted socket: the one whose peer is the client's own address.
SOCKET accepted_for(SOCKET client) {
    struct sockaddr_in mine;
    int size = (int)sizeof mine;
    if (getsockname(client, (struct sockaddr *)&mine, &size) != 0) {
        return INVALID_SOCKET;
    }
    for (uintptr_t h = 4; h < 65536; h += 4) {
        struct sockaddr_in peer;
        size = (int)sizeof peer;
        if ((SOCKET)h != client && getpeername((SOCKET)h, (struct sockaddr *)&peer, &size) == 0 &&
            peer.sin_port == mine.sin_port) {
            return (SOCKET)h;
        }
    }
    return INVALID_SOCKET;
}

PullResult pull_result = PULL_RUNNING;

void pull_over(PullResult result) {
    pull_result = result;
}

// The program's pull of the copy, with an FD_CLOSE queued for the handle
// its socket is given (on the pull's worker) before any of its bytes came.
int own_pull(HWND window, uint16_t port, int leftover) {
    pull_result = PULL_RUNNING;
    SOCKET before = socket(AF_INET, SOCK_STREAM, 0);
    closesocket(before);
    PullAsk ask;
    memset(&ask, 0, sizeof ask);
    ask.address = htonl(INADDR_LOOPBACK);
    ask.port = port;
    ask.sender_id = SENDER;
    ask.sequence = SEQUENCE;
    ask.kinds = 1u << CONTENT_TEXT;
    ask.limit = 1u << 24;
    link_pull_lock();
    int begun = pull_begin(&ask, passphrase, seal_wall_clock_ms(), GetTickCount());
    link_pull_unlock();
    if (begun != 0) {
        return 2;
    }
    link_pull_start(window, pull_over);
    // The answer cannot come before this thread serves the request.
    int type = 0;
    int size = (int)sizeof type;
    DWORD asked = GetTickCount();
    while (leftover && getsockopt(before, SOL_SOCKET, SO_TYPE, (char *)&type, &size) != 0) {
        if (GetTickCount() - asked > 5000) {
            printf("the handle was not reused\n");
            return 2;
        }
        Sleep(1);
        size = (int)sizeof type;
    }
    if (leftover) {
        PostMessageA(window, WM_CONTENT_SOCKET, (WPARAM)before, WSAMAKESELECTREPLY(FD_CLOSE, 0));
    }
    DWORD start = GetTickCount();
    while (pull_result == PULL_RUNNING && GetTickCount() - start < 10000) {
        pump(1);
    }
    if (pull_result != PULL_DONE) {
        printf("ended %lu/%lu %s\n", (unsigned long)pull_received_bytes(),
               (unsigned long)pull_expected(), pull_reason());
        return 1;
    }
    ContentBundle got;
    memset(&got, 0, sizeof got);
    uint32_t width, height;
    pull_take(&got, &width, &height);
    if (leftover) {
        printf("whole %lu\n", (unsigned long)bundle_total(&got));
    }
    bundle_free(&got);
    return 0;
}

// A blocking connection to `port` whose receive buffer is `buffer` bytes
// (0: the system's), or INVALID_SOCKET.
SOCKET connect_to(uint16_t port, int buffer) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    if (buffer > 0) {
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, (const char *)&buffer, (int)sizeof buffer);
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, (struct sockaddr *)&to, (int)sizeof to) != 0) {
        printf("connect failed %d\n", WSAGetLastError());
        closesocket(client);
        return INVALID_SOCKET;
    }
    return client;
}

// Sends a plain request for copy `sequence`'s text on `client` and makes
// the client non-blocking for the answer. 0, or -1.
int ask_on(SOCKET client, uint32_t sequence, StreamReader *reader) {
    ContentRequest r;
    memset(&r, 0, sizeof r);
    r.mode = REQUEST_MODE_PLAIN;
    r.sender_id = SENDER;
    r.sequence = sequence;
    r.kinds = 1u << CONTENT_TEXT;
    r.time_ms = seal_wall_clock_ms();
    unsigned char request[REQUEST_MAX_SIZE];
    uint32_t request_bytes = build_plain_request(request, &r, passphrase);
    if (stream_reader_start(reader, REQUEST_MODE_PLAIN, nullptr, SENDER, sequence, r.kinds,
                            1u << 24) != 0 ||
        send(client, (const char *)request, (int)request_bytes, 0) != (int)request_bytes) {
        return -1;
    }
    u_long nonblocking = 1;
    ioctlsocket(client, FIONBIO, &nonblocking);
    return 0;
}

// connect_to and ask_on; INVALID_SOCKET when either failed.
SOCKET ask_text(uint16_t port, uint32_t sequence, int buffer, StreamReader *reader) {
    SOCKET client = connect_to(port, buffer);
    if (client != INVALID_SOCKET && ask_on(client, sequence, reader) != 0) {
        closesocket(client);
        return INVALID_SOCKET;
    }
    return client;
}

// Reads the answer on `client` to its end, `step` bytes at a time with the
// window's messages between reads; `during` runs between reads until it
// returns 1.
StreamStatus read_answer(SOCKET client, StreamReader *reader, int step, int (*during)()) {
    static unsigned char in[65536];
    StreamStatus status = STREAM_MORE;
    int done = during == nullptr;
    DWORD start = GetTickCount();
    while (status == STREAM_MORE && GetTickCount() - start < 20000) {
        pump(1);
        if (!done) {
            done = during();
        }
        int n = recv(client, (char *)in, step, 0);
        if (n > 0) {
            status = stream_reader_feed(reader, in, (uint32_t)n);
        } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
            status = stream_reader_closed(reader);
        }
    }
    return status;
}

// "ended RECEIVED/EXPECTED WHY".
void print_ended(const StreamReader *reader, StreamStatus status, const char *why) {
    printf("ended %lu/%lu %s\n", (unsigned long)stream_reader_received(reader),
           (unsigned long)stream_reader_expected(reader),
           why != nullptr          ? why
           : status == STREAM_MORE ? "time-out"
                                   : stream_failure_message(reader->failure));
}

char big_text[4000000];
StreamReader *slow_reader;

// Serves copy `sequence`: 4 MB of letters from `first` on.
void serve_big(char first, uint32_t sequence) {
    for (size_t i = 0; i < sizeof big_text; i++) {
        big_text[i] = (char)(first + i % 26);
    }
    ContentBundle bundle;
    memset(&bundle, 0, sizeof bundle);
    bundle_set(&bundle, CONTENT_TEXT, big_text, (uint32_t)sizeof big_text);
    Offer manifest;
    serve_manifest(&bundle, 1, 0, 0, &manifest);
    serve_set_copy(&bundle, SENDER, sequence, 0, &manifest, GetTickCount());
}

// Once a sender thread sends the slow client's answer and some of it came:
// the newer copy, and the freed memory taken again and written over.
int replace_while_sending() {
    int sending = 0;
    for (int i = 0; i < SERVE_CONNECTIONS; i++) {
        sending += senders_state(i) == SEND_RUNNING;
    }
    if (!sending || stream_reader_received(slow_reader) < 200000) {
        return 0;
    }
    serve_big('A', SEQUENCE + 1);
    for (int i = 0; i < 8; i++) {
        void *block = malloc(sizeof big_text);
        if (block != nullptr) {
            memset(block, 0x5A, sizeof big_text);
            free(block);
        }
    }
    return 1;
}

int replaced_mid_answer() {
    serve_big('a', SEQUENCE);
    StreamReader reader;
    slow_reader = &reader;
    SOCKET client = ask_text(listen_port_of_host, SEQUENCE, 8192, &reader);
    if (client == INVALID_SOCKET) {
        return 2;
    }
    StreamStatus status = read_answer(client, &reader, 16384, replace_while_sending);
    closesocket(client);
    int code = 0;
    if (status == STREAM_DONE) {
        printf("old whole %lu\n", (unsigned long)stream_reader_expected(&reader));
    } else if (status == STREAM_FAILED && reader.failure == STREAM_FAIL_SHORTER) {
        printf("old cut %lu/%lu\n", (unsigned long)stream_reader_received(&reader),
               (unsigned long)stream_reader_expected(&reader));
    } else {
        print_ended(&reader, status, nullptr);
        code = 1;
    }
    stream_reader_free(&reader);
    StreamReader again;
    client = ask_text(listen_port_of_host, SEQUENCE + 1, 0, &again);
    if (client == INVALID_SOCKET) {
        return 2;
    }
    status = read_answer(client, &again, 65536, nullptr);
    closesocket(client);
    if (status == STREAM_DONE &&
        memcmp(again.bundle.part[CONTENT_TEXT].data, big_text, sizeof big_text) == 0) {
        printf("new whole %lu\n", (unsigned long)stream_reader_expected(&again));
    } else {
        print_ended(&again, status, status == STREAM_DONE ? "other bytes" : nullptr);
        code = 1;
    }
    stream_reader_free(&again);
    return code;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: link_host PORT none|served-leftover-close|pull-leftover-close|"
                        "replaced-mid-answer\n");
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    int leftover = strcmp(argv[2], "served-leftover-close") == 0;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) {
        return 2;
    }
    passphrase_store(PASS);
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "link_host";
    RegisterClassA(&wc);
    HWND window = CreateWindowA("link_host", "link_host", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, nullptr);

    // The copy served: a text of several chunks.
    static char text[200000];
    for (size_t i = 0; i < sizeof text; i++) {
        text[i] = (char)('a' + i % 26);
    }
    ContentBundle bundle;
    memset(&bundle, 0, sizeof bundle);
    bundle_set(&bundle, CONTENT_TEXT, text, (uint32_t)sizeof text);
    Offer manifest;
    if (serve_manifest(&bundle, port, 0, 0, &manifest) != 0) {
        return 2;
    }
    serve_set_copy(&bundle, SENDER, SEQUENCE, 0, &manifest, GetTickCount());
    if (link_listen(window, port) != 0) {
        printf("listen failed\n");
        return 2;
    }

    if (strcmp(argv[2], "replaced-mid-answer") == 0) {
        listen_port_of_host = port;
        int code = replaced_mid_answer();
        fflush(stdout);
        link_close_all();
        WSACleanup();
        return code;
    }
    if (strcmp(argv[2], "pull-leftover-close") == 0) {
        // The first pull makes the worker (and its handles); the second's
        // socket is then the first handle the worker takes.
        int code = own_pull(window, port, 0);
        if (code == 0) {
            code = own_pull(window, port, 1);
        }
        fflush(stdout);
        link_close_all();
        WSACleanup();
        return code;
    }
    SOCKET client = connect_to(port, 0);
    if (client == INVALID_SOCKET) {
        return 2;
    }
    LinkProbe probe;
    DWORD start = GetTickCount();
    do {
        pump(5);
        link_probe(&probe);
    } while (probe.serving == 0 && GetTickCount() - start < 5000);
    SOCKET served = accepted_for(client);
    if (probe.serving == 0 || served == INVALID_SOCKET) {
        printf("not accepted\n");
        return 2;
    }
    if (leftover) {
        PostMessageA(window, WM_CONTENT_SOCKET, (WPARAM)served, WSAMAKESELECTREPLY(FD_CLOSE, 0));
    }
    pump(100);

    StreamReader reader;
    if (ask_on(client, SEQUENCE, &reader) != 0) {
        return 2;
    }
    StreamStatus status = read_answer(client, &reader, 65536, nullptr);
    if (status == STREAM_DONE) {
        printf("whole %lu\n", (unsigned long)stream_reader_expected(&reader));
    } else {
        print_ended(&reader, status, nullptr);
    }
    fflush(stdout);
    stream_reader_free(&reader);
    closesocket(client);
    link_close_all();
    WSACleanup();
    return status == STREAM_DONE ? 0 : 1;
}
