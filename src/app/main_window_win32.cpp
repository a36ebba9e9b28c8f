// The main window: the anchor of the process (clipboard viewer, tray icon
// owner, socket notification target, timer owner, dialog owner) and an
// optional one-line text pane showing clip_text.
//
// The pane makes way for the mouse: the first mouse move over it hides it,
// and the tick shows it again once the cursor has left its rectangle.
#include "app/main_window.h"

#include <string.h>

#include "shell/handles.h"
#include "shell/tray.h"
#include "clip/exchange.h"
#include "config/settings.h"
#include "net/seal_worker.h"
#include "net/transport.h"
#include "resource.h"
#include "ui/dialogs.h"

namespace {

const char MAIN_WINDOW_TITLE[] = "Tavlon";

void paint(HWND window) {
    PAINTSTRUCT paint_info;
    HDC context = BeginPaint(window, &paint_info);
    if (clip_text != nullptr) {
        TextOutA(context, 0, 0, clip_text, (int)strlen(clip_text));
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
    case IDM_EXIT:
        // Sent, not posted: the window is gone and the quit message posted
        // before this command returns.
        SendMessageA(window, WM_CLOSE, 0, 0);
        break;
    default:
        break;
    }
}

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

// Creates the main window. Its WM_CREATE joins the clipboard viewer chain,
// and the first clipboard notification is handled inside CreateWindowExA,
// before main_window is stored. SWP_SHOWWINDOW makes it visible for a moment
// even when NUM_WinShow is 0; the ShowWindow after it settles that.
HWND InitInstance(HINSTANCE instance) {
    ImmDisableIME((DWORD)-1);
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, MAIN_CLASS_NAME, MAIN_WINDOW_TITLE,
                                  WS_POPUP | WS_BORDER, NUM_WinPosX, NUM_WinPosY, NUM_WinSizeX,
                                  NUM_WinSizeY, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    if (NUM_WinShow != 0) {
        MoveWindow(window, NUM_WinPosX, NUM_WinPosY, NUM_WinSizeX, NUM_WinSizeY, TRUE);
        ShowWindow(window, SW_SHOW);
    } else {
        ShowWindow(window, SW_HIDE);
    }
    UpdateWindow(window);
    return window;
}

// "TaskbarCreated" is a registered message, so it is compared first and then
// falls through to the default like any message without a row.
LRESULT CALLBACK main_wnd_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == taskbar_created_msg) {
        tray_add();
    }
    switch (message) {
    case WM_CREATE:
        join_viewer_chain(window);
        return 0;
    case WM_DESTROY:
        leave_viewer_chain(window);
        PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        paint(window);
        return DefWindowProcA(window, message, wParam, lParam);
    case WM_COMMAND:
        command(window, LOWORD(wParam));
        return 0;
    case WM_MOUSEMOVE:
        cursor_away = 0;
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
    case WM_SEAL_KEY:
        seal_worker_event(wParam, lParam);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void CALLBACK tick_proc(HWND, UINT, UINT_PTR, DWORD) {
    exchange_tick();
    peek_tick();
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
