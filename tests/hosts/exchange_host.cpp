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

#include "app/handles.h"
#include "app/main_window.h"
#include "app/tray.h"
#include "clip/exchange.h"
#include "config/settings.h"
#include "diag/debug_log.h"
#include "diag/fault.h"
#include "net/transport.h"

namespace {

enum {
    LINE_SIZE = 300000, // "recv " + hex of a 65,535-byte text and more
    TEXT_SIZE = LINE_SIZE / 2,
    WM_HOST_COMMAND = WM_APP + 1,
    TICK_TIMER_ID = 0,
    TICK_MS = 100
};

HWND host_window;
char decoded[TEXT_SIZE];

void print_hex(const char *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        printf("%02x", (unsigned char)bytes[i]);
    }
}

// Decodes `hex` into `decoded`, NUL-terminated; -1 on bad hex.
int decode_hex(const char *hex) {
    size_t n = strlen(hex);
    if (n % 2 != 0 || n / 2 >= sizeof decoded) {
        return -1;
    }
    for (size_t i = 0; i < n / 2; i++) {
        unsigned value;
        if (sscanf(hex + 2 * i, "%2x", &value) != 1) {
            return -1;
        }
        decoded[i] = (char)value;
    }
    decoded[n / 2] = '\0';
    return 0;
}

SettingEntry *find_setting(const char *key) {
    for (SettingEntry *row = settings_table; row->key != nullptr; row++) {
        if (strcmp(row->key, key) == 0) {
            return row;
        }
    }
    return nullptr;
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
    char *end = line + strlen(line);
    while (end > line && (end[-1] == '\n' || end[-1] == '\r')) {
        *--end = '\0';
    }
    char *word = strtok(line, " ");
    char *arg1 = strtok(nullptr, " ");
    char *arg2 = strtok(nullptr, " ");
    char *arg3 = strtok(nullptr, " ");
    char *arg4 = strtok(nullptr, " ");
    if (word == nullptr) {
        return;
    }
    if (strcmp(word, "arm") == 0 && arg4 != nullptr) {
        printf("arm %d\n", fault_arm(arg1, atoi(arg2), atoi(arg3), atoi(arg4)));
    } else if (strcmp(word, "reset-faults") == 0) {
        fault_reset();
        printf("reset-faults\n");
    } else if (strcmp(word, "calls") == 0 && arg1 != nullptr) {
        printf("calls %d\n", fault_calls(arg1));
    } else if (strcmp(word, "state") == 0) {
        print_state();
    } else if (strcmp(word, "counters") == 0 && arg2 != nullptr) {
        send_holdoff = (uint32_t)strtoul(arg1, nullptr, 0);
        notify_hold = (uint32_t)strtoul(arg2, nullptr, 0);
        printf("counters\n");
    } else if (strcmp(word, "icon") == 0 && arg1 != nullptr) {
        tray_set_icon(atoi(arg1));
        printf("icon %d\n", current_icon);
    } else if (strcmp(word, "timer") == 0 && arg1 != nullptr) {
        // Stopping the tick freezes both counters for a test to read them.
        // A window's timer is known by its identifier, not by what
        // SetTimer returned (for identifier 0 that is not 0).
        if (atoi(arg1) != 0) {
            SetTimer(host_window, TICK_TIMER_ID, TICK_MS, tick_proc);
        } else {
            KillTimer(host_window, TICK_TIMER_ID);
        }
        printf("timer %d\n", atoi(arg1));
    } else if (strcmp(word, "recv") == 0) {
        if (decode_hex(arg1 != nullptr ? arg1 : "") != 0) {
            printf("recv bad-hex\n");
        } else {
            ClipBoardRecvCallBackFunc(decoded);
            printf("recv\n");
        }
    } else if (strcmp(word, "close") == 0) {
        l_close_winsock();
        printf("close\n");
    } else if (strcmp(word, "set") == 0 && arg2 != nullptr) {
        SettingEntry *row = find_setting(arg1);
        if (row == nullptr || row->is_string) {
            printf("set unknown\n");
        } else {
            setting_store((SettingRow)(row - settings_table), (int32_t)strtoll(arg2, nullptr, 0));
            printf("set %s %ld\n", arg1, (long)(int32_t)row->value);
        }
    } else if (strcmp(word, "resize") == 0) {
        resize_clip_text();
        printf("resize %ld\n", (long)NUM_ClpTextLen);
    } else if (strcmp(word, "clipboard") == 0) {
        print_clipboard();
    } else if (strcmp(word, "locale") == 0) {
        printf("locale acp=%u layout=%lx user=%lx thread=%lx\n", GetACP(),
               (unsigned long)(uintptr_t)GetKeyboardLayout(0), (unsigned long)GetUserDefaultLCID(),
               (unsigned long)GetThreadLocale());
    } else if (strcmp(word, "ping") == 0) {
        printf("pong\n");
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

// Reads stdin and posts each line to the window; EOF means quit.
DWORD WINAPI read_commands(void *) {
    static char line[LINE_SIZE];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char *copy = _strdup(line);
        if (copy != nullptr) {
            PostMessageA(host_window, WM_HOST_COMMAND, 0, (LPARAM)copy);
        }
    }
    PostMessageA(host_window, WM_HOST_COMMAND, 0, (LPARAM)_strdup("quit"));
    return 0;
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

    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = host_wnd_proc;
    wc.hInstance = app_instance;
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszClassName = "TavlonExchangeHost";
    RegisterClassA(&wc);
    // WS_POPUP and hidden, like the program's pane with NUM_WinShow 0; its
    // WM_CREATE joins the viewer chain through main_wnd_proc.
    main_window = CreateWindowExA(WS_EX_TOOLWINDOW, "TavlonExchangeHost", "exchange host",
                                  WS_POPUP | WS_BORDER, 0, 0, 200, 50, nullptr, nullptr,
                                  app_instance, nullptr);
    host_window = main_window;
    if (host_window == nullptr) {
        printf("no-window\n");
        return 1;
    }
    tray_add();
    SetTimer(host_window, TICK_TIMER_ID, TICK_MS, tick_proc);
    printf("init %d\n", init_winsock(ClipBoardRecvCallBackFunc));
    printf("open %d\n", open_winsock(host_window));
    printf("ready\n");
    fflush(stdout);

    HANDLE reader = CreateThread(nullptr, 0, read_commands, nullptr, 0, nullptr);
    if (reader == nullptr) {
        return 1;
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    tray_remove();
    return 0;
}
