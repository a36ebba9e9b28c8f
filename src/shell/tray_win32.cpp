// Tray icon: one notification-area icon of the main window, its three
// pictures and its right-click menu.
//
// The icon record is built afresh for every shell call and uses the first,
// 88-byte layout of NOTIFYICONDATAA, which every shell since Windows 95
// accepts. `current_icon` is set before the shell is asked, so a switch the
// shell refused still counts as done: repeating it costs nothing.
//
// The picture goes to the shell at the system's small-icon size, taken from
// the icon group's image of that size (16 pixels at 100 % scaling, 20, 24 or
// 32 above it). LoadIconA would give the 32 pixel image, which the shell
// then shrinks, and a 16 pixel image stretched would be blurred on a
// high-DPI screen.
#include "shell/tray.h"

#include <shellapi.h>
#include <string.h>

#include "diag/balance.h"
#include "net/status.h"
#include "shell/handles.h"
#include "resource.h"

namespace {

enum { TRAY_ICON_ID = 1, TRAY_RECORD_SIZE = 88 };

// The tooltip the shell was last given, and the status serial it was
// made at: a quiet tick compares one number, not the text.
char shown_tip[STATUS_TIP_SIZE];
uint32_t tip_serial;

TrayShellCall shell_call = Shell_NotifyIconA;

// One loaded handle per picture, with the size it was loaded at. LoadImageA
// without LR_SHARED makes a handle of our own; it is kept for the next switch
// to the same picture and replaced (the old one destroyed) when the
// small-icon size has changed since. The shell keeps its own copy of every
// icon it is given, so destroying ours never takes the tray's picture away.
struct LoadedIcon {
    int id;
    int width, height;
    HICON handle;
};

LoadedIcon loaded_icons[] = {
    {IDI_IDLE, 0, 0, nullptr},
    {IDI_SENT, 0, 0, nullptr},
    {IDI_RECEIVED, 0, 0, nullptr},
};

// The picture `id` at the current small-icon size, or null when it is none
// of the three or cannot be loaded (then the next call tries again).
HICON small_icon(int id) {
    int width = GetSystemMetrics(SM_CXSMICON);
    int height = GetSystemMetrics(SM_CYSMICON);
    for (LoadedIcon &icon : loaded_icons) {
        if (icon.id != id) {
            continue;
        }
        if (icon.handle == nullptr || icon.width != width || icon.height != height) {
            HICON fresh = (HICON)LoadImageA(app_instance, MAKEINTRESOURCEA(id), IMAGE_ICON, width,
                                            height, LR_DEFAULTCOLOR);
            if (fresh != nullptr) {
                balance_take(BALANCE_GDI);
            }
            if (icon.handle != nullptr && DestroyIcon(icon.handle)) {
                balance_give(BALANCE_GDI);
            }
            icon.handle = fresh;
            icon.width = width;
            icon.height = height;
        }
        return icon.handle;
    }
    return nullptr;
}

// The shell broadcasts "TaskbarCreated" when it (re)starts; the identifier
// must be known before the first message, so it is had during static
// initialisation, before WinMain runs.
UINT register_taskbar_created() {
    return RegisterWindowMessageA("TaskbarCreated");
}

// Fills the record for main_window; with an icon, flags 7 and the picture
// `current_icon`, else only the fields a removal takes.
void build_record(NOTIFYICONDATAA *record, int with_icon) {
    memset(record, 0, sizeof *record);
    record->cbSize = TRAY_RECORD_SIZE;
    record->hWnd = main_window;
    record->uID = TRAY_ICON_ID;
    if (with_icon) {
        record->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        record->uCallbackMessage = WM_TRAYICON;
        record->hIcon = small_icon(current_icon);
        // "Tavlon", then the last send or receipt with its time.
        tip_serial = status_serial();
        status_tip(shown_tip);
        static_assert(sizeof record->szTip >= STATUS_TIP_SIZE, "tooltip field");
        memcpy(record->szTip, shown_tip, sizeof shown_tip);
    }
}

} // namespace

static_assert(sizeof(NOTIFYICONDATAA) >= TRAY_RECORD_SIZE, "record layout");

UINT taskbar_created_msg = register_taskbar_created();
int current_icon;

void tray_set_shell_call(TrayShellCall call) {
    shell_call = call != nullptr ? call : Shell_NotifyIconA;
}

// Adds the icon showing idle; also after "TaskbarCreated", whatever it
// showed before the shell went away.
void tray_add() {
    NOTIFYICONDATAA record;
    current_icon = IDI_IDLE;
    build_record(&record, 1);
    shell_call(NIM_ADD, &record);
}

// Switches the picture; the shell is not called when `icon` already shows
// and the tooltip has not changed, so the idle request of every quiet tick
// costs nothing. A send or receipt while the picture already shows it still
// brings the tooltip up to date.
void tray_set_icon(int icon) {
    if (icon == current_icon) {
        if (status_serial() == tip_serial) {
            return;
        }
        char tip[STATUS_TIP_SIZE];
        tip_serial = status_serial();
        status_tip(tip);
        if (strcmp(tip, shown_tip) == 0) {
            return;
        }
    }
    NOTIFYICONDATAA record;
    current_icon = icon;
    build_record(&record, 1);
    shell_call(NIM_MODIFY, &record);
}

void tray_remove() {
    NOTIFYICONDATAA record;
    current_icon = 0;
    build_record(&record, 0);
    shell_call(NIM_DELETE, &record);
}

// Opens the menu on the right button's press only, at the cursor.
void tray_icon_event(HWND window, LPARAM lParam) {
    if (lParam != WM_RBUTTONDOWN) {
        return;
    }
    // Without the foreground the menu would not close when the user clicks
    // elsewhere; the WM_NULL afterwards makes it close on the first try.
    SetForegroundWindow(window);
    POINT cursor = {0, 0};
    GetCursorPos(&cursor);
    HMENU menu = LoadMenuA(app_instance, MAKEINTRESOURCEA(IDR_TRAYMENU));
    HMENU popup = GetSubMenu(menu, 0);
    TrackPopupMenu(popup, 0, cursor.x, cursor.y, 0, window, nullptr);
    DestroyMenu(menu);
    PostMessageA(window, WM_NULL, 0, 0);
}
