// The settings dialog.
//
// The dialog keeps no copy of the settings: its fields hold the user's edits
// until OK or apply-now stores them straight into settings_table. Its modal
// loop goes on dispatching the main window's messages (clipboard changes,
// datagrams, ticks), so each command does all its work inside one WM_COMMAND,
// and OK resizes clip_text before anything that could let a message in.
#include "ui/dialogs.h"

#include <stdio.h>
#include <string.h>

#include "shell/handles.h"
#include "shell/startup_link.h"
#include "shell/ticker.h"
#include "clip/counters.h"
#include "clip/exchange.h"
#include "config/settings.h"
#include "diag/debug_log.h"
#include "net/peers.h"
#include "net/seal_key.h"
#include "net/senders.h"
#include "net/transport.h"
#include "resource.h"
#include "ui/number_field.h"

namespace {

// Room for "%u" and "%d" of any 32-bit value.
enum { NUMBER_TEXT_SIZE = 16 };

void show_unsigned(HWND dialog, int id, uint32_t value) {
    char text[NUMBER_TEXT_SIZE];
    snprintf(text, sizeof text, "%u", (unsigned)value);
    SetWindowTextA(GetDlgItem(dialog, id), text);
}

void show_signed(HWND dialog, int id, int32_t value) {
    char text[NUMBER_TEXT_SIZE];
    snprintf(text, sizeof text, "%d", (int)value);
    SetWindowTextA(GetDlgItem(dialog, id), text);
}

// The field's first 127 bytes as a number (0 for an empty or failed read).
uint32_t read_number(HWND dialog, int id) {
    char text[NUMBER_FIELD_BUFFER_SIZE];
    text[0] = '\0';
    GetWindowTextA(GetDlgItem(dialog, id), text, sizeof text);
    return parse_number_field(text);
}

void set_check(HWND dialog, int id, int32_t on) {
    SendMessageA(GetDlgItem(dialog, id), BM_SETCHECK, on != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
}

int32_t read_check(HWND dialog, int id) {
    return SendMessageA(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}

int32_t default_of(SettingRow row) {
    return (int32_t)settings_table[row].default_value;
}

// GetWindowTextA with the storage's own size takes at most 31 bytes, as the
// passphrase always did; passphrase_store then zero-fills the rest, which
// every datagram carries.
void take_passphrase(HWND dialog) {
    char text[PASSPHRASE_SIZE];
    text[0] = '\0';
    GetWindowTextA(GetDlgItem(dialog, IDC_PASSWORD), text, sizeof text);
    passphrase_store(text);
}

// The fields that OK and apply-now both take: visibility and placement.
void take_window_fields(HWND dialog) {
    setting_store(ROW_WinShow, read_check(dialog, IDC_WIN_SHOW));
    setting_store(ROW_WinPosX, (int32_t)read_number(dialog, IDC_WIN_POS_X));
    setting_store(ROW_WinPosY, (int32_t)read_number(dialog, IDC_WIN_POS_Y));
    setting_store(ROW_WinSizeX, (int32_t)read_number(dialog, IDC_WIN_SIZE_X));
    setting_store(ROW_WinSizeY, (int32_t)read_number(dialog, IDC_WIN_SIZE_Y));
}

void move_main_window() {
    MoveWindow(main_window, NUM_WinPosX, NUM_WinPosY, NUM_WinSizeX, NUM_WinSizeY, TRUE);
}

// Fills every field with the stored settings, in the order the opening uses.
// The granularity beside the time fields is one tick in milliseconds.
void show_settings(HWND dialog) {
    show_unsigned(dialog, IDC_GRANULARITY, TICK_MS);
    show_unsigned(dialog, IDC_ICON_NOTIF_TIME, ticks_to_field_ms(NUM_IconNotifTime));
    show_unsigned(dialog, IDC_CLP_TEXT_LEN, (uint32_t)NUM_ClpTextLen);
    show_unsigned(dialog, IDC_TCPIP_PORT, (uint32_t)NUM_TcpipPort);
    show_unsigned(dialog, IDC_DONT_SEND_TIME, ticks_to_field_ms(NUM_DontSendTime));
    set_check(dialog, IDC_WIN_SHOW, NUM_WinShow);
    show_unsigned(dialog, IDC_WIN_POS_X, (uint32_t)NUM_WinPosX);
    show_unsigned(dialog, IDC_WIN_POS_Y, (uint32_t)NUM_WinPosY);
    show_unsigned(dialog, IDC_WIN_SIZE_X, (uint32_t)NUM_WinSizeX);
    show_unsigned(dialog, IDC_WIN_SIZE_Y, (uint32_t)NUM_WinSizeY);
    SetWindowTextA(GetDlgItem(dialog, IDC_PASSWORD), passphrase);
    set_check(dialog, IDC_DEBUG_LOG, NUM_DebugLog);
    set_check(dialog, IDC_SEALED, NUM_Sealed);
    set_check(dialog, IDC_START_WITH_WINDOWS, startup_link_exists());
    SetWindowTextA(GetDlgItem(dialog, IDC_PEERS), STR_Peers);
}

// Fills the fields with the built-in defaults; stores nothing. The text row
// has no default of its own (its default is its own storage), so the
// passphrase field shows the passphrase in effect and so undoes its edits.
void show_defaults(HWND dialog) {
    show_unsigned(dialog, IDC_GRANULARITY, TICK_MS);
    show_unsigned(dialog, IDC_ICON_NOTIF_TIME, ticks_to_field_ms(default_of(ROW_IconNotifTime)));
    show_unsigned(dialog, IDC_CLP_TEXT_LEN, (uint32_t)default_of(ROW_ClpTextLen));
    show_unsigned(dialog, IDC_TCPIP_PORT, (uint32_t)default_of(ROW_TcpipPort));
    show_unsigned(dialog, IDC_DONT_SEND_TIME, ticks_to_field_ms(default_of(ROW_DontSendTime)));
    set_check(dialog, IDC_WIN_SHOW, default_of(ROW_WinShow));
    show_unsigned(dialog, IDC_WIN_POS_X, (uint32_t)default_of(ROW_WinPosX));
    show_unsigned(dialog, IDC_WIN_POS_Y, (uint32_t)default_of(ROW_WinPosY));
    show_unsigned(dialog, IDC_WIN_SIZE_X, (uint32_t)default_of(ROW_WinSizeX));
    show_unsigned(dialog, IDC_WIN_SIZE_Y, (uint32_t)default_of(ROW_WinSizeY));
    set_check(dialog, IDC_DEBUG_LOG, default_of(ROW_DebugLog));
    SetWindowTextA(GetDlgItem(dialog, IDC_PASSWORD), passphrase);
    set_check(dialog, IDC_SEALED, default_of(ROW_Sealed));
    SetWindowTextA(GetDlgItem(dialog, IDC_PEERS),
                   (const char *)settings_table[ROW_Peers].default_value);
}

// Puts a corner position for the typed size (not the stored one) into the
// position fields. Left and top are the screen's origin, not the work area's.
void place_at_corner(HWND dialog, WindowCorner corner) {
    RECT work = {0, 0, 0, 0};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    CornerPosition at =
        corner_position(corner, work.right, work.bottom, read_number(dialog, IDC_WIN_SIZE_X),
                        read_number(dialog, IDC_WIN_SIZE_Y));
    show_signed(dialog, IDC_WIN_POS_X, at.x);
    show_signed(dialog, IDC_WIN_POS_Y, at.y);
}

// Sealed mode and the passphrase are read at every datagram, so storing them
// switches the mode. The key of a new passphrase takes a while: its
// derivation starts now, not at the next copy. Turning sealed mode on
// forgets every sender: what the table learnt from plain frames, which any
// host can forge, must not make a group member's sealed frames look old.
void take_sealed(HWND dialog) {
    int32_t was = NUM_Sealed;
    setting_store(ROW_Sealed, read_check(dialog, IDC_SEALED));
    if (NUM_Sealed != 0) {
        if (was == 0) {
            senders_reset();
        }
        seal_key_for(passphrase);
    }
}

// The start-with-Windows box is the shortcut's presence: only a change
// touches the Startup folder.
void take_start_with_windows(HWND dialog) {
    int wanted = read_check(dialog, IDC_START_WITH_WINDOWS);
    if (wanted != startup_link_exists()) {
        startup_link_set(wanted);
    }
}

// Apply-now: placement, visibility, passphrase and sealed mode are stored,
// saved and put into effect; the other rows are saved with the values
// already in effect. The transport stays open: it reads the passphrase and
// the mode at every datagram.
void apply_window(HWND dialog) {
    take_window_fields(dialog);
    take_passphrase(dialog);
    take_sealed(dialog);
    write_settings();
    if (NUM_WinShow != 0) {
        move_main_window();
        SetWindowPos(main_window, HWND_TOPMOST, 0, 0, 0, 0,
                     SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    } else {
        ShowWindow(main_window, SW_HIDE);
    }
}

// The peer field as typed, up to what the setting can hold (more is
// refused anyway: the list counts 255 bytes).
void read_peers(HWND dialog, char *text, int size) {
    text[0] = '\0';
    GetWindowTextA(GetDlgItem(dialog, IDC_PEERS), text, size);
}

// A list that cannot be used is refused with the reason before anything is
// stored: the dialog stays open with the user's text, the old list in effect.
bool peers_acceptable(HWND dialog, const char *text) {
    char message[PEERS_MESSAGE_SIZE];
    if (peers_check(text, message, sizeof message) == 0) {
        return true;
    }
    MessageBoxA(dialog, message, "Tavlonの設定", MB_OK | MB_ICONWARNING);
    SetFocus(GetDlgItem(dialog, IDC_PEERS));
    return false;
}

// OK: every field is stored, saved and applied, then the dialog ends. The
// names of the peers are resolved again, also when the list is unchanged:
// OK is the user's way to have a moved peer found at once.
void accept(HWND dialog) {
    char peers[PEERS_SETTING_SIZE];
    read_peers(dialog, peers, sizeof peers);
    if (!peers_acceptable(dialog, peers)) {
        return;
    }
    setting_store(ROW_IconNotifTime, field_ms_to_ticks(read_number(dialog, IDC_ICON_NOTIF_TIME)));
    // Bounded before it enters the table, and clip_text follows at once: a
    // message let in before the resize would copy a clipboard text of the new
    // length into the old buffer.
    setting_store(ROW_ClpTextLen,
                  (int32_t)bound_clip_text_len((int32_t)read_number(dialog, IDC_CLP_TEXT_LEN)));
    resize_clip_text();
    setting_store(ROW_TcpipPort, (int32_t)read_number(dialog, IDC_TCPIP_PORT));
    setting_store(ROW_DontSendTime, field_ms_to_ticks(read_number(dialog, IDC_DONT_SEND_TIME)));
    take_window_fields(dialog);
    setting_store(ROW_DebugLog, read_check(dialog, IDC_DEBUG_LOG));
    debug_log_enable(NUM_DebugLog);
    take_passphrase(dialog);
    take_sealed(dialog);
    peers_setting_store(peers);
    write_settings();
    take_start_with_windows(dialog);
    open_winsock(main_window);
    peers_resolve_again();
    exchange_offers_open(main_window);
    notify_hold = 1;
    send_holdoff = 1;
    ticker_wake();
    // A hidden window stays hidden and keeps its place in the z-order; only
    // apply-now shows it.
    if (NUM_WinShow != 0) {
        move_main_window();
    } else {
        ShowWindow(main_window, SW_HIDE);
    }
    EndDialog(dialog, IDOK);
}

} // namespace

INT_PTR CALLBACK settings_dlg_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return settings_dlg_init(dialog);
    case WM_COMMAND:
        settings_dlg_command(dialog, LOWORD(wParam));
        return FALSE;
    default:
        return FALSE;
    }
}

// TRUE lets the system put the focus on the first tab stop, the OK button.
BOOL settings_dlg_init(HWND dialog) {
    show_settings(dialog);
    return TRUE;
}

// Acts on the control id alone: the edits' and check boxes' own
// notifications arrive here too and do nothing. Enter comes as IDOK through
// the default button; Escape and the close box come as IDCANCEL.
void settings_dlg_command(HWND dialog, int id) {
    switch (id) {
    case IDOK:
        accept(dialog);
        break;
    case IDCANCEL:
        // Stores nothing and undoes nothing an earlier apply-now did; the
        // result is IDOK all the same, and the caller ignores it.
        EndDialog(dialog, IDOK);
        break;
    case IDC_CORNER_TOP_LEFT:
        place_at_corner(dialog, CORNER_TOP_LEFT);
        break;
    case IDC_CORNER_BOTTOM_LEFT:
        place_at_corner(dialog, CORNER_BOTTOM_LEFT);
        break;
    case IDC_CORNER_TOP_RIGHT:
        place_at_corner(dialog, CORNER_TOP_RIGHT);
        break;
    case IDC_CORNER_BOTTOM_RIGHT:
        place_at_corner(dialog, CORNER_BOTTOM_RIGHT);
        break;
    case IDC_APPLY_WINDOW:
        apply_window(dialog);
        break;
    case IDC_RESTORE_DEFAULTS:
        show_defaults(dialog);
        break;
    default:
        break;
    }
}
