// The echo of a pulled text's write on Wine's real clipboard, owned by
// message-only windows (no display needed): the text shown from the copy's
// head is, byte for byte, the cut of the CF_TEXT that Wine makes of the
// write, and any change after the write is not taken for its echo.
#include "clip/echo.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "diag/balance.h"

namespace {

HWND window(const char *name) {
    return CreateWindowExA(0, "STATIC", name, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                           nullptr);
}

HWND ours() {
    static HWND w = window("echo-ours");
    return w;
}

HWND others() {
    static HWND w = window("echo-other");
    return w;
}

// The code page of the open clipboard's CF_TEXT: its CF_LOCALE's ANSI code
// page, as the program asks it.
unsigned locale_code_page() {
    HANDLE data = GetClipboardData(CF_LOCALE);
    const LCID *locale = data != nullptr ? (const LCID *)GlobalLock(data) : nullptr;
    DWORD number = 0;
    if (locale != nullptr) {
        GetLocaleInfoA(*locale, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER, (LPSTR)&number,
                       sizeof number / sizeof(char));
        GlobalUnlock(data);
    }
    return number != 0 ? number : CP_ACP;
}

void put(UINT format, const void *data, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    memcpy(GlobalLock(block), data, size);
    GlobalUnlock(block);
    ASSERT_NE(nullptr, SetClipboardData(format, block));
}

// Writes `text` as a pulled text is written (by `ours`, emptied first,
// CF_UNICODETEXT alone or with the CF_LOCALE `locale`), expecting its echo
// for a shown text of `bound` bytes. The CloseClipboard has returned when
// `closed`.
void write_pulled(const std::wstring &text, uint32_t bound, LCID locale = 0, bool closed = true) {
    ASSERT_TRUE(OpenClipboard(ours()));
    ASSERT_TRUE(EmptyClipboard());
    echo_expect(ours(), text.c_str(), (uint32_t)text.size(), bound);
    put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    if (locale != 0) {
        put(CF_LOCALE, &locale, sizeof locale);
    }
    ASSERT_TRUE(CloseClipboard());
    if (closed) {
        echo_closed();
    }
}

// The first `bound` bytes of the clipboard's CF_TEXT, as a change
// notification reads them (Wine makes that CF_TEXT now).
std::string cf_text_cut(uint32_t bound) {
    EXPECT_TRUE(OpenClipboard(ours()));
    HANDLE data = GetClipboardData(CF_TEXT);
    std::string cut;
    const char *text = data != nullptr ? (const char *)GlobalLock(data) : nullptr;
    if (text != nullptr) {
        size_t length = strnlen(text, GlobalSize(data));
        cut.assign(text, length < bound ? length : bound);
        GlobalUnlock(data);
    }
    CloseClipboard();
    return cut;
}

// What the echo's notification shows, or "(read CF_TEXT)" when the echo
// module leaves it to the read.
std::string shown(uint32_t bound) {
    EXPECT_TRUE(OpenClipboard(ours()));
    std::string out(bound + 1, '\x7f');
    int taken = echo_shown(ours(), locale_code_page, bound, &out[0]);
    CloseClipboard();
    if (!taken) {
        return "(read CF_TEXT)";
    }
    EXPECT_EQ(nullptr, memchr(out.data(), '\x7f', strlen(out.c_str()))) << "bytes not written";
    return std::string(out.c_str());
}

std::wstring repeated(const wchar_t *piece, size_t units) {
    std::wstring text;
    while (text.size() < units) {
        text += piece;
    }
    return text;
}

struct ShownCase {
    const char *what;
    std::wstring text;
    uint32_t bound;
    LCID locale; // put beside the text, or 0: Wine adds this thread's
};

TEST(Echo, TheShownTextIsTheCutOfTheCfTextWineMakes) {
    const ShownCase cases[] = {
        {"Japanese and ASCII, whole", L"日本語のテキスト and ASCII", 8000, 0},
        {"emoji, which code page 932 lacks", L"絵文字 😀🎉 の行", 8000, 0},
        {"CR LF lines", L"一行目\r\n二行目\r\nthird\r\n", 8000, 0},
        {"a lone LF", L"first\nsecond\n", 8000, 0},
        {"a cut inside a double-byte character", L"ab日本語", 3, 0},
        {"a cut after one", L"ab日本語", 4, 0},
        {"unconvertible and best-fit letters", L"한국어 é ü ß Ω ‰ €", 8000, 0},
        {"empty", L"", 8000, 0},
        {"NUM_ClpTextLen 0", L"日本語", 0, 0},
        {"a long text cut at 8,000 bytes", repeated(L"日本語 😀 ASCII\r\n", 200000), 8000, 0},
        {"a long text of emoji pairs, the head ending inside one", L"a" + repeated(L"😀", 50000),
         1000, 0},
        {"a long text of ASCII", repeated(L"abcdefghij", 100000), 8000, 0},
        {"CF_LOCALE of code page 1252", L"é ü 日本 ß", 8000, 0x0409},
        {"a long text in code page 1252", repeated(L"é日x", 90000), 5000, 0x0409},
    };
    for (const ShownCase &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t heap = balance_of(BALANCE_HEAP);
        write_pulled(c.text, c.bound, c.locale);
        std::string got = shown(c.bound);
        std::string want = cf_text_cut(c.bound);
        EXPECT_EQ(want, got);
        EXPECT_LE(want.size(), c.bound);
        EXPECT_EQ(heap, balance_of(BALANCE_HEAP)) << "the head is let go once used";
    }
}

// Each row: what happens between the pulled write and its notification.
struct ChangeCase {
    const char *what;
    void (*between)();
    bool echo;
};

void nothing() {}

void another_program_copies() {
    ASSERT_TRUE(OpenClipboard(others()));
    ASSERT_TRUE(EmptyClipboard());
    put(CF_TEXT, "other", 6);
    ASSERT_TRUE(CloseClipboard());
}

void another_program_adds_a_format() {
    ASSERT_TRUE(OpenClipboard(others()));
    put(CF_TEXT, "added", 6);
    ASSERT_TRUE(CloseClipboard());
}

void we_write_again() {
    ASSERT_TRUE(OpenClipboard(ours()));
    ASSERT_TRUE(EmptyClipboard());
    put(CF_UNICODETEXT, L"a frame's text", sizeof L"a frame's text");
    ASSERT_TRUE(CloseClipboard());
}

void another_program_reads() {
    ASSERT_TRUE(OpenClipboard(others()));
    EXPECT_NE(nullptr, GetClipboardData(CF_TEXT));
    ASSERT_TRUE(CloseClipboard());
}

void forgotten() {
    echo_forget();
}

TEST(Echo, OnlyTheWriteItselfIsTakenForItsEcho) {
    const ChangeCase cases[] = {
        {"nothing: the echo", nothing, true},
        {"another program only read it: the echo", another_program_reads, true},
        {"another program copied", another_program_copies, false},
        {"another program added a format without emptying", another_program_adds_a_format, false},
        {"we wrote another text", we_write_again, false},
        {"forgotten", forgotten, false},
    };
    const std::wstring text = repeated(L"受信したコピー ", 30000);
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t heap = balance_of(BALANCE_HEAP);
        write_pulled(text, 8000);
        c.between();
        std::string got = shown(8000);
        if (c.echo) {
            EXPECT_EQ(cf_text_cut(8000), got);
        } else {
            EXPECT_EQ("(read CF_TEXT)", got);
        }
        EXPECT_EQ("(read CF_TEXT)", shown(8000)) << "an expectation serves one notification";
        EXPECT_EQ(heap, balance_of(BALANCE_HEAP));
    }
}

TEST(Echo, InsideTheWritesOwnCloseItIsTheEchoAndALargerCutIsRead) {
    const std::wstring text = repeated(L"日本語 ", 30000);
    // A notification handled inside the CloseClipboard, before echo_closed.
    write_pulled(text, 8000, 0, false);
    EXPECT_EQ(cf_text_cut(8000), shown(8000));
    echo_closed();
    EXPECT_EQ("(read CF_TEXT)", shown(8000));
    // NUM_ClpTextLen raised between the write and its echo: the head kept
    // cannot give the longer cut, so CF_TEXT is read.
    write_pulled(text, 100);
    EXPECT_EQ("(read CF_TEXT)", shown(8000));
    // A short text is kept whole: any cut can be given.
    write_pulled(L"短い", 1);
    EXPECT_EQ(cf_text_cut(8000), shown(8000));
}

} // namespace
