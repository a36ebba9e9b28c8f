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
#include "content/serve.h"
#include "content/stream.h"
#include "net/seal.h"

namespace {

const uint64_t SENDER = 0x1122334455667788ull;
const uint32_t SEQUENCE = 7;
const char PASS[] = "Tavlon";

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

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: link_host PORT none|served-leftover-close|pull-leftover-close\n");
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
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, (struct sockaddr *)&to, (int)sizeof to) != 0) {
        printf("connect failed %d\n", WSAGetLastError());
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

    ContentRequest r;
    memset(&r, 0, sizeof r);
    r.mode = REQUEST_MODE_PLAIN;
    r.sender_id = SENDER;
    r.sequence = SEQUENCE;
    r.kinds = 1u << CONTENT_TEXT;
    r.time_ms = seal_wall_clock_ms();
    unsigned char request[REQUEST_MAX_SIZE];
    uint32_t request_bytes = build_plain_request(request, &r, passphrase);
    StreamReader reader;
    if (stream_reader_start(&reader, REQUEST_MODE_PLAIN, nullptr, SENDER, SEQUENCE, r.kinds,
                            1u << 24) != 0 ||
        send(client, (const char *)request, (int)request_bytes, 0) != (int)request_bytes) {
        return 2;
    }
    u_long nonblocking = 1;
    ioctlsocket(client, FIONBIO, &nonblocking);
    static unsigned char in[65536];
    StreamStatus status = STREAM_MORE;
    start = GetTickCount();
    while (status == STREAM_MORE && GetTickCount() - start < 10000) {
        pump(1);
        int n = recv(client, (char *)in, (int)sizeof in, 0);
        if (n > 0) {
            status = stream_reader_feed(&reader, in, (uint32_t)n);
        } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
            status = stream_reader_closed(&reader);
        }
    }
    if (status == STREAM_DONE) {
        printf("whole %lu\n", (unsigned long)stream_reader_expected(&reader));
    } else {
        printf("ended %lu/%lu %s\n", (unsigned long)stream_reader_received(&reader),
               (unsigned long)stream_reader_expected(&reader),
               status == STREAM_MORE ? "time-out" : stream_failure_message(reader.failure));
    }
    fflush(stdout);
    stream_reader_free(&reader);
    closesocket(client);
    link_close_all();
    WSACleanup();
    return status == STREAM_DONE ? 0 : 1;
}
