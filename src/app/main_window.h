// Main window: class, creation, window procedure, the 100 ms tick.
#pragma once
#include <windows.h>

#define MAIN_CLASS_NAME "TavlonWndClass"

// 0 while the window has hidden itself from the cursor; 1 otherwise.
extern int cursor_away;

ATOM register_main_class(HINSTANCE instance);
// Creates the main window, hidden, outside the clipboard viewer chain; null
// on failure.
HWND InitInstance(HINSTANCE instance);
// Shows the pane when NUM_WinShow asks for it; the last step of the start-up.
void main_window_show(HWND window);
LRESULT CALLBACK main_wnd_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The tick: the exchange's countdown, then the pane's peek; pauses the timer
// when no module has work left for a coming tick. Its arguments are ignored.
void CALLBACK tick_proc(HWND window, UINT message, UINT_PTR id, DWORD time);
void peek_tick();
