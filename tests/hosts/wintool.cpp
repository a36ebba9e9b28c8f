// wintool: what only Win32 can see, for the tests on the virtual LAN. Run
// inside a PC (same Wine prefix and display as the program under test).
//
// xdotool cannot match non-ASCII window titles on these displays, and it
// cannot see control ids, check states or the keyboard focus; this can.
// Output is UTF-8. Wine turns the Unix command line into UTF-16 with the Unix
// locale's charset, and LANG=ja_JP.UTF-8 without that glibc locale installed
// mangles every non-ASCII byte; so an argument may also come as
// "@utf8:" followed by the hex of its UTF-8 bytes (the LAN tool always sends
// non-ASCII arguments that way).
//
//   wintool find CLASS|- TITLE|-            first matching top-level window
//   wintool wait CLASS|- TITLE|- TIMEOUT_MS the same, waiting for it
//   wintool list                            every top-level window
//       one line each: HWND \t L T R B \t VISIBLE \t CLASS \t TITLE
//   wintool controls HWND                   every descendant window:
//       HWND \t ID \t CLASS \t STYLE \t L T R B \t CHECKED|- \t TEXT
//   wintool rect HWND                       L T R B (screen coordinates)
//   wintool text HWND [ID]                  text of the window (or its child ID)
//   wintool topmost HWND | visible HWND     1 or 0
//   wintool workarea                        L T R B of the work area
//   wintool cursor                          X Y
//   wintool focus [HWND]                    HWND \t ID \t CLASS of the control with
//                                           the keyboard focus in HWND's thread
//                                           (default: the foreground thread)
//   wintool activate HWND                   SetForegroundWindow
//   wintool post HWND MSG WPARAM LPARAM     PostMessage (numbers: C syntax)
//   wintool acp                             the ANSI and OEM code pages, and the
//                                           keyboard layout: "932 932 0411"
//   wintool dpi                             the screen's DPI and the small-icon
//                                           size: "192 32 32"
//   wintool echo ARG...                     each argument as received (UTF-8, then
//                                           its UTF-16 units in hex)
//   wintool idle                            sleeps until killed: keeps the PC's Wine
//                                           session (server, services) warm
//
// Texts in lines are escaped: backslash, tab, CR and LF as \\ \t \r \n.
// "text" prints the text as it is, then one LF.
// Exit codes: 0 done, 1 no such window (or the call failed), 2 usage.
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const int kUtf8Bytes = 8192;
const int kTextChars = 4096;
const int kClassChars = 256;
const UINT kTextTimeoutMs = 2000;
const DWORD kPollMs = 50;

enum { kOk = 0, kNone = 1, kUsage = 2 };

// Writes `len` UTF-16 units (or up to the NUL with -1) as UTF-8, escaped
// for a tab-separated line when `escape`.
void put_text(const wchar_t *text, int len, bool escape) {
    static char buf[kUtf8Bytes * 2];
    char utf8[kUtf8Bytes];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, len, utf8, sizeof utf8, NULL, NULL);
    if (n > 0 && len == -1) {
        n--; // the converted NUL
    }
    int out = 0;
    for (int i = 0; i < n && out < (int)sizeof buf - 2; i++) {
        char c = utf8[i];
        const char *esc = NULL;
        if (escape) {
            esc = c == '\\'   ? "\\\\"
                  : c == '\t' ? "\\t"
                  : c == '\r' ? "\\r"
                  : c == '\n' ? "\\n"
                              : NULL;
        }
        if (esc) {
            buf[out++] = esc[0];
            buf[out++] = esc[1];
        } else {
            buf[out++] = c;
        }
    }
    fwrite(buf, 1, out, stdout);
}

// The text of any window, also of a control in another process: GetWindowText
// only reads captions across processes, WM_GETTEXT is marshalled.
void window_text(HWND hwnd, wchar_t *text, int chars) {
    DWORD_PTR got = 0;
    text[0] = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, chars, (LPARAM)text, SMTO_ABORTIFHUNG,
                             kTextTimeoutMs, &got)) {
        text[0] = 0;
    }
    text[chars - 1] = 0;
}

unsigned long handle_value(HWND hwnd) {
    return (unsigned long)(uintptr_t)hwnd;
}

bool parse_number(const wchar_t *s, unsigned long *value) {
    wchar_t *end = NULL;
    *value = wcstoul(s, &end, 0);
    return end != s && *end == 0;
}

bool parse_window(const wchar_t *s, HWND *hwnd) {
    unsigned long v;
    if (!parse_number(s, &v)) {
        return false;
    }
    *hwnd = (HWND)(uintptr_t)v;
    return IsWindow(*hwnd) != 0;
}

void print_rect(const RECT &r) {
    printf("%ld %ld %ld %ld", r.left, r.top, r.right, r.bottom);
}

