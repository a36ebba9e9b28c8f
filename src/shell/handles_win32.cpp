// The two process-wide handles.
#include "shell/handles.h"

HINSTANCE app_instance;
HWND main_window;
