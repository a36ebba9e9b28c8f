// What the console test hosts share: a hidden window whose GUI thread runs
// every command, a reader thread that feeds it stdin line by line, hex in and
// out, and the commands that mean the same in every host. A header only: each
// .cpp in this folder becomes a program of its own.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/settings.h"
#include "diag/fault.h"

enum {
    LINE_SIZE = 300000, // a command + hex of a 65,535-byte text and more
    TEXT_SIZE = LINE_SIZE / 2,
    WM_HOST_COMMAND = WM_APP + 1 // lParam: one stdin line, malloc'd; the receiver frees it
};

// One command line cut at spaces; a word past the last is nullptr.
struct HostCommand {
    char *word;
    char *arg1;
    char *arg2;
    char *arg3;
    char *arg4;
};

inline void print_hex(const char *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        printf("%02x", (unsigned char)bytes[i]);
    }
}

// Decodes `hex` into `out` (of `size` bytes), NUL-terminated; -1 on bad hex
// or when it does not fit.
inline int decode_hex(const char *hex, char *out, size_t size) {
    size_t n = strlen(hex);
    if (n % 2 != 0 || n / 2 >= size) {
        return -1;
    }
    for (size_t i = 0; i < n / 2; i++) {
        unsigned value;
        if (sscanf(hex + 2 * i, "%2x", &value) != 1) {
            return -1;
        }
        out[i] = (char)value;
    }
    out[n / 2] = '\0';
    return 0;
}

inline SettingEntry *find_setting(const char *key) {
    for (SettingEntry *row = settings_table; row->key != nullptr; row++) {
        if (strcmp(row->key, key) == 0) {
            return row;
        }
    }
    return nullptr;
}

// Drops the line end and cuts `line` in place into a word and four arguments.
inline HostCommand split_command(char *line) {
    char *end = line + strlen(line);
    while (end > line && (end[-1] == '\n' || end[-1] == '\r')) {
        *--end = '\0';
    }
    HostCommand command;
    command.word = strtok(line, " ");
    command.arg1 = strtok(nullptr, " ");
    command.arg2 = strtok(nullptr, " ");
    command.arg3 = strtok(nullptr, " ");
    command.arg4 = strtok(nullptr, " ");
    return command;
}

// Cuts `line` into `command`, then runs and answers it if it is one that
// every host knows (arm NAME NTH ERR COUNT, reset-faults, calls NAME,
// set KEY VALUE, ping). 1 when the line is done with (also an empty one);
// 0 when it is the host's to run (its own, or short of arguments).
inline int run_shared_command(char *line, HostCommand *command) {
    *command = split_command(line);
    const char *word = command->word;
    if (word == nullptr) {
        return 1;
    }
    if (strcmp(word, "arm") == 0 && command->arg4 != nullptr) {
        printf("arm %d\n", fault_arm(command->arg1, atoi(command->arg2), atoi(command->arg3),
                                     atoi(command->arg4)));
    } else if (strcmp(word, "reset-faults") == 0) {
        fault_reset();
        printf("reset-faults\n");
    } else if (strcmp(word, "calls") == 0 && command->arg1 != nullptr) {
        printf("calls %d\n", fault_calls(command->arg1));
    } else if (strcmp(word, "set") == 0 && command->arg2 != nullptr) {
        SettingEntry *row = find_setting(command->arg1);
        if (row == nullptr || row->is_string) {
            printf("set unknown\n");
        } else {
            setting_store((SettingRow)(row - settings_table),
                          (int32_t)strtoll(command->arg2, nullptr, 0));
            printf("set %s %ld\n", command->arg1, (long)(int32_t)row->value);
        }
    } else if (strcmp(word, "ping") == 0) {
        printf("pong\n");
    } else {
        return 0;
    }
    fflush(stdout);
    return 1;
}

// Registers a window class of this program with `proc`; `background` may be
// nullptr.
inline void register_host_class(const char *name, WNDPROC proc, HBRUSH background) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    RegisterClassA(&wc);
}

// The reader thread: posts a copy of each stdin line to the window `param`
// as WM_HOST_COMMAND, so every command runs on the GUI thread; EOF posts
// "quit".
inline DWORD WINAPI read_commands(void *param) {
    HWND window = (HWND)param;
    static char line[LINE_SIZE];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char *copy = _strdup(line);
        if (copy != nullptr) {
            PostMessageA(window, WM_HOST_COMMAND, 0, (LPARAM)copy);
        }
    }
    PostMessageA(window, WM_HOST_COMMAND, 0, (LPARAM)_strdup("quit"));
    return 0;
}

// Dispatches this thread's messages until WM_QUIT (or a GetMessage error).
inline void run_message_loop() {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Starts the reader thread for `window` and runs the message loop; -1 when
// the thread cannot start, else 0 once the loop ends.
inline int run_host(HWND window) {
    HANDLE reader = CreateThread(nullptr, 0, read_commands, window, 0, nullptr);
    if (reader == nullptr) {
        return -1;
    }
    run_message_loop();
    return 0;
}
