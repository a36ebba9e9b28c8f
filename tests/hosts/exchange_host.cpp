// Test host of the clipboard exchange: a console program that runs the
// exchange, the real transport (offers and pulls included) and the tray
// icon on a window exactly as Tavlon.exe wires them (its messages go
// through main_wnd_proc), and is driven line by line from stdin. A reader thread posts each line to
// the window, so everything runs on the GUI thread.
//
// Answers are one line each on stdout, flushed:
//   "ready"                       after start-up
//   "state H N ICON LEN HEX"      send_holdoff, notify_hold, current_icon,
//                                 clip_text's length and bytes
//   "clipboard LEN HEX" / "clipboard none"   CF_TEXT as this program reads it
//   "<command> RESULT"            for the rest
// Commands: arm NAME NTH ERR COUNT | reset-faults | calls NAME | state |
// counters H N | icon ID | timer 0|1 | recv HEX | close | set KEY VALUE | resize |
// clipboard | ping | quit, and for the resource balance (diag/balance.h):
//   balance                  "balance global=G heap=H ..." as held now
//                            (and "exit balance ..." after quit, once the
//                            window is destroyed and the tick stopped)
//   texts                    "texts SENT RECEIVED", the status counts
//   log 0|1                  the debug log off or on
//   copies N PREFIX BUSY SENDTO   N copies made on this PC, one after the
//                            other: each is put on the clipboard as
//                            CF_UNICODETEXT "PREFIX-00001" ... by a window
//                            of this host and waited for until the exchange
//                            has sent it (3 s at most); every BUSY-th finds
//                            the clipboard busy once (its read is retried on
//                            a tick), every SENDTO-th copy's first sendto
//                            fails (the transport reopens); 0 for never.
//                            Answers "copies SENT".
//   pictures N W H           N pictures copied on this PC, one after the
//                            other: each a CF_DIB of W x H pixels (every one
//                            different) put by a window of this host and
//                            waited for until the exchange has offered it
//                            (its PNG made on the worker; 5 s at most).
//                            Answers "pictures SENT".
//   status-window N          opens the status window and closes it again, N
//                            times (each close is the user's WM_CLOSE);
//                            answers "status-window OPENED". Faults are planned by the OS call's
//                            name
// (OpenClipboard, GetClipboardData, GlobalLock, GlobalAlloc, EmptyClipboard,
// SetClipboardData, plus the counted GlobalFree and CloseClipboard).
// The debug log is on and goes to log.txt in the current directory; an INI
// beside the program sets values through read_settings.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shell/handles.h"
#include "app/main_window.h"
#include "shell/ticker.h"
#include "shell/tray.h"
#include "clip/exchange.h"
#include "config/settings.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "host_console.h"
#include "net/status.h"
#include "net/transport.h"
#include "ui/status_window.h"

namespace {

HWND host_window;
HWND copier; // the window that owns this host's own copies
char decoded[TEXT_SIZE];
int sends_seen;

enum { ERROR_ACCESS_DENIED_CODE = 5, WSAENETDOWN_CODE = 10050, COPY_WAIT_MS = 3000 };

void count_sends(const char *call) {
    if (strcmp(call, "update_clip_board") == 0) {
        sends_seen++;
    }
}

// Puts `text` on the clipboard as another program's copy would.
int put_copy(const char *text) {
    if (!OpenClipboard(copier)) {
        return -1;
    }
    EmptyClipboard();
    size_t n = strlen(text);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (n + 1) * sizeof(wchar_t));
    wchar_t *wide = block != nullptr ? (wchar_t *)GlobalLock(block) : nullptr;
    if (wide != nullptr) {
        for (size_t i = 0; i <= n; i++) {
            wide[i] = (wchar_t)(unsigned char)text[i];
        }
        GlobalUnlock(block);
        if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
            GlobalFree(block);
        }
    }
    CloseClipboard();
    return wide != nullptr ? 0 : -1;
}

// Dispatches messages until `done` says so or `ms` have passed; 1 when done.
int pump_until(int (*done)(), DWORD ms) {
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > ms) {
            return 0;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return 1;
}

int sends_target;
int copy_sent() {
    return sends_seen >= sends_target;
}

