// A small Windows helper for the whole-program tests and benchmarks, run
// inside a PC of the virtual LAN (same prefix and display as the program).
//
//   desk_probe taskbar-created   broadcasts "TaskbarCreated", as Explorer does
//                                when the taskbar comes back after a crash
//   desk_probe drop-icon         deletes Tavlon's tray icon (its main window,
//                                icon id 1) from the tray, as a taskbar crash
//                                does; Wine's tray refuses a second add of an
//                                icon it still holds, so the icon has to go
//                                before "TaskbarCreated" can show anything
//   desk_probe tick SECONDS      a bare program for the idle benchmark: one
//                                hidden window, a 100 ms timer that does
//                                nothing, the message loop; ends after SECONDS
//   desk_probe still SECONDS     the same without the 100 ms timer: one timer
//                                of SECONDS ends it, nothing wakes it before
//
// Exit codes: 0 done, 1 a call failed, 2 usage.
#include <windows.h>

#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_console.h"

namespace {

const UINT kTickMs = 100;

int broadcast_taskbar_created() {
    UINT msg = RegisterWindowMessageA("TaskbarCreated");
    if (msg == 0) {
        fprintf(stderr, "RegisterWindowMessageA failed: %lu\n", GetLastError());
        return 1;
    }
    if (!PostMessageA(HWND_BROADCAST, msg, 0, 0)) {
        fprintf(stderr, "PostMessageA failed: %lu\n", GetLastError());
        return 1;
    }
    printf("posted TaskbarCreated (0x%X)\n", msg);
    return 0;
}

int drop_tavlon_icon() {
    HWND window = FindWindowA("TavlonWndClass", NULL);
    if (!window) {
        fprintf(stderr, "no TavlonWndClass window\n");
        return 1;
    }
    NOTIFYICONDATAA record;
    memset(&record, 0, sizeof record);
    record.cbSize = NOTIFYICONDATAA_V1_SIZE;
    record.hWnd = window;
    record.uID = 1;
    if (!Shell_NotifyIconA(NIM_DELETE, &record)) {
        fprintf(stderr, "Shell_NotifyIconA(NIM_DELETE) failed\n");
        return 1;
    }
    printf("dropped the tray icon of %p\n", (void *)window);
    return 0;
}

UINT ticks_left;

void CALLBACK on_tick(HWND, UINT, UINT_PTR, DWORD) {
    if (ticks_left > 0 && --ticks_left == 0)
        PostQuitMessage(0);
}

void CALLBACK on_end(HWND, UINT, UINT_PTR, DWORD) {
    PostQuitMessage(0);
}

// The same shape of idle work as the program: a message-only life of one
// window and a 100 ms timer callback (`ticking`), or no timer at all until
// the one that ends it; nothing else.
int run_idle(unsigned seconds, bool ticking) {
    HINSTANCE instance = GetModuleHandleA(NULL);
    WNDCLASSEXA wc;
    memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = instance;
    wc.lpszClassName = "DeskProbeTick";
    if (!RegisterClassExA(&wc))
        return 1;
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, "DeskProbeTick", "tick", WS_POPUP, 0, 0, 10, 10,
                                  NULL, NULL, instance, NULL);
    if (!window)
        return 1;
    if (ticking) {
        ticks_left = seconds * (1000 / kTickMs);
        SetTimer(window, 0, kTickMs, on_tick);
    } else {
        SetTimer(window, 0, seconds * 1000, on_end);
    }
    printf(ticking ? "ticking\n" : "still\n");
    fflush(stdout);
    run_message_loop();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "taskbar-created") == 0)
        return broadcast_taskbar_created();
    if (argc == 2 && strcmp(argv[1], "drop-icon") == 0)
        return drop_tavlon_icon();
    if (argc == 3 && strcmp(argv[1], "tick") == 0)
        return run_idle((unsigned)strtoul(argv[2], NULL, 10), true);
    if (argc == 3 && strcmp(argv[1], "still") == 0)
        return run_idle((unsigned)strtoul(argv[2], NULL, 10), false);
    fprintf(stderr,
            "usage: desk_probe taskbar-created | drop-icon | tick SECONDS | still SECONDS\n");
    return 2;
}
