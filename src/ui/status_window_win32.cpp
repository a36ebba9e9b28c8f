// The status window: a top-level window holding one read-only multi-line
// edit control with the status text (net/status.h).
//
// The text is formatted afresh on a timer of its own, which runs only while
// the window is open, and handed to the control only when it changed: a
// new text would take away the user's selection and scroll position, so
// both are put back after it. The timer also lets the interface list follow
// the system's addresses while nothing is sent or received.
//
// The edit is subclassed for two keys a reader expects: Escape closes the
// window, Ctrl+A selects everything (older edit controls lack it).
#include "ui/status_window.h"

#include <string.h>

#include "diag/balance.h"
#include "net/reach.h"
#include "net/status.h"
#include "shell/handles.h"

namespace {

const char STATUS_CLASS_NAME[] = "TavlonStatusClass";
const char STATUS_TITLE[] = "Tavlonの状態";
const char FONT_FACE[] = "ＭＳ ゴシック";

enum {
    TEXT_ID = 100,
    REFRESH_TIMER = 1,
    REFRESH_MS = 500,
    TEXT_SIZE = 16 * 1024,
    WINDOW_WIDTH = 620,
    WINDOW_HEIGHT = 360,
    FONT_HEIGHT = -12
};

HWND window;
HWND text_control;
HFONT font;
WNDPROC edit_proc;
char shown[TEXT_SIZE];
char fresh[TEXT_SIZE];

void refresh() {
    reach_follow();
    StatusTime now = status_time_now();
    status_format(fresh, sizeof fresh, &now, "\r\n");
    if (strcmp(fresh, shown) == 0) {
        return;
    }
    memcpy(shown, fresh, sizeof shown);
    DWORD start = 0;
    DWORD end = 0;
    SendMessageA(text_control, EM_GETSEL, (WPARAM)&start, (LPARAM)&end);
    int first_line = (int)SendMessageA(text_control, EM_GETFIRSTVISIBLELINE, 0, 0);
    SetWindowTextA(text_control, shown);
    SendMessageA(text_control, EM_SETSEL, start, end);
    SendMessageA(text_control, EM_LINESCROLL, 0, first_line);
}

LRESULT CALLBACK text_proc(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN && wParam == VK_ESCAPE) {
        PostMessageA(GetParent(control), WM_CLOSE, 0, 0);
        return 0;
    }
    if (message == WM_KEYDOWN && wParam == 'A' && (GetKeyState(VK_CONTROL) & 0x8000) != 0) {
        SendMessageA(control, EM_SETSEL, 0, -1);
        return 0;
    }
    // A read-only edit still beeps at Ctrl+A's character; swallow it.
    if (message == WM_CHAR && wParam == 1) {
        return 0;
    }
    return CallWindowProcA(edit_proc, control, message, wParam, lParam);
}

void create_text(HWND parent) {
    text_control =
        CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "",
                        WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                            ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                        0, 0, 0, 0, parent, (HMENU)(INT_PTR)TEXT_ID, app_instance, nullptr);
    // Made once and kept for the next opening.
    if (font == nullptr) {
        font = CreateFontA(FONT_HEIGHT, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, SHIFTJIS_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           FIXED_PITCH | FF_MODERN, FONT_FACE);
        if (font != nullptr) {
            balance_take(BALANCE_GDI);
        }
    }
    if (font != nullptr) {
        SendMessageA(text_control, WM_SETFONT, (WPARAM)font, FALSE);
    }
    edit_proc = (WNDPROC)SetWindowLongPtrA(text_control, GWLP_WNDPROC, (LONG_PTR)text_proc);
}

LRESULT CALLBACK status_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        create_text(hwnd);
        shown[0] = '\0';
        return 0;
    case WM_SIZE:
        MoveWindow(text_control, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        return 0;
    case WM_SETFOCUS:
        SetFocus(text_control);
        return 0;
    case WM_TIMER:
        if (wParam == REFRESH_TIMER) {
            refresh();
        }
        return 0;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        if (KillTimer(hwnd, REFRESH_TIMER)) {
            balance_give(BALANCE_TIMER);
        }
        balance_give(BALANCE_WINDOW);
        window = nullptr;
        text_control = nullptr;
        return 0;
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

int register_class() {
    static ATOM atom;
    if (atom != 0) {
        return 0;
    }
    WNDCLASSEXA window_class;
    memset(&window_class, 0, sizeof window_class);
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = status_proc;
    window_class.hInstance = app_instance;
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    window_class.lpszClassName = STATUS_CLASS_NAME;
    atom = RegisterClassExA(&window_class);
    return atom != 0 ? 0 : -1;
}

} // namespace

// Unowned, so that it has a taskbar button of its own: the main window is a
// tool window, often hidden.
int status_window_open() {
    if (window == nullptr) {
        if (register_class() != 0) {
            return -1;
        }
        window = CreateWindowExA(0, STATUS_CLASS_NAME, STATUS_TITLE, WS_OVERLAPPEDWINDOW,
                                 CW_USEDEFAULT, CW_USEDEFAULT, WINDOW_WIDTH, WINDOW_HEIGHT, nullptr,
                                 nullptr, app_instance, nullptr);
        if (window == nullptr) {
            return -1;
        }
        balance_take(BALANCE_WINDOW);
        refresh();
        if (SetTimer(window, REFRESH_TIMER, REFRESH_MS, nullptr) != 0) {
            balance_take(BALANCE_TIMER);
        }
    }
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    SetFocus(text_control);
    return 0;
}

HWND status_window() {
    return window;
}