int make_copies(int count, const char *prefix, int busy_every, int sendto_every) {
    exchange_set_observer(count_sends);
    int sent = 0;
    for (int i = 1; i <= count; i++) {
        char text[96];
        snprintf(text, sizeof text, "%s-%05d", prefix, i);
        if (busy_every > 0 && i % busy_every == 0) {
            fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED_CODE, 1);
        }
        if (sendto_every > 0 && i % sendto_every == 0) {
            fault_arm("sendto", 1, WSAENETDOWN_CODE, 1);
        }
        sends_target = sends_seen + 1;
        if (put_copy(text) == 0 && pump_until(copy_sent, COPY_WAIT_MS)) {
            sent++;
        }
    }
    fault_reset();
    exchange_set_observer(nullptr);
    return sent;
}

enum { PICTURE_WAIT_MS = 5000 };

// Puts a CF_DIB of `width` x `height` 32-bit pixels, made from `seed`, on
// the clipboard as another program's copy would.
int put_picture(uint32_t width, uint32_t height, uint32_t seed) {
    size_t size = 40 + (size_t)width * height * 4;
    if (!OpenClipboard(copier)) {
        return -1;
    }
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    unsigned char *dib = block != nullptr ? (unsigned char *)GlobalLock(block) : nullptr;
    if (dib != nullptr) {
        BITMAPINFOHEADER header;
        memset(&header, 0, sizeof header);
        header.biSize = sizeof header;
        header.biWidth = (LONG)width;
        header.biHeight = (LONG)height;
        header.biPlanes = 1;
        header.biBitCount = 32;
        memcpy(dib, &header, sizeof header);
        uint32_t state = seed * 2654435761u + 1;
        for (size_t i = 40; i < size; i++) {
            state = state * 1103515245u + 12345u;
            dib[i] = (unsigned char)(state >> 16);
        }
        GlobalUnlock(block);
        if (SetClipboardData(CF_DIB, block) == nullptr) {
            GlobalFree(block);
            dib = nullptr;
        }
    }
    CloseClipboard();
    return dib != nullptr ? 0 : -1;
}

int make_pictures(int count, uint32_t width, uint32_t height) {
    exchange_set_observer(count_sends);
    int sent = 0;
    for (int i = 1; i <= count; i++) {
        sends_target = sends_seen + 1;
        if (put_picture(width, height, GetTickCount() + (uint32_t)i) == 0 &&
            pump_until(copy_sent, PICTURE_WAIT_MS)) {
            sent++;
        }
    }
    exchange_set_observer(nullptr);
    return sent;
}

void print_state() {
    size_t length = clip_text != nullptr ? strlen(clip_text) : 0;
    printf("state %lu %lu %d %u ", (unsigned long)send_holdoff, (unsigned long)notify_hold,
           current_icon, (unsigned)length);
    print_hex(clip_text != nullptr ? clip_text : "", length);
    printf("\n");
}

// Reads CF_TEXT directly, past the exchange's wrappers and fault plans.
void print_clipboard() {
    if (!OpenClipboard(host_window)) {
        printf("clipboard unopenable\n");
        return;
    }
    HANDLE data = GetClipboardData(CF_TEXT);
    const char *text = data != nullptr ? (const char *)GlobalLock(data) : nullptr;
    if (text == nullptr) {
        printf("clipboard none\n");
    } else {
        size_t length = strnlen(text, GlobalSize(data));
        printf("clipboard %u ", (unsigned)length);
        print_hex(text, length);
        printf("\n");
        GlobalUnlock(data);
    }
    CloseClipboard();
}

