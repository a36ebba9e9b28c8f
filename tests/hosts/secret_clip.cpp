// A Windows helper that copies a text the way a password manager does: the
// text (CF_UNICODETEXT) together with one of the registered formats that
// mark it as secret. Run inside a PC of the virtual LAN.
//
//   secret_clip HEX MARK HOLD_MS
//     HEX      the text as UTF-8, in hex
//     MARK     none | exclude | ignore | history0 | history1
//              (ExcludeClipboardContentFromMonitorProcessing, Clipboard
//              Viewer Ignore, CanIncludeInClipboardHistory with the DWORD 0
//              or 1; the first two hold a DWORD 0 too)
//     HOLD_MS  how long the helper stays the clipboard's owner afterwards
//
// Prints "copied" once the clipboard is closed. Exit codes: 0 done, 1 a call
// failed, 2 usage.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_console.h"

namespace {

struct MarkRow {
    const char *word;
    const char *format; // null: no mark
    DWORD value;
};

const MarkRow MARKS[] = {
    {"none", nullptr, 0},
    {"exclude", "ExcludeClipboardContentFromMonitorProcessing", 0},
    {"ignore", "Clipboard Viewer Ignore", 0},
    {"history0", "CanIncludeInClipboardHistory", 0},
    {"history1", "CanIncludeInClipboardHistory", 1},
};

HGLOBAL block_of(const void *bytes, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    void *p = block != nullptr ? GlobalLock(block) : nullptr;
    if (p == nullptr) {
        return nullptr;
    }
    memcpy(p, bytes, size);
    GlobalUnlock(block);
    return block;
}

int copy(const char *utf8, const MarkRow &mark) {
    int chars = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    wchar_t *wide = (wchar_t *)calloc((size_t)chars, sizeof(wchar_t));
    if (wide == nullptr || MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, chars) == 0) {
        fprintf(stderr, "secret_clip: the text is not UTF-8\n");
        return 1;
    }
    // SetClipboardData needs an owner window: after OpenClipboard(NULL) an
    // EmptyClipboard leaves none, and the data is refused.
    HWND owner = CreateWindowExA(0, "STATIC", "secret_clip", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    if (owner == nullptr || !OpenClipboard(owner)) {
        fprintf(stderr, "secret_clip: OpenClipboard failed (%lu)\n", GetLastError());
        return 1;
    }
    EmptyClipboard();
    int result = 0;
    if (SetClipboardData(CF_UNICODETEXT, block_of(wide, (size_t)chars * sizeof(wchar_t))) ==
        nullptr) {
        fprintf(stderr, "secret_clip: SetClipboardData(CF_UNICODETEXT) failed\n");
        result = 1;
    }
    if (mark.format != nullptr) {
        UINT format = RegisterClipboardFormatA(mark.format);
        if (format == 0 ||
            SetClipboardData(format, block_of(&mark.value, sizeof mark.value)) == nullptr) {
            fprintf(stderr, "secret_clip: SetClipboardData(%s) failed\n", mark.format);
            result = 1;
        }
    }
    CloseClipboard();
    free(wide);
    return result;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: secret_clip HEX none|exclude|ignore|history0|history1 HOLD_MS\n");
        return 2;
    }
    static char text[TEXT_SIZE];
    if (decode_hex(argv[1], text, sizeof text) != 0) {
        fprintf(stderr, "secret_clip: bad hex\n");
        return 2;
    }
    const MarkRow *mark = nullptr;
    for (const MarkRow &row : MARKS) {
        if (strcmp(argv[2], row.word) == 0) {
            mark = &row;
        }
    }
    if (mark == nullptr) {
        fprintf(stderr, "secret_clip: unknown mark %s\n", argv[2]);
        return 2;
    }
    int result = copy(text, *mark);
    if (result == 0) {
        printf("copied\n");
        fflush(stdout);
        // Messages are served meanwhile: the next clipboard owner's
        // EmptyClipboard sends this window WM_DESTROYCLIPBOARD and waits.
        DWORD hold = (DWORD)strtoul(argv[3], nullptr, 10);
        DWORD start = GetTickCount();
        for (DWORD spent = 0; spent < hold; spent = GetTickCount() - start) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, hold - spent, QS_ALLINPUT);
            MSG message;
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageA(&message);
            }
        }
    }
    return result;
}
