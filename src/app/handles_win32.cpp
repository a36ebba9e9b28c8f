// The two process-wide handles.
#include "app/handles.h"

HINSTANCE app_instance;
HWND main_window;
