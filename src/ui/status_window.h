// The status window "Tavlonの状態": what the transport sends on, which hosts
// it heard and what became of their datagrams, the counts and the last
// failures, kept current while it is open. Its text can be selected and
// copied; closing it leaves the program running.
#pragma once
#include <windows.h>

// Opens the window, or brings the open one forward. 0, or -1 when it
// cannot be created.
int status_window_open();

// The open window, or null.
HWND status_window();