void run_command(char *line) {
    HostCommand command;
    if (run_shared_command(line, &command)) {
        return;
    }
    char *word = command.word;
    char *arg1 = command.arg1;
    char *arg2 = command.arg2;
    if (strcmp(word, "state") == 0) {
        print_state();
    } else if (strcmp(word, "counters") == 0 && arg2 != nullptr) {
        send_holdoff = (uint32_t)strtoul(arg1, nullptr, 0);
        notify_hold = (uint32_t)strtoul(arg2, nullptr, 0);
        printf("counters\n");
    } else if (strcmp(word, "icon") == 0 && arg1 != nullptr) {
        tray_set_icon(atoi(arg1));
        printf("icon %d\n", current_icon);
    } else if (strcmp(word, "timer") == 0 && arg1 != nullptr) {
        // Stopping the tick freezes both counters for a test to read them:
        // after ticker_stop no event wakes it until it is started again.
        if (atoi(arg1) != 0) {
            ticker_stop();
            ticker_start(host_window, tick_proc);
        } else {
            ticker_stop();
        }
        printf("timer %d\n", atoi(arg1));
    } else if (strcmp(word, "recv") == 0) {
        if (decode_hex(arg1 != nullptr ? arg1 : "", decoded, sizeof decoded) != 0) {
            printf("recv bad-hex\n");
        } else {
            ClipBoardRecvCallBackFunc(decoded);
            printf("recv\n");
        }
    } else if (strcmp(word, "close") == 0) {
        l_close_winsock();
        printf("close\n");
    } else if (strcmp(word, "resize") == 0) {
        resize_clip_text();
        printf("resize %ld\n", (long)NUM_ClpTextLen);
    } else if (strcmp(word, "clipboard") == 0) {
        print_clipboard();
    } else if (strcmp(word, "locale") == 0) {
        printf("locale acp=%u layout=%lx user=%lx thread=%lx\n", GetACP(),
               (unsigned long)(uintptr_t)GetKeyboardLayout(0), (unsigned long)GetUserDefaultLCID(),
               (unsigned long)GetThreadLocale());
    } else if (strcmp(word, "balance") == 0) {
        char line[256];
        balance_format(line, sizeof line);
        printf("balance %s\n", line);
    } else if (strcmp(word, "texts") == 0) {
        printf("texts %lu %lu\n", (unsigned long)status_texts_sent(),
               (unsigned long)status_texts_received());
    } else if (strcmp(word, "log") == 0 && arg1 != nullptr) {
        debug_log_enable(atoi(arg1));
        printf("log %d\n", atoi(arg1));
    } else if (strcmp(word, "copies") == 0 && command.arg4 != nullptr) {
        printf("copies %d\n",
               make_copies(atoi(arg1), arg2, atoi(command.arg3), atoi(command.arg4)));
    } else if (strcmp(word, "pictures") == 0 && command.arg3 != nullptr) {
        printf("pictures %d\n", make_pictures(atoi(arg1), (uint32_t)strtoul(arg2, nullptr, 10),
                                              (uint32_t)strtoul(command.arg3, nullptr, 10)));
    } else if (strcmp(word, "status-window") == 0 && arg1 != nullptr) {
        int rounds = atoi(arg1);
        int opened = 0;
        for (int i = 0; i < rounds; i++) {
            if (status_window_open() == 0) {
                opened++;
            }
            SendMessageA(status_window(), WM_CLOSE, 0, 0);
        }
        printf("status-window %d\n", opened);
    } else if (strcmp(word, "quit") == 0) {
        printf("bye\n");
        DestroyWindow(host_window);
    } else {
        printf("unknown %s\n", word);
    }
    fflush(stdout);
}

// The host's own command message; everything else is the program's routing.
LRESULT CALLBACK host_wnd_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_HOST_COMMAND) {
        run_command((char *)lParam);
        free((void *)lParam);
        return 0;
    }
    return main_wnd_proc(window, message, wParam, lParam);
}

} // namespace

int main() {
    app_instance = GetModuleHandleA(nullptr);
    read_settings();
    debug_log_enable(1);
    debug_log_reset();
    if (alloc_clip_text() != 0) {
        printf("no-clip-text\n");
        return 1;
    }

    register_host_class("TavlonExchangeHost", host_wnd_proc, (HBRUSH)GetStockObject(WHITE_BRUSH));
    // WS_POPUP and hidden, like the program's pane with NUM_WinShow 0; it
    // joins the viewer chain once the transport is open, as the program does.
    main_window = CreateWindowExA(WS_EX_TOOLWINDOW, "TavlonExchangeHost", "exchange host",
                                  WS_POPUP | WS_BORDER, 0, 0, 200, 50, nullptr, nullptr,
                                  app_instance, nullptr);
    host_window = main_window;
    copier = CreateWindowExA(0, "STATIC", "copier", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             app_instance, nullptr);
    if (host_window == nullptr || copier == nullptr) {
        printf("no-window\n");
        return 1;
    }
    tray_add();
    ticker_start(host_window, tick_proc);
    printf("init %d\n", init_winsock(ClipBoardRecvCallBackFunc));
    transport_set_datagram_callback(exchange_received);
    printf("open %d\n", open_winsock(host_window));
    exchange_offers_open(host_window);
    join_viewer_chain(host_window);
    printf("ready\n");
    fflush(stdout);

    if (run_host(host_window) != 0) {
        return 1;
    }
    ticker_stop();
    tray_remove();
    // What the program still holds once its window is gone.
    char line[256];
    balance_format(line, sizeof line);
    printf("exit balance %s\n", line);
    fflush(stdout);
    return 0;
}
