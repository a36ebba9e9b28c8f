// bare_winsock: a bare TCP transfer between two Windows programs, the floor
// that a pull under the same Wine is measured against (bench/windows_content.py).
// Blocking Winsock 1.1 calls and nothing else: no window, no hashing, no
// framing; socket buffers of 1 MB, as the program's content sockets take.
//
//   bare_winsock serve PORT BYTES SEND
//       listens on TCP PORT, prints "ready", sends BYTES bytes to the first
//       connection in send() calls of SEND bytes, then closes
//   bare_winsock fetch ADDRESS PORT RECV
//       connects, reads until the peer closes with recv() calls of at most
//       RECV bytes; prints "BYTES SECONDS CALLS" (connect to the last byte)
//
// Run inside a PC of the virtual LAN only.
#include <winsock.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum { SOCKET_BUFFER = 1024 * 1024 };

void deep_buffers(SOCKET s) {
    int size = SOCKET_BUFFER;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *)&size, (int)sizeof size);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&size, (int)sizeof size);
}

int serve(unsigned port, unsigned long bytes, int send_size) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = INADDR_ANY;
    if (listener == INVALID_SOCKET || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 ||
        listen(listener, 1) != 0) {
        fprintf(stderr, "bare_winsock: listen errcode=%d\n", WSAGetLastError());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        fprintf(stderr, "bare_winsock: accept errcode=%d\n", WSAGetLastError());
        return 1;
    }
    deep_buffers(s);
    char *data = (char *)calloc(1, (size_t)send_size);
    while (bytes > 0) {
        int n = bytes < (unsigned long)send_size ? (int)bytes : send_size;
        int sent = send(s, data, n, 0);
        if (sent <= 0) {
            fprintf(stderr, "bare_winsock: send errcode=%d\n", WSAGetLastError());
            return 1;
        }
        bytes -= (unsigned long)sent;
    }
    shutdown(s, 1);
    closesocket(s);
    closesocket(listener);
    free(data);
    return 0;
}

int fetch(const char *address, unsigned port, int recv_size) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        return 1;
    }
    deep_buffers(s);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = inet_addr(address);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        fprintf(stderr, "bare_winsock: connect errcode=%d\n", WSAGetLastError());
        return 1;
    }
    char *buffer = (char *)malloc((size_t)recv_size);
    unsigned long total = 0, calls = 0;
    for (;;) {
        int n = recv(s, buffer, recv_size, 0);
        calls++;
        if (n <= 0) {
            break;
        }
        total += (unsigned long)n;
    }
    QueryPerformanceCounter(&end);
    closesocket(s);
    free(buffer);
    printf("%lu %.6f %lu\n", total, (double)(end.QuadPart - start.QuadPart) / frequency.QuadPart,
           calls);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) {
        return 1;
    }
    int status = 2;
    if (argc == 5 && strcmp(argv[1], "serve") == 0) {
        status = serve((unsigned)atoi(argv[2]), strtoul(argv[3], nullptr, 10), atoi(argv[4]));
    } else if (argc == 5 && strcmp(argv[1], "fetch") == 0) {
        status = fetch(argv[2], (unsigned)atoi(argv[3]), atoi(argv[4]));
    } else {
        fprintf(stderr, "usage: bare_winsock serve PORT BYTES SEND | fetch ADDRESS PORT RECV\n");
    }
    WSACleanup();
    return status;
}
