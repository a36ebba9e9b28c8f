// tray_probe: a throwaway Windows program that proves the LAN tool's desktop
// helpers (wintool, the tray helpers, typing, clicking) without the product.
//
// It shows a top-level window with a Japanese title and three controls, and
// a tray icon whose picture is one solid colour: red at start, blue after the
// first right-button press on it. Every event the tests look for is one line
// on stdout, flushed:
//   "ready"                  window and tray icon are up
//   "tray rbuttondown"       tray callback with WM_RBUTTONDOWN (also lbuttondown)
//   "click 103"              the push button was pressed
// A second top-level window, "隠れ窓 hidden", is topmost and never shown.
// It ends (exit code 0, icon removed) when its main window gets WM_CLOSE.
#include <windows.h>

#include <shellapi.h>

#include <stdio.h>
#include <string.h>

namespace {

const UINT WM_PROBE_TRAY = WM_APP + 1;
const UINT kIconId = 1;
const int kIconSize = 16;
const int kEditId = 101;
const int kCheckId = 102;
const int kButtonId = 103;
const COLORREF kStartColour = RGB(255, 0, 0);
const COLORREF kClickedColour = RGB(0, 0, 255);

const wchar_t kClassName[] = L"TavlonTrayProbe";
const wchar_t kTitle[] = L"トレイ試験 probe";
const wchar_t kHiddenTitle[] = L"隠れ窓 hidden";

HICON g_icon;

void say(const char *line) {
    printf("%s\n", line);
    fflush(stdout);
}

// A fully opaque icon of one colour: a zero AND mask keeps every pixel.
HICON solid_icon(COLORREF colour) {
    BYTE mask_bits[kIconSize * kIconSize / 8];
    memset(mask_bits, 0, sizeof mask_bits);
    HDC screen = GetDC(NULL);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP colour_bm = CreateCompatibleBitmap(screen, kIconSize, kIconSize);
    HBITMAP mask_bm = CreateBitmap(kIconSize, kIconSize, 1, 1, mask_bits);
    HGDIOBJ old = SelectObject(mem, colour_bm);
    RECT all = {0, 0, kIconSize, kIconSize};
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(mem, &all, brush);
    DeleteObject(brush);
    SelectObject(mem, old);
    DeleteDC(mem);
    ReleaseDC(NULL, screen);
    ICONINFO info = {TRUE, 0, 0, mask_bm, colour_bm};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(colour_bm);
    DeleteObject(mask_bm);
    return icon;
}

bool tray(HWND hwnd, DWORD op, COLORREF colour) {
    NOTIFYICONDATAW nid;
    memset(&nid, 0, sizeof nid);
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    if (op != NIM_DELETE) {
        HICON icon = solid_icon(colour);
        nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
        nid.uCallbackMessage = WM_PROBE_TRAY;
        nid.hIcon = icon;
        wcscpy(nid.szTip, L"probe");
        if (g_icon) {
            DestroyIcon(g_icon);
        }
        g_icon = icon;
    }
    return Shell_NotifyIconW(op, &nid) != 0;
}

void create_controls(HWND hwnd) {
    HINSTANCE inst = GetModuleHandleW(NULL);
    HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"編集テキスト",
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 10, 10, 200,
                                24, hwnd, (HMENU)(INT_PTR)kEditId, inst, NULL);
    HWND check = CreateWindowExW(0, L"BUTTON", L"チェック",
                                 WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 10, 44, 200,
                                 20, hwnd, (HMENU)(INT_PTR)kCheckId, inst, NULL);
    CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 10, 74,
                    80, 24, hwnd, (HMENU)(INT_PTR)kButtonId, inst, NULL);
    SendMessageW(check, BM_SETCHECK, BST_CHECKED, 0);
    SetFocus(edit);
}

LRESULT CALLBACK probe_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CREATE:
        create_controls(hwnd);
        return 0;
    case WM_PROBE_TRAY:
        if (lp == WM_RBUTTONDOWN) {
            say("tray rbuttondown");
            tray(hwnd, NIM_MODIFY, kClickedColour);
        } else if (lp == WM_LBUTTONDOWN) {
            say("tray lbuttondown");
        }
        return 0;
    case WM_COMMAND:
        if (LOWORD(wp) == kButtonId && HIWORD(wp) == BN_CLICKED) {
            say("click 103");
        }
        return 0;
    case WM_DESTROY:
        tray(hwnd, NIM_DELETE, 0);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

} // namespace

int main() {
    HINSTANCE inst = GetModuleHandleW(NULL);
    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = probe_proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    if (!RegisterClassW(&wc)) {
        return 1;
    }
    HWND hwnd = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 150,
                                320, 200, NULL, NULL, inst, NULL);
    if (!hwnd || !tray(hwnd, NIM_ADD, kStartColour)) {
        return 1;
    }
    if (!CreateWindowExW(WS_EX_TOPMOST, L"STATIC", kHiddenTitle, WS_POPUP, 600, 500, 100, 50, NULL,
                         NULL, inst, NULL)) {
        return 1;
    }
    SetForegroundWindow(hwnd);
    say("ready");
    MSG m;
    while (GetMessageW(&m, NULL, 0, 0) > 0) {
        if (!IsDialogMessageW(hwnd, &m)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    if (g_icon) {
        DestroyIcon(g_icon);
    }
    return 0;
}
