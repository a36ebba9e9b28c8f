// Tray icon and its right-click menu.
#pragma once
#include <windows.h>

#include <shellapi.h>

// The tray icon's callback message.
#define WM_TRAYICON (WM_USER + 1)

// "TaskbarCreated", registered while the process initialises.
extern UINT taskbar_created_msg;
// The icon last asked for: 0, IDI_IDLE, IDI_SENT or IDI_RECEIVED.
extern int current_icon;

void tray_add();
void tray_set_icon(int icon);
void tray_remove();
void tray_icon_event(HWND window, LPARAM lParam);

// Test seam: every shell call of this module goes through `call`
// (Shell_NotifyIconA by default); null restores the real call.
typedef BOOL(WINAPI *TrayShellCall)(DWORD message, PNOTIFYICONDATAA data);
void tray_set_shell_call(TrayShellCall call);
