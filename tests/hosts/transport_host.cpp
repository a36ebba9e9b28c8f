// Test host of the transport engine: a console program that runs the engine
// on a hidden window, as the product does, and is driven line by line from
// stdin. A reader thread posts each line to the window, so the engine only
// ever runs on the GUI thread (also inside a message box's modal loop).
//
//   transport_host.exe [--no-init] [--no-open]   engine host (see commands)
//   transport_host.exe --hold-port PORT          holds PORT with
//       SO_EXCLUSIVEADDRUSE until a line or EOF arrives on stdin
//
// Every answer and every callback is one line on stdout, flushed:
//   "ready", "recv LEN HEX", "<command> RESULT...".
// "stats" gives the callbacks so far, the WM_SOCKET messages handled and the
// last text; with "quiet 1" the callbacks are only counted.
// The debug log is on and goes to log.txt in the current directory; an INI
// beside the program sets values through read_settings.
#include <windows.h>
#include <winsock.h>
#include <psapi.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/settings.h"
#include "diag/debug_log.h"
#include "host_console.h"
#include "net/status.h"
#include "net/transport.h"

namespace {

#ifndef SO_EXCLUSIVEADDRUSE
#define SO_EXCLUSIVEADDRUSE ((int)(~SO_REUSEADDR))
#endif

HWND host_window;
char decoded[TEXT_SIZE];
int quiet;
unsigned long delivered;
unsigned long socket_events;
char last_text[TEXT_SIZE];
int callback_sends;
char callback_send_text[TEXT_SIZE];

// The receive callback: records and prints the text. Optionally sends from
// inside the callback, as the clipboard exchange's notification can.
void record_text(const char *pText) {
    delivered++;
    size_t length = strlen(pText);
    if (length >= sizeof last_text) {
        length = sizeof last_text - 1;
    }
    memcpy(last_text, pText, length);
    last_text[length] = '\0';
    if (!quiet) {
        printf("recv %u ", (unsigned)length);
        print_hex(pText, length);
        printf("\n");
        fflush(stdout);
    }
    if (callback_sends) {
        update_clip_board(callback_send_text);
    }
}

void print_state() {
    TransportProbe probe;
    transport_probe(&probe);
    printf("state open=%d socket=%lu size=%lu recvbuf=%d sendbuf=%d window=%d callback=%d "
           "addresses=%d\n",
           probe.open, (unsigned long)probe.socket, (unsigned long)probe.buffer_size,
           probe.has_recv_buffer, probe.has_send_buffer, probe.notify_window != nullptr,
           probe.has_callback, probe.local_address_count);
}

void print_memory() {
    typedef BOOL(WINAPI * MemoryInfo)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
    // Looked up at run time so the host needs no psapi import library.
    MemoryInfo info = (MemoryInfo)(void *)GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                         "K32GetProcessMemoryInfo");
    PROCESS_MEMORY_COUNTERS_EX counters;
    memset(&counters, 0, sizeof counters);
    counters.cb = sizeof counters;
    if (info == nullptr ||
        !info(GetCurrentProcess(), (PPROCESS_MEMORY_COUNTERS)&counters, sizeof counters)) {
        printf("mem unavailable\n");
        return;
    }
    // The heap's committed bytes, the figure a leak of buffers would move.
    size_t heap_bytes = 0;
    HANDLE heap = GetProcessHeap();
    PROCESS_HEAP_ENTRY entry;
    entry.lpData = nullptr;
    if (HeapLock(heap)) {
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                heap_bytes += entry.cbData;
            }
        }
        HeapUnlock(heap);
    }
    printf("mem private=%lu working=%lu heap=%lu\n", (unsigned long)counters.PrivateUsage,
           (unsigned long)counters.WorkingSetSize, (unsigned long)heap_bytes);
}

void print_cpu() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    unsigned long long k = ((unsigned long long)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
    unsigned long long u = ((unsigned long long)user.dwHighDateTime << 32) | user.dwLowDateTime;
    printf("cpu user=%llu kernel=%llu\n", u, k);
}

