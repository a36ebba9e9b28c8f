// The main window: the anchor of the process (clipboard viewer, tray icon
// owner, socket notification target, timer owner, dialog owner) and an
// optional one-line text pane showing clip_text.
//
// The pane makes way for the mouse: the first mouse move over it hides it,
// and the tick shows it again once the cursor has left its rectangle.
//
// The program is per-monitor DPI aware (its manifest says so). The pane's
// place and size are screen pixels, as the settings give them, on every
// monitor; only its text follows the DPI of the monitor it is on.
//
// The tick, and how it sleeps. tick_proc runs every TICK_MS (shell/ticker.h)
// but only while something counts: an idle program gets no timer message.
// After its work, the tick asks every query in `pending_queries` below and
// pauses the timer when none has work left; the next event that gives a
// tick work starts it again with ticker_wake(). A module whose coming ticks
// have work (a count, a retry, a wait, a repeat) takes part in three places:
//   1. its per-tick step (`*_tick()`) is called from tick_proc;
//   2. its query (`*_pending()`, non-zero while a coming tick has work for
//      it) is listed in `pending_queries`;
//   3. every event that loads that work calls ticker_wake() right after,
//      on every path (a failure that leaves work loaded too).
// Today's loads: the change notification and the receive callback (both
// counters), a busy clipboard's wait and a classic datagram's wait for its
// frame (all three answered by exchange_pending), the settings dialog's OK
// (both counters to 1), and WM_MOUSEMOVE on the pane (it hides and waits for
// the cursor to leave). A woken timer's
// first tick comes half a period after the wake (see ticker_win32.cpp), so
// a count ends within the same window as with a timer that never stopped.
// Behind the wakes stands a net: once the main window has handled any
// message, a sleeping timer is woken if a query says yes, so work that an
// event loaded without its wake is served late instead of never.
#include "app/main_window.h"

#include <string.h>

#include "shell/handles.h"
#include "shell/tick_work.h"
#include "shell/ticker.h"
#include "shell/tray.h"
#include "clip/exchange.h"
#include "clip/kinds.h"
#include "clip/picture_worker.h"
#include "content/link_win32.h"
#include "config/settings.h"
#include "diag/balance.h"
#include "diag/late_dll.h"
#include "net/seal_worker.h"
#include "net/transport.h"
#include "resource.h"
#include "ui/dialogs.h"
#include "ui/status_window.h"

namespace {

const char MAIN_WINDOW_TITLE[] = "Tavlon";

typedef UINT(WINAPI *GetDpiForWindowCall)(HWND window);
typedef HRESULT(WINAPI *GetDpiForMonitorCall)(HMONITOR monitor, int kind, UINT *x, UINT *y);
enum { MDT_EFFECTIVE_DPI_KIND = 0 };

// The DPI the pane's text is drawn for (0 until the first paint asks), and
// the font for it; null while the stock font of a paint context fits.
UINT pane_dpi;
HFONT pane_font;

// The DPI of the screen device context: the system DPI, which the stock
// fonts are made for.
UINT system_dpi() {
    HDC screen = GetDC(nullptr);
    int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr) {
        balance_take(BALANCE_DC);
        if (ReleaseDC(nullptr, screen) != 0) {
            balance_give(BALANCE_DC);
        }
    }
    return dpi > 0 ? (UINT)dpi : USER_DEFAULT_SCREEN_DPI;
}

// GetDpiForWindow came with Windows 10 (1607) and GetDpiForMonitor with 8.1,
// so both are bound at their first use (diag/late_dll.h), each on its own.
const char *const FOR_WINDOW_NAMES[] = {"GetDpiForWindow"};
const char *const FOR_MONITOR_NAMES[] = {"GetDpiForMonitor"};
LateEntry for_window_entry[1];
LateEntry for_monitor_entry[1];
LateDll for_window_dll = {"user32.dll", nullptr, FOR_WINDOW_NAMES, 1, for_window_entry, 0};
LateDll for_monitor_dll = {"shcore.dll", nullptr, FOR_MONITOR_NAMES, 1, for_monitor_entry, 0};

