// Frames in the clipboard exchange, against Wine's real clipboard and its
// real code page 932: what a taken frame puts on the clipboard, how each of a
// copy's datagrams is written once, and what a change sends in its frame.
// Message-only windows stand in for the main window; no socket is opened.
#include "clip/exchange.h"
#include "clip/pairing.h"
#include "clip/unicode.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "diag/debug_log.h"
#include "diag/fault.h"
#include "net/frame.h"
#include "resource.h"
#include "shell/handles.h"
#include "shell/tray.h"

namespace {

std::vector<std::string> calls;

void record_call(const char *call) {
    calls.push_back(call);
}

BOOL WINAPI no_shell(DWORD, PNOTIFYICONDATAA) {
    return TRUE;
}

LRESULT CALLBACK viewer_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DRAWCLIPBOARD) {
        clip_board_changed(window, wParam, lParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND message_window(const char *class_name, WNDPROC proc) {
    WNDCLASSA window_class;
    memset(&window_class, 0, sizeof window_class);
    window_class.lpfnWndProc = proc;
    window_class.lpszClassName = class_name;
    RegisterClassA(&window_class);
    return CreateWindowExA(0, class_name, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                           nullptr);
}

std::wstring utf16(const std::string &utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), &out[0], n);
    return out;
}

int count(const char *call) {
    int n = 0;
    for (const std::string &c : calls) {
        n += c == call;
    }
    return n;
}

const uint32_t A = 0x0B00000A; // a sender's address

class Frames : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        viewer = message_window("FramesTestViewer", DefWindowProcA);
        notified = message_window("FramesTestNotified", viewer_proc);
        owner = message_window("FramesTestOwner", DefWindowProcA);
    }

    void SetUp() override {
        ASSERT_EQ(932u, GetACP()) << "these cases are CP932's";
        fault_reset();
        fault_arm("socket", 1, 10050, -1);
        tray_set_shell_call(no_shell);
        main_window = viewer;
        setting_store(ROW_ClpTextLen, 8000);
        setting_store(ROW_DontSendTime, 2);
        setting_store(ROW_IconNotifTime, 10);
        setting_store(ROW_SendFrames, 1);
        ASSERT_EQ(0, alloc_clip_text());
        next_viewer = nullptr;
        send_holdoff = 0;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        pairing_reset();
        calls.clear();
        exchange_set_observer(record_call);
        put_text("before");
    }

    void TearDown() override {
        exchange_set_observer(nullptr);
        setting_store(ROW_SendFrames, 0);
        fault_reset();
    }

    static void put_text(const char *text) {
        ASSERT_TRUE(OpenClipboard(owner));
        EmptyClipboard();
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, strlen(text) + 1);
        memcpy(GlobalLock(block), text, strlen(text));
        GlobalUnlock(block);
        SetClipboardData(CF_TEXT, block);
        CloseClipboard();
    }

    static void put_unicode(const std::wstring &text) {
        ASSERT_TRUE(OpenClipboard(owner));
        EmptyClipboard();
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (text.size() + 1) * 2);
        memcpy(GlobalLock(block), text.data(), text.size() * 2);
        GlobalUnlock(block);
        SetClipboardData(CF_UNICODETEXT, block);
        CloseClipboard();
    }

    static std::wstring clipboard_unicode() {
        std::wstring out = L"<none>";
        if (OpenClipboard(owner)) {
            HANDLE data = GetClipboardData(CF_UNICODETEXT);
            if (data != nullptr) {
                out = (const wchar_t *)GlobalLock(data);
                GlobalUnlock(data);
            }
            CloseClipboard();
        }
        return out;
    }

    static std::string clipboard_ansi() {
        std::string out = "<none>";
        if (OpenClipboard(owner)) {
            HANDLE data = GetClipboardData(CF_TEXT);
            if (data != nullptr) {
                out = (const char *)GlobalLock(data);
                GlobalUnlock(data);
            }
            CloseClipboard();
        }
        return out;
    }

    static Judged classic(const char *text, uint16_t tag) {
        Judged j;
        memset(&j, 0, sizeof j);
        j.kind = DATAGRAM_CLASSIC;
        j.classic = CLIP_ACCEPTED;
        j.text = text;
        j.length = (uint32_t)strlen(text);
        j.pairing_tag = tag;
        return j;
    }

    static Judged frame(const char *utf8, uint32_t sequence) {
        Judged j;
        memset(&j, 0, sizeof j);
        j.kind = DATAGRAM_FRAME;
        j.frame = FRAME_TAKEN;
        j.header.sequence = sequence;
        j.text = utf8;
        j.length = (uint32_t)strlen(utf8);
        return j;
    }

    static HWND viewer, notified, owner;
};

