// The two process-wide handles.
#pragma once
#include <windows.h>

// The module instance, stored first at start-up.
extern HINSTANCE app_instance;
// The main window, stored once its creation has returned (none until then).
extern HWND main_window;
