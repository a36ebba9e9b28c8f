// Test host of the clipboard exchange: a console program that runs the
// exchange, the real transport and the tray icon on a window exactly as
// Tavlon.exe wires them (its messages go through main_wnd_proc), and is
// driven line by line from stdin. A reader thread posts each line to the
// window, so everything runs on the GUI thread.
//
// Answers are one line each on stdout, flushed:
//   "ready"                       after start-up
//   "state H N ICON LEN HEX"      send_holdoff, notify_hold, current_icon,
//                                 clip_text's length and bytes
//   "clipboard LEN HEX" / "clipboard none"   CF_TEXT as this program reads it
//   "<command> RESULT"            for the rest
// Commands: arm NAME NTH ERR COUNT | reset-faults | calls NAME | state |
// counters H N | icon ID | timer 0|1 | recv HEX | close | set KEY VALUE | resize |
// clipboard | ping | quit. Faults are planned by the OS call's name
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
#include "diag/debug_log.h"
#include "host_console.h"
#include "net/transport.h"

namespace {

HWND host_window;
char decoded[TEXT_SIZE];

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
    if (host_window == nullptr) {
        printf("no-window\n");
        return 1;
    }
    tray_add();
    ticker_start(host_window, tick_proc);
    printf("init %d\n", init_winsock(ClipBoardRecvCallBackFunc));
    transport_set_datagram_callback(exchange_received);
    printf("open %d\n", open_winsock(host_window));
    join_viewer_chain(host_window);
    printf("ready\n");
    fflush(stdout);

    if (run_host(host_window) != 0) {
        return 1;
    }
    ticker_stop();
    tray_remove();
    return 0;
}