// The DPI of the monitor `window` is on; on Windows 7 every monitor has the
// system DPI.
UINT window_dpi(HWND window) {
    GetDpiForWindowCall for_window = (GetDpiForWindowCall)late_dll_entry(&for_window_dll, 0);
    if (for_window != nullptr) {
        UINT dpi = for_window(window);
        if (dpi != 0) {
            return dpi;
        }
    }
    GetDpiForMonitorCall for_monitor = (GetDpiForMonitorCall)late_dll_entry(&for_monitor_dll, 0);
    if (for_monitor != nullptr) {
        UINT x = 0, y = 0;
        HRESULT result = for_monitor(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST),
                                     MDT_EFFECTIVE_DPI_KIND, &x, &y);
        if (SUCCEEDED(result) && y != 0) {
            return y;
        }
    }
    return system_dpi();
}

// Makes the pane's text fit `dpi`: at the system DPI the stock font as
// before (nothing selected), at another DPI the stock font's description
// scaled by dpi / system DPI. When the font cannot be made the stock one is
// used.
void pane_set_dpi(UINT dpi) {
    UINT made_for = system_dpi();
    HFONT font = nullptr;
    LOGFONTA stock;
    if (dpi != 0 && dpi != made_for &&
        GetObjectA(GetStockObject(SYSTEM_FONT), sizeof stock, &stock) != 0) {
        stock.lfHeight = MulDiv(stock.lfHeight, (int)dpi, (int)made_for);
        stock.lfWidth = MulDiv(stock.lfWidth, (int)dpi, (int)made_for);
        font = CreateFontIndirectA(&stock);
        if (font != nullptr) {
            balance_take(BALANCE_GDI);
        }
    }
    if (pane_font != nullptr && DeleteObject(pane_font)) {
        balance_give(BALANCE_GDI);
    }
    pane_font = font;
    pane_dpi = dpi;
}

void paint(HWND window) {
    if (pane_dpi == 0) {
        pane_set_dpi(window_dpi(window));
    }
    PAINTSTRUCT paint_info;
    HDC context = BeginPaint(window, &paint_info);
    HGDIOBJ stock = pane_font != nullptr ? SelectObject(context, pane_font) : nullptr;
    if (clip_text != nullptr) {
        TextOutA(context, 0, 0, clip_text, (int)strlen(clip_text));
    }
    if (stock != nullptr) {
        SelectObject(context, stock);
    }
    EndPaint(window, &paint_info);
}

// The tray menu's commands; other identifiers do nothing.
void command(HWND window, int id) {
    switch (id) {
    case IDM_ABOUT:
        DialogBoxParamA(app_instance, MAKEINTRESOURCEA(IDD_ABOUT), window, about_dlg_proc, 0);
        break;
    case IDM_SETTINGS:
        DialogBoxParamA(app_instance, MAKEINTRESOURCEA(IDD_SETTINGS), window, settings_dlg_proc, 0);
        break;
    case IDM_STATUS:
        status_window_open();
        break;
    case IDM_EXIT:
        // Sent, not posted: the window is gone and the quit message posted
        // before this command returns.
        SendMessageA(window, WM_CLOSE, 0, 0);
        break;
    default:
        break;
    }
}

// Non-zero while the hidden pane waits for the cursor to leave it.
int peek_pending() {
    return cursor_away == 0;
}

// Every module's answer to "has a coming tick work for you?"; the timer
// pauses when all say no. A module with work of its own adds its query here.
const TickPendingQuery pending_queries[] = {
    exchange_pending, // the hold-off, the icon's hold and its return to idle
    peek_pending,     // the pane's return
};

int tick_work_pending() {
    return tick_work_left(pending_queries, sizeof pending_queries / sizeof pending_queries[0]);
}

