// Settings and about dialogs.
#pragma once
#include <windows.h>

INT_PTR CALLBACK settings_dlg_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Refills the fields from the stored settings, so a later call discards unsaved edits.
BOOL settings_dlg_init(HWND dialog);
// After IDOK the dialog can still be open, when the peer list was refused.
void settings_dlg_command(HWND dialog, int id);

INT_PTR CALLBACK about_dlg_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