void print_window_line(HWND hwnd) {
    wchar_t cls[kClassChars];
    wchar_t title[kTextChars];
    RECT r = {0, 0, 0, 0};
    if (!GetClassNameW(hwnd, cls, kClassChars)) {
        cls[0] = 0;
    }
    window_text(hwnd, title, kTextChars);
    GetWindowRect(hwnd, &r);
    printf("0x%08lx\t", handle_value(hwnd));
    print_rect(r);
    printf("\t%d\t", IsWindowVisible(hwnd) ? 1 : 0);
    put_text(cls, -1, true);
    printf("\t");
    put_text(title, -1, true);
    printf("\n");
}

const wchar_t *any_or(const wchar_t *arg) {
    return wcscmp(arg, L"-") == 0 ? NULL : arg;
}

int cmd_find(const wchar_t *cls, const wchar_t *title, DWORD timeout_ms) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND hwnd = FindWindowW(any_or(cls), any_or(title));
        if (hwnd) {
            print_window_line(hwnd);
            return kOk;
        }
        if (GetTickCount() - start >= timeout_ms) {
            fprintf(stderr, "wintool: no such window\n");
            return kNone;
        }
        Sleep(kPollMs);
    }
}

BOOL CALLBACK list_one(HWND hwnd, LPARAM) {
    print_window_line(hwnd);
    return TRUE;
}

// Check state for check boxes and radio buttons; -1 for every other control.
int check_state(HWND hwnd, const wchar_t *cls, LONG style) {
    if (_wcsicmp(cls, L"Button") != 0) {
        return -1;
    }
    switch (style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: {
        DWORD_PTR state = 0;
        SendMessageTimeoutW(hwnd, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, kTextTimeoutMs, &state);
        return (int)state;
    }
    default:
        return -1;
    }
}

BOOL CALLBACK control_one(HWND hwnd, LPARAM) {
    wchar_t cls[kClassChars];
    wchar_t text[kTextChars];
    RECT r = {0, 0, 0, 0};
    if (!GetClassNameW(hwnd, cls, kClassChars)) {
        cls[0] = 0;
    }
    LONG style = GetWindowLongW(hwnd, GWL_STYLE);
    window_text(hwnd, text, kTextChars);
    GetWindowRect(hwnd, &r);
    printf("0x%08lx\t%d\t", handle_value(hwnd), GetDlgCtrlID(hwnd));
    put_text(cls, -1, true);
    printf("\t%08lx\t", (unsigned long)style);
    print_rect(r);
    int checked = check_state(hwnd, cls, style);
    if (checked < 0) {
        printf("\t-\t");
    } else {
        printf("\t%d\t", checked);
    }
    put_text(text, -1, true);
    printf("\n");
    return TRUE;
}

int cmd_focus(int argc, wchar_t **argv) {
    DWORD thread = 0;
    if (argc > 2) {
        HWND hwnd;
        if (!parse_window(argv[2], &hwnd)) {
            fprintf(stderr, "wintool: no such window\n");
            return kNone;
        }
        thread = GetWindowThreadProcessId(hwnd, NULL);
    }
    GUITHREADINFO info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(thread, &info)) {
        fprintf(stderr, "wintool: GetGUIThreadInfo failed (%lu)\n", GetLastError());
        return kNone;
    }
    if (!info.hwndFocus) {
        printf("0x00000000\t0\t-\n");
        return kOk;
    }
    wchar_t cls[kClassChars];
    if (!GetClassNameW(info.hwndFocus, cls, kClassChars)) {
        cls[0] = 0;
    }
    printf("0x%08lx\t%d\t", handle_value(info.hwndFocus), GetDlgCtrlID(info.hwndFocus));
    put_text(cls, -1, true);
    printf("\n");
    return kOk;
}

const wchar_t kHexArg[] = L"@utf8:";
const int kHexArgLen = 6;

