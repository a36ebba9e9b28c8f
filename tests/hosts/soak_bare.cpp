// soak_bare: the bare program of the soak benchmark (bench/busy_soak.py).
// It makes the clipboard calls Tavlon.exe makes for each copy and nothing
// else, so that the memory Wine's clipboard grows by can be told from ours:
//
// - as a clipboard viewer, on every change it opens the clipboard and reads
//   CF_TEXT, CF_UNICODETEXT and CF_LOCALE (each locked and unlocked) and
//   asks for the three secret marks (the history mark's data read too),
//   then closes it and forwards the notice;
// - on every plain frame (docs/protocol.md) that reaches UDP port PORT it
//   writes the frame's UTF-8 text as CF_UNICODETEXT.
//
//   soak_bare.exe PORT      runs until it is ended; prints "ready" first
//
// Run inside a PC of the virtual LAN only (it binds a UDP port there).
#include <winsock.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "clip/secret.h"

namespace {

enum { WM_SOCKET_BARE = WM_USER + 2, DATAGRAM_MAX = 65536, FRAME_TEXT_AT = 72 };

HWND next_viewer;
SOCKET sock = INVALID_SOCKET;
unsigned char datagram[DATAGRAM_MAX];
UINT marks[SECRET_MARK_COUNT];

void read_format(UINT format) {
    HANDLE data = GetClipboardData(format);
    void *bytes = data != nullptr ? GlobalLock(data) : nullptr;
    if (bytes != nullptr) {
        GlobalUnlock(data);
    }
}

void read_change(HWND window) {
    if (!OpenClipboard(window)) {
        return;
    }
    read_format(CF_TEXT);
    read_format(CF_UNICODETEXT);
    read_format(CF_LOCALE);
    for (int m = SECRET_EXCLUDE_FROM_MONITOR; m <= SECRET_NO_HISTORY; m++) {
        if (IsClipboardFormatAvailable(marks[m]) && m == SECRET_NO_HISTORY) {
            read_format(marks[m]);
        }
    }
    CloseClipboard();
}

void write_text(HWND window, const char *utf8, int length) {
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8, length, nullptr, 0);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, ((size_t)units + 1) * sizeof(wchar_t));
    wchar_t *wide = block != nullptr ? (wchar_t *)GlobalLock(block) : nullptr;
    if (wide == nullptr) {
        if (block != nullptr) {
            GlobalFree(block);
        }
        return;
    }
    MultiByteToWideChar(CP_UTF8, 0, utf8, length, wide, units);
    wide[units] = L'\0';
    GlobalUnlock(block);
    if (!OpenClipboard(window)) {
        GlobalFree(block);
        return;
    }
    EmptyClipboard();
    if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
        GlobalFree(block);
    }
    CloseClipboard();
}

void receive(HWND window) {
    int n = recvfrom(sock, (char *)datagram, sizeof datagram, 0, nullptr, nullptr);
    if (n < FRAME_TEXT_AT || datagram[0] != 0 || memcmp(datagram + 1, "TvF", 3) != 0 ||
        memcmp(datagram + 36, "FRAM", 4) != 0 || datagram[5] != 1) {
        return;
    }
    write_text(window, (const char *)datagram + FRAME_TEXT_AT, n - FRAME_TEXT_AT);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DRAWCLIPBOARD:
        read_change(window);
        if (next_viewer != nullptr) {
            SendMessageA(next_viewer, message, wParam, lParam);
        }
        return 0;
    case WM_CHANGECBCHAIN:
        if ((HWND)wParam == next_viewer) {
            next_viewer = (HWND)lParam;
        } else if (next_viewer != nullptr) {
            SendMessageA(next_viewer, message, wParam, lParam);
        }
        return 0;
    case WM_SOCKET_BARE:
        if (WSAGETSELECTEVENT(lParam) == FD_READ) {
            receive(window);
        }
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: soak_bare.exe PORT\n");
        return 2;
    }
    for (int m = SECRET_NONE + 1; m < SECRET_MARK_COUNT; m++) {
        marks[m] = RegisterClipboardFormatA(secret_mark_name((SecretMark)m));
    }
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "SoakBare";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, "SoakBare", "soak bare", WS_POPUP, 0, 0, 10, 10,
                                  nullptr, nullptr, wc.hInstance, nullptr);
    WSADATA data;
    if (window == nullptr || WSAStartup(0x0101, &data) != 0) {
        fprintf(stderr, "soak_bare: no window or no Winsock\n");
        return 1;
    }
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)atoi(argv[1]));
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, (const char *)&one, sizeof one);
    if (sock == INVALID_SOCKET || bind(sock, (struct sockaddr *)&address, sizeof address) != 0 ||
        WSAAsyncSelect(sock, window, WM_SOCKET_BARE, FD_READ) != 0) {
        fprintf(stderr, "soak_bare: no socket on port %s\n", argv[1]);
        return 1;
    }
    next_viewer = SetClipboardViewer(window);
    printf("ready\n");
    fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageA(&msg);
    }
    return 0;
}
