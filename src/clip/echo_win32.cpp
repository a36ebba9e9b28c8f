// The echo of a pulled copy's write, shown from the copy's head.
//
// Order of events that matters:
// - echo_expect runs with the clipboard open, before the write; the write's
//   notification may then run nested inside its CloseClipboard (Wine sends
//   it from there), before echo_closed could read the sequence number. Only
//   the window that holds the clipboard can change it until that close, so
//   a notification inside it that finds the window still the owner is the
//   echo.
// - After the close the sequence number is kept: every later emptying or
//   write, by any program, moves it, so a notification that finds it
//   unchanged and the window still the owner reads what this write left.
// - CF_TEXT of a CF_UNICODETEXT is its conversion in the ANSI code page of
//   CF_LOCALE (default characters for what the code page lacks), up to its
//   first NUL. The conversion is character by character, so the first bytes
//   of it come from the first units alone: a unit gives at least one byte
//   (two units of a surrogate pair at least one), so 2 x bound + 2 units
//   give at least `bound` bytes, and a pair the head's end splits lies
//   beyond them.
#include "clip/echo.h"

#include <stdlib.h>
#include <string.h>

#include "diag/balance.h"

namespace {

struct Expected {
    HWND window;
    wchar_t *head;
    uint32_t kept;  // units of the head
    int whole;      // the head is the whole text
    int closing;    // the write's CloseClipboard has not returned yet
    DWORD sequence; // the clipboard's sequence number after it
};
Expected expected;

uint32_t head_units(uint32_t bound) {
    return bound > (UINT32_MAX - 2) / 2 ? UINT32_MAX : 2 * bound + 2;
}

} // namespace

void echo_forget() {
    if (expected.head != nullptr) {
        free(expected.head);
        balance_give(BALANCE_HEAP);
    }
    memset(&expected, 0, sizeof expected);
}

void echo_expect(HWND window, const wchar_t *text, uint32_t units, uint32_t bound) {
    echo_forget();
    uint32_t kept = units < head_units(bound) ? units : head_units(bound);
    wchar_t *head = (wchar_t *)malloc(((size_t)kept + 1) * sizeof(wchar_t));
    if (head == nullptr) {
        return;
    }
    balance_take(BALANCE_HEAP);
    memcpy(head, text, (size_t)kept * sizeof(wchar_t));
    expected.window = window;
    expected.head = head;
    expected.kept = kept;
    expected.whole = kept == units;
    expected.closing = 1;
}

void echo_closed() {
    if (expected.head != nullptr && expected.closing) {
        expected.closing = 0;
        expected.sequence = GetClipboardSequenceNumber();
    }
}

int echo_shown(HWND window, EchoCodePage code_page, uint32_t bound, char *out) {
    Expected e = expected;
    expected.head = nullptr;
    echo_forget();
    int shown = 0;
    if (e.head != nullptr && e.window == window && GetClipboardOwner() == window &&
        (e.closing || GetClipboardSequenceNumber() == e.sequence) &&
        (e.whole || e.kept >= head_units(bound))) {
        uint32_t units = e.kept;
        UINT page = code_page();
        int n = units > 0
                    ? WideCharToMultiByte(page, 0, e.head, (int)units, nullptr, 0, nullptr, nullptr)
                    : 0;
        char *ansi = n > 0 ? (char *)malloc((size_t)n) : nullptr;
        if (units == 0) {
            out[0] = '\0';
            shown = 1;
        } else if (ansi != nullptr &&
                   WideCharToMultiByte(page, 0, e.head, (int)units, ansi, n, nullptr, nullptr) ==
                       n &&
                   (e.whole || (uint32_t)n >= bound)) {
            uint32_t length = (uint32_t)n < bound ? (uint32_t)n : bound;
            // CF_TEXT ends at its first NUL, as the read of it would.
            length = (uint32_t)strnlen(ansi, length);
            memcpy(out, ansi, length);
            out[length] = '\0';
            shown = 1;
        }
        free(ansi);
    }
    if (e.head != nullptr) {
        free(e.head);
        balance_give(BALANCE_HEAP);
    }
    return shown;
}