// Runs one command line on the GUI thread and answers it.
void run_command(char *line) {
    HostCommand command;
    if (run_shared_command(line, &command)) {
        return;
    }
    char *word = command.word;
    char *arg1 = command.arg1;
    char *arg2 = command.arg2;
    if (strcmp(word, "init") == 0) {
        printf("init %d\n", init_winsock(record_text));
    } else if (strcmp(word, "open") == 0) {
        printf("open %d\n", open_winsock(host_window));
    } else if (strcmp(word, "open-null") == 0) {
        printf("open %d\n", open_winsock(nullptr));
    } else if (strcmp(word, "close") == 0) {
        l_close_winsock();
        printf("close\n");
    } else if (strcmp(word, "send") == 0 || strcmp(word, "lsend") == 0) {
        if (decode_hex(arg1 != nullptr ? arg1 : "", decoded, sizeof decoded) != 0) {
            printf("%s bad-hex\n", word);
        } else if (word[0] == 's') {
            printf("send %d\n", update_clip_board(decoded));
        } else {
            l_send_winsock(decoded);
            printf("lsend\n");
        }
    } else if (strcmp(word, "lrecv") == 0) {
        l_recv_winsock();
        printf("lrecv\n");
    } else if (strcmp(word, "passphrase") == 0) {
        if (decode_hex(arg1 != nullptr ? arg1 : "", decoded, sizeof decoded) != 0) {
            printf("passphrase bad-hex\n");
        } else {
            passphrase_store(decoded);
            printf("passphrase\n");
        }
    } else if (strcmp(word, "post-socket-event") == 0 && arg2 != nullptr) {
        WPARAM w;
        if (strcmp(arg1, "cur") == 0) {
            TransportProbe probe;
            transport_probe(&probe);
            w = (WPARAM)probe.socket;
        } else {
            w = (WPARAM)strtoul(arg1, nullptr, 0);
        }
        PostMessageA(host_window, WM_SOCKET, w, (LPARAM)strtoul(arg2, nullptr, 0));
        printf("posted %lu\n", (unsigned long)w);
    } else if (strcmp(word, "callback-send") == 0) {
        if (arg1 == nullptr || strcmp(arg1, "off") == 0) {
            callback_sends = 0;
        } else if (decode_hex(arg1, decoded, sizeof decoded) == 0) {
            memcpy(callback_send_text, decoded, sizeof callback_send_text);
            callback_sends = 1;
        }
        printf("callback-send %d\n", callback_sends);
    } else if (strcmp(word, "quiet") == 0) {
        quiet = arg1 != nullptr && atoi(arg1) != 0;
        printf("quiet %d\n", quiet);
    } else if (strcmp(word, "log") == 0) {
        debug_log_enable(arg1 != nullptr && atoi(arg1) != 0);
        printf("log\n");
    } else if (strcmp(word, "stats") == 0) {
        printf("stats %lu %lu %u ", delivered, socket_events, (unsigned)strlen(last_text));
        print_hex(last_text, strlen(last_text));
        printf("\n");
    } else if (strcmp(word, "state") == 0) {
        print_state();
    } else if (strcmp(word, "failures") == 0) {
        printf("failures %d\n", status_failure_count());
    } else if (strcmp(word, "mem") == 0) {
        print_memory();
    } else if (strcmp(word, "cpu") == 0) {
        print_cpu();
    } else if (strcmp(word, "quit") == 0) {
        printf("bye\n");
        PostQuitMessage(0);
    } else {
        printf("unknown %s\n", word);
    }
    fflush(stdout);
}

LRESULT CALLBACK host_wnd_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SOCKET:
        socket_events++;
        async_event_winsock(window, message, wParam, lParam);
        return 0;
    case WM_HOST_COMMAND:
        run_command((char *)lParam);
        free((void *)lParam);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// Holds `port` on every interface the way a program that wants it alone
// does, so the engine's bind must fail until the holder lets go.
int hold_port(int port) {
    WSADATA data;
    WSAStartup(0x0101, &data);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    int opt = setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&one, sizeof one);
    int opt_err = opt != 0 ? WSAGetLastError() : 0;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int r = bind(s, (struct sockaddr *)&address, sizeof address);
    printf("held %d %d opt=%d %d\n", r, r != 0 ? WSAGetLastError() : 0, opt, opt_err);
    fflush(stdout);
    static char line[64];
    fgets(line, sizeof line, stdin);
    closesocket(s);
    printf("released\n");
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int do_init = 1;
    int do_open = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-init") == 0) {
            do_init = 0;
        } else if (strcmp(argv[i], "--no-open") == 0) {
            do_open = 0;
        } else if (strcmp(argv[i], "--hold-port") == 0 && i + 1 < argc) {
            return hold_port(atoi(argv[i + 1]));
        }
    }
    read_settings();
    debug_log_enable(1);
    debug_log_reset();

    register_host_class("TavlonTransportHost", host_wnd_proc, nullptr);
    host_window = CreateWindowA("TavlonTransportHost", "transport host", WS_OVERLAPPEDWINDOW, 0, 0,
                                100, 100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (host_window == nullptr) {
        printf("no-window\n");
        return 1;
    }
    if (do_init) {
        printf("init %d\n", init_winsock(record_text));
    }
    if (do_open) {
        printf("open %d\n", open_winsock(host_window));
    }
    printf("ready\n");
    fflush(stdout);

    return run_host(host_window) != 0 ? 1 : 0;
}