int hex_digit(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Replaces each "@utf8:HEX" argument by its text. The decoded strings live
// until the program ends. False for a malformed one.
bool decode_arguments(int argc, wchar_t **argv) {
    for (int i = 1; i < argc; i++) {
        if (wcsncmp(argv[i], kHexArg, kHexArgLen) != 0) {
            continue;
        }
        const wchar_t *hex = argv[i] + kHexArgLen;
        size_t digits = wcslen(hex);
        if (digits % 2 != 0 || digits / 2 >= kUtf8Bytes) {
            return false;
        }
        char bytes[kUtf8Bytes];
        int n = 0;
        for (size_t d = 0; d < digits; d += 2) {
            int hi = hex_digit(hex[d]);
            int lo = hex_digit(hex[d + 1]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            bytes[n++] = (char)(hi * 16 + lo);
        }
        wchar_t *text = (wchar_t *)LocalAlloc(LMEM_FIXED, (n + 1) * sizeof(wchar_t));
        if (!text) {
            return false;
        }
        int chars = n ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, n, text, n) : 0;
        if (n && chars <= 0) {
            return false;
        }
        text[chars] = 0;
        argv[i] = text;
    }
    return true;
}

int usage() {
    fprintf(stderr, "usage: wintool find|wait|list|controls|rect|text|topmost|visible|"
                    "workarea|cursor|focus|activate|post ... (see wintool.cpp)\n");
    return kUsage;
}

// Commands that take one window as their first argument.
int window_command(const wchar_t *cmd, int argc, wchar_t **argv) {
    HWND hwnd;
    if (!parse_window(argv[2], &hwnd)) {
        fprintf(stderr, "wintool: no such window\n");
        return kNone;
    }
    if (wcscmp(cmd, L"controls") == 0) {
        EnumChildWindows(hwnd, control_one, 0);
        return kOk;
    }
    if (wcscmp(cmd, L"rect") == 0) {
        RECT r;
        if (!GetWindowRect(hwnd, &r)) {
            return kNone;
        }
        print_rect(r);
        printf("\n");
        return kOk;
    }
    if (wcscmp(cmd, L"text") == 0) {
        if (argc > 3) {
            unsigned long id;
            if (!parse_number(argv[3], &id)) {
                return usage();
            }
            hwnd = GetDlgItem(hwnd, (int)id);
            if (!hwnd) {
                fprintf(stderr, "wintool: no control %lu\n", id);
                return kNone;
            }
        }
        wchar_t text[kTextChars];
        window_text(hwnd, text, kTextChars);
        put_text(text, -1, false);
        printf("\n");
        return kOk;
    }
    if (wcscmp(cmd, L"topmost") == 0) {
        printf("%d\n", (GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) ? 1 : 0);
        return kOk;
    }
    if (wcscmp(cmd, L"visible") == 0) {
        printf("%d\n", IsWindowVisible(hwnd) ? 1 : 0);
        return kOk;
    }
    if (wcscmp(cmd, L"activate") == 0) {
        return SetForegroundWindow(hwnd) ? kOk : kNone;
    }
    if (wcscmp(cmd, L"post") == 0) {
        unsigned long msg, wp, lp;
        if (argc < 6 || !parse_number(argv[3], &msg) || !parse_number(argv[4], &wp) ||
            !parse_number(argv[5], &lp)) {
            return usage();
        }
        return PostMessageW(hwnd, msg, (WPARAM)wp, (LPARAM)lp) ? kOk : kNone;
    }
    return usage();
}

int dispatch(int argc, wchar_t **argv) {
    if (argc < 2) {
        return usage();
    }
    const wchar_t *cmd = argv[1];
    if (wcscmp(cmd, L"find") == 0 && argc == 4) {
        return cmd_find(argv[2], argv[3], 0);
    }
    if (wcscmp(cmd, L"wait") == 0 && argc == 5) {
        unsigned long ms;
        if (!parse_number(argv[4], &ms)) {
            return usage();
        }
        return cmd_find(argv[2], argv[3], ms);
    }
    if (wcscmp(cmd, L"list") == 0) {
        EnumWindows(list_one, 0);
        return kOk;
    }
    if (wcscmp(cmd, L"workarea") == 0) {
        RECT r;
        if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) {
            return kNone;
        }
        print_rect(r);
        printf("\n");
        return kOk;
    }
    if (wcscmp(cmd, L"cursor") == 0) {
        POINT p;
        if (!GetCursorPos(&p)) {
            return kNone;
        }
        printf("%ld %ld\n", p.x, p.y);
        return kOk;
    }
    if (wcscmp(cmd, L"focus") == 0) {
        return cmd_focus(argc, argv);
    }
    if (wcscmp(cmd, L"acp") == 0) {
        printf("%u %u %04lx\n", GetACP(), GetOEMCP(),
               (unsigned long)((uintptr_t)GetKeyboardLayout(0) & 0xffff));
        return kOk;
    }
    if (wcscmp(cmd, L"dpi") == 0) {
        HDC screen = GetDC(NULL);
        printf("%d %d %d\n", GetDeviceCaps(screen, LOGPIXELSY), GetSystemMetrics(SM_CXSMICON),
               GetSystemMetrics(SM_CYSMICON));
        ReleaseDC(NULL, screen);
        return kOk;
    }
    if (wcscmp(cmd, L"echo") == 0) {
        for (int i = 2; i < argc; i++) {
            put_text(argv[i], -1, true);
            for (const wchar_t *c = argv[i]; *c; c++) {
                printf(" %04x", (unsigned)*c);
            }
            printf("\n");
        }
        return kOk;
    }
    if (wcscmp(cmd, L"idle") == 0) {
        for (;;) {
            Sleep(INFINITE);
        }
    }
    if (argc >= 3) {
        return window_command(cmd, argc, argv);
    }
    return usage();
}

} // namespace

int main() {
    // Bytes as they are: no LF to CR LF on a pipe.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || !decode_arguments(argc, argv)) {
        return usage();
    }
    int rc = dispatch(argc, argv);
    fflush(stdout);
    LocalFree(argv);
    return rc;
}
