// Test host of the start-up: runs the program's own WinMain with one of its
// failures made to happen first, so the LAN tests can meet each failure box
// as a user would, and see what the process leaves behind.
//
//   startup_host.exe                  WinMain as it is (starts normally)
//   startup_host.exe --fail clip_text the clip_text allocation fails
//   startup_host.exe --fail register  RegisterClassExA fails: the host has
//                                     registered the main class already
//   startup_host.exe --fail create    CreateWindowExA fails: a CBT hook of
//                                     this thread refuses the main window
//   startup_host.exe --box TYPE       a box "Reference" of MessageBoxA type
//                                     TYPE (C syntax) alone, no WinMain: the
//                                     pixels of its icon are what a box of
//                                     that type shows on this display
//
// The exit code is WinMain's. Every window the GUI thread creates is one
// line on stdout, flushed: "created CLASS owner=HWND" (owner 0 = none), and
// "refused CLASS" for a creation the hook turned down. The INI beside the
// program and log.txt in the current directory are the program's own.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/main_window.h"
#include "diag/fault.h"

namespace {

enum { CLASS_NAME_SIZE = 256, ERROR_NOT_ENOUGH_MEMORY_CODE = 8 };

int refuse_main_window;

// Sees every window of this thread before it exists. A refused creation
// makes CreateWindowExA return null without WM_NCCREATE or WM_CREATE.
LRESULT CALLBACK creation_hook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND) {
        HWND window = (HWND)wParam;
        const CBT_CREATEWNDA *create = (const CBT_CREATEWNDA *)lParam;
        char name[CLASS_NAME_SIZE];
        if (GetClassNameA(window, name, sizeof name) == 0) {
            name[0] = '\0';
        }
        if (refuse_main_window && strcmp(name, MAIN_CLASS_NAME) == 0) {
            printf("refused %s\n", name);
            fflush(stdout);
            return 1;
        }
        // Only top-level windows: a message box's buttons and texts are its
        // children and say nothing about owners.
        if ((create->lpcs->style & WS_CHILD) == 0) {
            printf("created %s owner=0x%lx\n", name,
                   (unsigned long)(UINT_PTR)create->lpcs->hwndParent);
            fflush(stdout);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The main class as another module of the process would hold it: the same
// name and instance, so the program's own registration is refused.
int take_main_class(HINSTANCE instance) {
    WNDCLASSEXA window_class;
    memset(&window_class, 0, sizeof window_class);
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hInstance = instance;
    window_class.lpszClassName = MAIN_CLASS_NAME;
    return RegisterClassExA(&window_class) != 0 ? 0 : -1;
}

int usage() {
    fprintf(stderr, "usage: startup_host.exe [--fail clip_text|register|create | --box TYPE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    HINSTANCE instance = GetModuleHandleA(nullptr);
    const char *failure = nullptr;
    if (argc == 3 && strcmp(argv[1], "--box") == 0) {
        UINT type = (UINT)strtoul(argv[2], nullptr, 0);
        return MessageBoxA(nullptr, "reference", "Reference", type);
    }
    if (argc == 3 && strcmp(argv[1], "--fail") == 0) {
        failure = argv[2];
    } else if (argc != 1) {
        return usage();
    }
    if (failure == nullptr) {
        // Nothing to prepare: WinMain as the product runs it.
    } else if (strcmp(failure, "clip_text") == 0) {
        fault_arm("clip_text_alloc", 1, ERROR_NOT_ENOUGH_MEMORY_CODE, 1);
    } else if (strcmp(failure, "register") == 0) {
        if (take_main_class(instance) != 0) {
            fprintf(stderr, "startup_host: the main class could not be taken first\n");
            return 3;
        }
    } else if (strcmp(failure, "create") == 0) {
        refuse_main_window = 1;
    } else {
        return usage();
    }
    if (SetWindowsHookExA(WH_CBT, creation_hook, nullptr, GetCurrentThreadId()) == nullptr) {
        fprintf(stderr, "startup_host: SetWindowsHookExA failed (%lu)\n", GetLastError());
        return 3;
    }
    char command_line[] = "";
    return WinMain(instance, nullptr, command_line, SW_SHOWDEFAULT);
}