LRESULT handle_message(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace

int cursor_away = 1;

ATOM register_main_class(HINSTANCE instance) {
    WNDCLASSEXA window_class;
    memset(&window_class, 0, sizeof window_class);
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = main_wnd_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    window_class.lpszClassName = MAIN_CLASS_NAME;
    return RegisterClassExA(&window_class);
}

// Creates the main window, topmost and hidden. It joins no chain yet: the
// start-up joins the clipboard viewer chain once the transport is open, so
// that no clipboard notification can come before a copy can be sent. A
// window that is never shown is never hidden either: without a window
// manager Wine holds the thread about 2 s in the hiding of a shown window,
// and a pane that NUM_WinShow keeps hidden has no need of a flash.
HWND InitInstance(HINSTANCE instance) {
    ImmDisableIME((DWORD)-1);
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, MAIN_CLASS_NAME, MAIN_WINDOW_TITLE,
                                  WS_POPUP | WS_BORDER, NUM_WinPosX, NUM_WinPosY, NUM_WinSizeX,
                                  NUM_WinSizeY, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return window;
}

void main_window_show(HWND window) {
    if (NUM_WinShow != 0) {
        MoveWindow(window, NUM_WinPosX, NUM_WinPosY, NUM_WinSizeX, NUM_WinSizeY, TRUE);
        ShowWindow(window, SW_SHOW);
    }
    UpdateWindow(window);
}

LRESULT CALLBACK main_wnd_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = handle_message(window, message, wParam, lParam);
    if (!ticker_running() && tick_work_pending()) {
        ticker_wake();
    }
    return result;
}

namespace {

// "TaskbarCreated" is a registered message, so it is compared first and then
// falls through to the default like any message without a row.
LRESULT handle_message(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == taskbar_created_msg) {
        tray_add();
    }
    switch (message) {
    case WM_DESTROY:
        leave_viewer_chain(window);
        // The content sockets and their timer notify this window: they go
        // with it (the transport's socket is left to Winsock's clean-up).
        link_close_all();
        kinds_end_pulled_text();
        PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        paint(window);
        return DefWindowProcA(window, message, wParam, lParam);
    case WM_COMMAND:
        command(window, LOWORD(wParam));
        return 0;
    case WM_MOUSEMOVE:
        // Woken before the hide: without a window manager Wine holds this
        // thread about 2 s in ShowWindow, and a timer already due then ticks
        // as soon as it returns.
        cursor_away = 0;
        ticker_wake();
        ShowWindow(main_window, SW_HIDE);
        return 0;
    case WM_DRAWCLIPBOARD:
        clip_board_changed(window, wParam, lParam);
        return 0;
    case WM_CHANGECBCHAIN:
        viewer_chain_changed(wParam, lParam);
        return 0;
    case WM_TRAYICON:
        tray_icon_event(window, lParam);
        return 0;
    case WM_SOCKET:
        async_event_winsock(window, message, wParam, lParam);
        return 0;
    case WM_CONTENT_SOCKET:
        link_event(wParam, lParam);
        return 0;
    case WM_CONTENT_PULL:
        link_pull_event(wParam, lParam);
        return 0;
    case WM_SEAL_KEY:
        seal_worker_event(wParam, lParam);
        return 0;
    case WM_PICTURE_DONE:
        picture_worker_event(wParam, lParam);
        return 0;
    case WM_DPICHANGED:
        // The pane went to a monitor of another DPI. Its rectangle stays in
        // screen pixels (the suggested one in lParam is not applied); its
        // text is drawn anew for the new DPI.
        pane_set_dpi(HIWORD(wParam));
        InvalidateRect(window, nullptr, TRUE);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

void CALLBACK tick_proc(HWND, UINT, UINT_PTR, DWORD) {
    exchange_tick();
    peek_tick();
    if (!tick_work_pending()) {
        ticker_pause();
    }
}

// Shows the pane again once the cursor is outside its rectangle; a cursor on
// any edge, right and bottom included, is inside. The window is shown only
// while NUM_WinShow asks for it: a pane the settings hid while it waited for
// the cursor stays hidden.
void peek_tick() {
    if (cursor_away != 0) {
        return;
    }
    RECT rect;
    POINT cursor;
    GetWindowRect(main_window, &rect);
    GetCursorPos(&cursor);
    if (cursor.x < rect.left || cursor.x > rect.right || cursor.y < rect.top ||
        cursor.y > rect.bottom) {
        cursor_away = 1;
        if (NUM_WinShow != 0) {
            ShowWindow(main_window, SW_SHOW);
        }
    }
}