HWND Frames::viewer, Frames::notified, Frames::owner;

TEST_F(Frames, ATakenFramePutsItsTextOnTheClipboardAsUnicode) {
    const std::string text = u8"日本語 😀 한 é ～ 〜";
    ClipBoardRecvFrameFunc(text.data(), (uint32_t)text.size());
    EXPECT_TRUE(clipboard_unicode() == utf16(text));
    // Windows makes CF_TEXT from it: what CP932 lacks becomes "?".
    std::string ansi = clipboard_ansi();
    EXPECT_EQ(0u, ansi.find("日本語 ")) << ansi;
    EXPECT_NE(std::string::npos, ansi.find('?')) << ansi;
    EXPECT_EQ(1, count("SetClipboardData"));
    EXPECT_EQ(count("GlobalAlloc"), 1);
    EXPECT_EQ(2u, send_holdoff) << "its echo is held off like a classic receipt's";
    EXPECT_EQ(10u, notify_hold);
    EXPECT_EQ(IDI_RECEIVED, current_icon);
}

TEST_F(Frames, AFrameIsCutAtACharacterBoundaryForTheReceiversCapacity) {
    // CP932 bytes: a 1, あ 2, い 2, 😀 "??" 2, b 1.
    const std::string text = u8"aあい😀b";
    struct Case {
        int32_t capacity;
        const char *kept; // UTF-8
    } cases[] = {
        {0, ""},        {1, u8"a"},      {2, u8"aあ"},    {3, u8"aあ"},     {4, u8"aあい"},
        {5, u8"aあい"}, {6, u8"aあい😀"}, {7, u8"aあい😀"}, {8, u8"aあい😀b"}, {100, u8"aあい😀b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        setting_store(ROW_ClpTextLen, c.capacity);
        put_text("before");
        ClipBoardRecvFrameFunc(text.data(), (uint32_t)text.size());
        EXPECT_TRUE(clipboard_unicode() == utf16(c.kept));
    }
}

TEST_F(Frames, AFrameWhoseBlockCannotBeHadWritesNothing) {
    // A busy clipboard (OpenClipboard failing) keeps the block for the tick's
    // retries, the same for every format; the exchange's own tests follow it.
    const char *faults[] = {"GlobalAlloc", "GlobalLock", "EmptyClipboard", "SetClipboardData"};
    for (const char *fault : faults) {
        SCOPED_TRACE(fault);
        put_text("kept");
        calls.clear();
        fault_reset();
        fault_arm(fault, 1, 5, 1);
        ClipBoardRecvFrameFunc("new", 3);
        std::string now = clipboard_ansi();
        EXPECT_TRUE(now == "kept" || (now == "<none>" && strcmp(fault, "SetClipboardData") == 0))
            << now;
        // A block had is freed exactly once, or handed to Windows.
        int handed = count("SetClipboardData") - (strcmp(fault, "SetClipboardData") == 0);
        EXPECT_EQ(count("GlobalAlloc") - (strcmp(fault, "GlobalAlloc") == 0),
                  count("GlobalFree") + handed);
    }
}

struct Arrival {
    char what;        // 'c' tagged classic, 'u' untagged classic, 'f' frame, 't' tick
    const char *text; // classic: ANSI; frame: UTF-8
    int writes_after; // clipboard writes so far, once this has been handled
};

TEST_F(Frames, EachCopyIsWrittenOnceAndTheTickWritesAClassicDatagramWithoutItsFrame) {
    struct Story {
        const char *name;
        std::vector<Arrival> arrivals;
        const wchar_t *ends_with;
        int writes;
    } stories[] = {
        {"classic then frame",
         {{'c', "classic", 0}, {'f', u8"frame 〜", 1}, {'t', nullptr, 1}},
         L"frame \x301C",
         1},
        {"frame then classic",
         {{'f', u8"frame 〜", 1}, {'c', "classic", 1}, {'t', nullptr, 1}},
         L"frame \x301C",
         1},
        {"frame lost", {{'c', "classic", 0}, {'t', nullptr, 1}, {'t', nullptr, 1}}, L"classic", 1},
        {"untagged classic at once", {{'u', "untagged", 1}}, L"untagged", 1},
    };
    for (const Story &story : stories) {
        SCOPED_TRACE(story.name);
        pairing_reset();
        put_text("before");
        calls.clear();
        for (const Arrival &a : story.arrivals) {
            Judged j;
            if (a.what == 'c' || a.what == 'u') {
                j = classic(a.text, a.what == 'c' ? 0x21 : 0);
            } else if (a.what == 'f') {
                j = frame(a.text, 0x10021);
            }
            if (a.what == 't') {
                // A classic datagram waits PAIRING_WAIT_MS for its frame's repeats
                // (GetTickCount may move in steps of 16 ms).
                Sleep(PAIRING_WAIT_MS + 20);
                exchange_tick();
            } else {
                exchange_received(&j, A);
            }
            EXPECT_EQ(a.writes_after, count("SetClipboardData")) << a.what;
        }
        EXPECT_TRUE(clipboard_unicode() == story.ends_with);
        EXPECT_EQ(story.writes, count("SetClipboardData"));
        EXPECT_EQ(0, pairing_pending());
    }
}

TEST_F(Frames, AChangeReadsItsUnicodeTextWhileTheClipboardIsOpenAndSendsOnce) {
    put_unicode(utf16(u8"変更 😀"));
    clip_board_changed(notified, 0, 0);
    std::vector<std::string> expected = {
        "OpenClipboard",     "GetClipboardData", "GlobalLock",   // CF_TEXT
        "GetClipboardData",  "GlobalLock",       "GlobalUnlock", // CF_UNICODETEXT
        "update_clip_board", "GlobalUnlock",     "CloseClipboard"};
    EXPECT_EQ(expected, calls);

    setting_store(ROW_SendFrames, 0);
    send_holdoff = 0;
    calls.clear();
    clip_board_changed(notified, 0, 0);
    std::vector<std::string> classic = {"OpenClipboard",     "GetClipboardData", "GlobalLock",
                                        "update_clip_board", "GlobalUnlock",     "CloseClipboard"};
    EXPECT_EQ(classic, calls) << "with frames off nothing but CF_TEXT is read";
}

TEST_F(Frames, AChangeWithoutUnicodeTextIsStillSent) {
    put_text("plain");
    fault_arm("GetClipboardData", 2, 5, 1);
    clip_board_changed(notified, 0, 0);
    EXPECT_EQ(1, count("update_clip_board"));
    EXPECT_STREQ("plain", clip_text);
}

// What a change's frame carries: the whole Unicode text when its classic
// datagram was not cut; else the characters the classic cut kept, one it
// split whole.
TEST(UnicodeFrameText, CarriesWhatTheClassicDatagramCarries) {
    ASSERT_EQ(932u, GetACP());
    const std::wstring text = utf16(u8"aあい😀b〜"); // CP932: a, 2, 2, "??", b, "?" = 9
    struct Case {
        uint32_t classic_bytes;
        const char *carried;
    } cases[] = {
        {0, ""},
        {1, u8"a"},
        {2, u8"aあ"},
        {3, u8"aあ"},
        {4, u8"aあい"},
        {6, u8"aあい😀"},
        {7, u8"aあい😀"},
        {8, u8"aあい😀b"},
        {9, u8"aあい😀b〜"},
        {8000, u8"aあい😀b〜"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.classic_bytes);
        const char *utf8 = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(0, unicode_frame_text(text.data(), (uint32_t)text.size(), 9, c.classic_bytes, 932,
                                        &utf8, &length));
        EXPECT_EQ(std::string(c.carried), std::string(utf8, length));
    }
}

// CF_TEXT made in another code page (the copying program's input language
// was not Japanese) is measured in that code page: Cyrillic is two bytes a
// letter in CP932 and "?" (one byte) in CP1252.
TEST(UnicodeFrameText, MeasuresTheCutInTheCodePageOfTheCopy) {
    const std::wstring text = L"\x0416\x0416\x0416\x0416"; // ЖЖЖЖ
    struct Case {
        unsigned code_page;
        uint32_t ansi_bytes;
        size_t carried_units;
    } cases[] = {{1252, 4, 2}, {932, 8, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code_page);
        const char *utf8;
        uint32_t length;
        ASSERT_EQ(0, unicode_frame_text(text.data(), (uint32_t)text.size(), c.ansi_bytes, 2,
                                        c.code_page, &utf8, &length));
        EXPECT_EQ(c.carried_units * 2, length) << "two UTF-8 bytes a letter";
    }
}

// What the measure above relies on: Windows (and Wine) make CF_TEXT from
// CF_UNICODETEXT in the code page of CF_LOCALE, not in CP_ACP.
TEST_F(Frames, CfTextIsMadeInTheCodePageOfCfLocale) {
    ASSERT_TRUE(OpenClipboard(owner));
    EmptyClipboard();
    const wchar_t text[] = L"\x0416\x0416";
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof text);
    memcpy(GlobalLock(block), text, sizeof text);
    GlobalUnlock(block);
    SetClipboardData(CF_UNICODETEXT, block);
    HGLOBAL locale = GlobalAlloc(GMEM_MOVEABLE, sizeof(LCID));
    *(LCID *)GlobalLock(locale) = 0x0409; // English (United States): code page 1252
    GlobalUnlock(locale);
    SetClipboardData(CF_LOCALE, locale);
    CloseClipboard();
    EXPECT_EQ("??", clipboard_ansi());
}

TEST(UnicodeFrameText, AnUncutCopyCarriesAllItsUnicodeText) {
    // The classic datagram was not cut (ANSI 3 of 3 bytes): nothing is cut,
    // even where the Unicode text measures longer than its CF_TEXT.
    // (Literals outside CP932 stay out of the macros, which quote their
    // arguments as plain strings.)
    const std::string emoji = u8"😀😀😀";
    const std::wstring text = utf16(emoji);
    const char *utf8;
    uint32_t length;
    ASSERT_EQ(0, unicode_frame_text(text.data(), (uint32_t)text.size(), 3, 3, 932, &utf8, &length));
    EXPECT_EQ(emoji, std::string(utf8, length));
}

TEST(UnicodeFrameText, NeverExceedsTheLargestFrame) {
    std::wstring text(40000, L'\x3042'); // あ: 3 UTF-8 bytes each
    const char *utf8;
    uint32_t length;
    ASSERT_EQ(0, unicode_frame_text(text.data(), (uint32_t)text.size(), 80000, 80000, 932, &utf8,
                                    &length));
    EXPECT_EQ(length, (uint32_t)FRAME_PLAIN_TEXT_MAX / 3 * 3);
    EXPECT_TRUE(utf8_valid(utf8, length));
}

} // namespace
