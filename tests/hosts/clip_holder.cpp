// clip_holder: another program that keeps the clipboard open, as clipboard
// managers, remote-desktop clients and Office do. Run inside a PC (same Wine
// prefix and display as the program under test), driven line by line:
//
//   hold       opens the clipboard and keeps it open; answers "held", or
//              "busy" when it could not be opened
//   release    closes it again; answers "released"
//   quit       closes it if held and ends; answers "bye"
//
// Starts with "ready". Every answer is one line on stdout, flushed. The
// clipboard is opened for a window of this program's own, and only this
// thread touches it; while it is held nothing else needs this thread.
#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace {

void say(const char *line) {
    printf("%s\n", line);
    fflush(stdout);
}

} // namespace

int main() {
    HWND window = CreateWindowExA(0, "STATIC", "clip_holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    int held = 0;
    char line[64];
    say("ready");
    while (fgets(line, sizeof line, stdin) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strcmp(line, "hold") == 0) {
            if (!held) {
                held = OpenClipboard(window) ? 1 : 0;
            }
            say(held ? "held" : "busy");
        } else if (strcmp(line, "release") == 0) {
            if (held) {
                CloseClipboard();
                held = 0;
            }
            say("released");
        } else if (strcmp(line, "quit") == 0) {
            break;
        } else {
            say("?");
        }
    }
    if (held) {
        CloseClipboard();
    }
    say("bye");
    return 0;
}
