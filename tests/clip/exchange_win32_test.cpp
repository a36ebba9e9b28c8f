// The clipboard exchange against Wine's real clipboard. No display is needed:
// message-only windows can own the clipboard and join the viewer chain. No
// socket is opened: the transport is never given a window here, so every send
// attempt stops at its "no window" check (and socket() is armed to fail too).
#include "clip/exchange.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "clip/pairing.h"
#include "clip/picture_worker.h"
#include "clip/retry.h"
#include "clip/secret.h"
#include "shell/handles.h"
#include "shell/ticker.h"
#include "shell/tray.h"
#include "config/settings.h"
#include "content/serve.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/fault.h"
#include "net/status.h"
#include "resource.h"

namespace {

// What the exchange did, in order: its OS calls and send attempts.
std::vector<std::string> calls;
// When set, the named call overwrites `scribble` first (a receive buffer
// freed and reused while the callback runs).
const char *scribble_at;
char *scribble;

void record_call(const char *call) {
    calls.push_back(call);
    if (scribble_at != nullptr && strcmp(call, scribble_at) == 0 && scribble != nullptr) {
        memset(scribble, 'X', strlen(scribble));
    }
}

BOOL WINAPI no_shell(DWORD, PNOTIFYICONDATAA) {
    return TRUE;
}

// The window the notifications go to, standing in for the main window.
LRESULT CALLBACK viewer_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DRAWCLIPBOARD:
        clip_board_changed(window, wParam, lParam);
        return 0;
    case WM_CHANGECBCHAIN:
        viewer_chain_changed(wParam, lParam);
        return 0;
    case WM_PICTURE_DONE:
        picture_worker_event(wParam, lParam);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// A window that only records the chain messages it is given.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
std::vector<Seen> seen;

LRESULT CALLBACK recorder_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DRAWCLIPBOARD || message == WM_CHANGECBCHAIN) {
        seen.push_back({message, wParam, lParam});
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

int count(const char *call) {
    int n = 0;
    for (const std::string &c : calls) {
        n += c == call;
    }
    return n;
}

// The file's text with CR LF read as LF: the log is a text-mode file.
std::string read_file(const char *path) {
    std::string out;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        out.append(buffer, n);
    }
    fclose(f);
    std::string lf;
    for (size_t i = 0; i < out.size(); i++) {
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) {
            lf += out[i];
        }
    }
    return lf;
}

class Exchange : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // log.txt lands in the current directory: give this program its own.
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        snprintf(work_dir, sizeof work_dir, "%stavlon_exchange_%lu", temp,
                 (unsigned long)GetCurrentProcessId());
        CreateDirectoryA(work_dir, nullptr);
        SetCurrentDirectoryA(work_dir);
        viewer = message_window("ExchangeTestViewer", viewer_proc);
        other = message_window("ExchangeTestRecorder", recorder_proc);
        owner = message_window("ExchangeTestOwner", DefWindowProcA);
    }

    void SetUp() override {
        ASSERT_NE(nullptr, viewer);
        fault_reset();
        fault_arm("socket", 1, 10050, -1);
        tray_set_shell_call(no_shell);
        main_window = viewer;
        setting_store(ROW_ClpTextLen, 8000);
        setting_store(ROW_DontSendTime, 2);
        setting_store(ROW_IconNotifTime, 10);
        ASSERT_EQ(0, alloc_clip_text());
        next_viewer = nullptr;
        send_holdoff = 0;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        debug_log_enable(1);
        debug_log_reset();
        calls.clear();
        seen.clear();
        scribble_at = nullptr;
        scribble = nullptr;
        exchange_set_observer(record_call);
        ASSERT_EQ(0, retry_pending()) << "an earlier test left a retry waiting";
    }

    void TearDown() override {
        // A text or change still waiting for the clipboard is settled on the
        // ticks to come, so the next test starts with none.
        fault_reset();
        for (int tick = 0; tick <= RETRY_TICKS && retry_pending(); tick++) {
            exchange_tick();
        }
        exchange_set_observer(nullptr);
        debug_log_enable(0);
        fault_reset();
    }

    // Puts CF_TEXT on the clipboard as another program would: `size` bytes
    // of block, filled from `bytes` (no terminator added).
    static void put_block(const char *bytes, size_t length, size_t size) {
        ASSERT_TRUE(OpenClipboard(owner));
        EmptyClipboard();
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        memcpy(GlobalLock(block), bytes, length);
        GlobalUnlock(block);
        SetClipboardData(CF_TEXT, block);
        CloseClipboard();
    }

    static void put_text(const char *text) {
        put_block(text, strlen(text), strlen(text) + 1);
    }

    static std::string clipboard_text() {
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

    static std::string log_text() {
        return read_file("log.txt");
    }

    static char work_dir[MAX_PATH];
    static HWND viewer, other, owner;
};

char Exchange::work_dir[MAX_PATH];
HWND Exchange::viewer;
HWND Exchange::other;
HWND Exchange::owner;

// ---- the change notification ----------------------------------------------

struct ChangeCase {
    const char *what;
    const char *text;
    int32_t capacity;
    uint32_t holdoff_before;
    const char *shown; // clip_text afterwards
    bool sent;
};

const ChangeCase change_cases[] = {
    {"a text is shown and sent", "hello", 8000, 0, "hello", true},
    {"a long text is cut to the capacity", "abcdefghij", 5, 0, "abcde", true},
    {"an empty text is a change too", "", 8000, 0, "", true},
    // "ああ" in CP932 is 82 A0 82 A0: the cut falls inside the second one.
    {"the cut is by bytes", "\x82\xa0\x82\xa0", 3, 0, "\x82\xa0\x82", true},
    {"a capacity of 0 keeps nothing", "hello", 0, 0, "", true},
    {"within the hold-off it is shown, not sent", "hello", 8000, 3, "hello", false},
};

TEST_F(Exchange, ChangeNotificationShowsCutsAndSendsOutsideTheHoldOff) {
    for (const ChangeCase &c : change_cases) {
        SCOPED_TRACE(c.what);
        setting_store(ROW_ClpTextLen, c.capacity);
        ASSERT_EQ(0, alloc_clip_text());
        put_text(c.text);
        send_holdoff = c.holdoff_before;
        notify_hold = 7;
        current_icon = IDI_IDLE;
        calls.clear();
        debug_log_reset();

        clip_board_changed(viewer, 0, 0);

        EXPECT_STREQ(c.shown, clip_text);
        EXPECT_EQ(c.sent ? 1 : 0, count("update_clip_board"));
        EXPECT_EQ(2u, send_holdoff) << "every text change loads NUM_DontSendTime";
        EXPECT_EQ(c.sent ? 10u : 7u, notify_hold);
        EXPECT_EQ(c.sent ? IDI_SENT : IDI_IDLE, current_icon);
        std::string log = log_text();
        // The whole text is logged, before the cut (CP932 bytes of the line).
        EXPECT_NE(std::string::npos,
                  log.find(std::string("クリップボードの内容が変更された: ") + c.text + "\n"))
            << log;
        if (!c.sent) {
            EXPECT_NE(std::string::npos, log.find("送信待ち時間中 残り=3\n")) << log;
        }
        EXPECT_EQ(1, count("OpenClipboard"));
        EXPECT_EQ(1, count("CloseClipboard"));
        EXPECT_EQ(count("GlobalLock"), count("GlobalUnlock"));
    }
}

// The clipboard stays open across the send, and is closed after it.
TEST_F(Exchange, ChangeNotificationSendsWhileTheClipboardIsOpen) {
    put_text("order");
    clip_board_changed(viewer, 0, 0);
    std::vector<std::string> expected = {"OpenClipboard",     "GetClipboardData", "GlobalLock",
                                         "update_clip_board", "GlobalUnlock",     "CloseClipboard"};
    EXPECT_EQ(expected, calls);
}

// Another program's CF_TEXT need not end within its block. Wine's clipboard
// always terminates what it hands out, so the block comes through the seam.
HGLOBAL unterminated_block;

HANDLE WINAPI unterminated_text(UINT format) {
    return format == CF_TEXT ? unterminated_block : nullptr;
}

TEST_F(Exchange, ChangeNotificationReadsNoFurtherThanTheBlock) {
    put_text("the real clipboard's text");
    unterminated_block = GlobalAlloc(GMEM_MOVEABLE, 8);
    ASSERT_NE(nullptr, unterminated_block);
    ASSERT_EQ(8u, GlobalSize(unterminated_block));
    memcpy(GlobalLock(unterminated_block), "abcdefgh", 8);
    GlobalUnlock(unterminated_block);
    exchange_set_clipboard_data_call(unterminated_text);
    clip_board_changed(viewer, 0, 0);
    exchange_set_clipboard_data_call(nullptr);
    GlobalFree(unterminated_block);
    EXPECT_STREQ("abcdefgh", clip_text);
    EXPECT_NE(std::string::npos, log_text().find("変更された: abcdefgh\n")) << log_text();
}

struct NothingReadCase {
    const char *what;
    const char *fault; // null: the clipboard holds no CF_TEXT
};

const NothingReadCase nothing_read_cases[] = {
    {"the clipboard cannot be opened", "OpenClipboard"},
    {"the text cannot be had", "GetClipboardData"},
    {"the data cannot be locked", "GlobalLock"},
    {"the clipboard holds no text", nullptr},
};

TEST_F(Exchange, ChangeWithoutReadableTextChangesNothingAndIsForwarded) {
    UINT picture = RegisterClipboardFormatA("Tavlon test picture");
    for (const NothingReadCase &c : nothing_read_cases) {
        SCOPED_TRACE(c.what);
        strcpy(clip_text, "before");
        if (c.fault != nullptr) {
            put_text("new text");
            fault_arm(c.fault, 1, ERROR_ACCESS_DENIED, 1);
        } else {
            ASSERT_TRUE(OpenClipboard(owner));
            EmptyClipboard();
            HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4);
            SetClipboardData(picture, block);
            CloseClipboard();
        }
        send_holdoff = 0;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        next_viewer = other;
        calls.clear();
        seen.clear();

        clip_board_changed(viewer, 11, 22);

        EXPECT_STREQ("before", clip_text);
        EXPECT_EQ(0, count("update_clip_board"));
        EXPECT_EQ(0u, send_holdoff);
        EXPECT_EQ(0u, notify_hold);
        EXPECT_EQ(IDI_IDLE, current_icon);
        EXPECT_EQ(1, count("CloseClipboard"));
        EXPECT_EQ(count("GlobalLock") - (c.fault && !strcmp(c.fault, "GlobalLock")),
                  count("GlobalUnlock"));
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ((UINT)WM_DRAWCLIPBOARD, seen[0].message);
        EXPECT_EQ(11u, seen[0].wParam);
        EXPECT_EQ(22, seen[0].lParam);
        fault_reset();
    }
}

// A copy that holds only a picture (a screenshot) goes, with offers on,
// only as an offer made once its PNG is back from the worker, and only when
// a text of the same copy would go: not within the hold-off, not with a
// secret mark. No text: clip_text and the pane keep what they showed.
struct PictureCase {
    const char *what;
    const char *mark; // a registered format put beside it, or null
    uint32_t holdoff_before;
    int32_t limit_kb;
    bool sent;
    int listening; // the TCP listener is open
};

const PictureCase picture_cases[] = {
    {"a screenshot is offered once it is a PNG", nullptr, 0, 16384, true, 1},
    {"within the hold-off it is not sent", nullptr, 3, 16384, false, 1},
    {"a secret mark keeps it home", "ExcludeClipboardContentFromMonitorProcessing", 0, 16384, false,
     1},
    {"so does the viewer-ignore mark", "Clipboard Viewer Ignore", 0, 16384, false, 1},
    // Its PNG (about 12 KB of noise) is beyond the limit: said, not sent.
    {"beyond NUM_ContentLimitKB it is not sent", nullptr, 0, 1, false, 1},
    // An offer would name a port where nothing of ours listens: said, not
    // sent.
    {"without the TCP listener it is not offered", nullptr, 0, 16384, false, 0},
};

int listener_open() {
    return 1;
}

int listener_closed() {
    return 0;
}

TEST_F(Exchange, ACopyOfOnlyAPictureIsOfferedWhenItMayLeave) {
    setting_store(ROW_SendFrames, 1);
    setting_store(ROW_ContentLimitKB, 16384);
    picture_worker_attach(viewer);
    const uint32_t width = 64, height = 48;
    std::vector<unsigned char> dib(40 + width * height * 4);
    uint32_t state = 12345;
    for (unsigned char &byte : dib) {
        state = state * 1103515245u + 12345u;
        byte = (unsigned char)(state >> 16);
    }
    memset(dib.data(), 0, 40);
    dib[0] = 40;
    memcpy(&dib[4], &width, 4);
    memcpy(&dib[8], &height, 4);
    dib[12] = 1;
    dib[14] = 32;
    for (const PictureCase &c : picture_cases) {
        SCOPED_TRACE(c.what);
        strcpy(clip_text, "before");
        ASSERT_TRUE(OpenClipboard(owner));
        EmptyClipboard();
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, dib.size());
        memcpy(GlobalLock(block), dib.data(), dib.size());
        GlobalUnlock(block);
        SetClipboardData(CF_DIB, block);
        if (c.mark != nullptr) {
            SetClipboardData(RegisterClipboardFormatA(c.mark),
                             GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4));
        }
        CloseClipboard();
        send_holdoff = c.holdoff_before;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        setting_store(ROW_ContentLimitKB, c.limit_kb);
        exchange_set_listening_call(c.listening ? listener_open : listener_closed);
        calls.clear();
        debug_log_reset();
        status_reset();

        clip_board_changed(viewer, 0, 0);
        // The PNG comes back through the window's messages.
        DWORD start = GetTickCount();
        while (picture_work_pending(PICTURE_TO_PNG) && GetTickCount() - start < 10000) {
            MSG message;
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageA(&message);
            }
            Sleep(5);
        }

        EXPECT_EQ(0, picture_work_pending(PICTURE_TO_PNG));
        EXPECT_EQ(c.sent ? 1 : 0, count("update_clip_board")) << log_text();
        EXPECT_STREQ("before", clip_text);
        EXPECT_EQ(2u, send_holdoff); // every change loads it, sent or not
        if (c.sent) {
            EXPECT_NE(std::string::npos, log_text().find("made into a PNG")) << log_text();
        }
        // An offer's sent icon waits for the next tick: the shell's call
        // would hold back the answers to the offer's first pulls.
        EXPECT_EQ(IDI_IDLE, current_icon);
        exchange_tick();
        EXPECT_EQ(c.sent ? IDI_SENT : IDI_IDLE, current_icon);
        bool beyond = c.limit_kb < 16384;
        EXPECT_EQ(beyond,
                  log_text().find("beyond NUM_ContentLimitKB=1, not offered") != std::string::npos)
            << log_text();
        // ...and the status window's failures say so too.
        static char status[8192];
        StatusTime now = status_time_now();
        status_format(status, sizeof status, &now, "\n");
        EXPECT_EQ(beyond, strstr(status, "beyond NUM_ContentLimitKB=1, not offered") != nullptr)
            << status;
        bool closed = c.listening == 0;
        char not_open[64];
        snprintf(not_open, sizeof not_open, "offer: TCP port %u is not open",
                 (unsigned)NUM_TcpipPort);
        EXPECT_EQ(closed, log_text().find(not_open) != std::string::npos) << log_text();
        EXPECT_EQ(closed, strstr(status, not_open) != nullptr) << status;
    }
    exchange_set_listening_call(nullptr);
    serve_clear();
    setting_store(ROW_SendFrames, 0);
    setting_store(ROW_ContentLimitKB, 0);
}

TEST_F(Exchange, ChangeIsForwardedUnchangedOnlyWhenThereIsANextViewer) {
    put_text("forward me");
    next_viewer = nullptr;
    clip_board_changed(viewer, 5, 6);
    EXPECT_TRUE(seen.empty());
    next_viewer = other;
    clip_board_changed(viewer, 5, 6);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(5u, seen[0].wParam);
    EXPECT_EQ(6, seen[0].lParam);
}

TEST_F(Exchange, JoiningTakesTheTextAtOnceAndLeavingStopsNotifications) {
    put_text("already there");
    join_viewer_chain(viewer);
    EXPECT_STREQ("already there", clip_text);
    put_text("while a member");
    EXPECT_STREQ("while a member", clip_text);
    leave_viewer_chain(viewer);
    put_text("after leaving");
    EXPECT_STREQ("while a member", clip_text);
}

// The start-up joins once the transport is open: the text already on the
// clipboard is shown and loads the hold-off, but nobody copied it now, so it
// is not sent, also when a busy clipboard has it read on a later tick. The
// next change is a copy.
TEST_F(Exchange, TheTextFoundAtTheJoinIsShownNotSentAndTheNextChangeIsSent) {
    struct {
        const char *what;
        int busy; // OpenClipboard failures at the join
    } cases[] = {
        {"the clipboard free at the join", 0},
        {"the clipboard busy at the join, read on a tick", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_text("there before the start");
        calls.clear();
        debug_log_reset();
        send_holdoff = 0;
        if (c.busy != 0) {
            fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, c.busy);
        }
        join_viewer_chain(viewer);
        for (int tick = 0; tick < c.busy; tick++) {
            EXPECT_NE(0, retry_pending());
            send_holdoff = 0;
            exchange_tick();
        }
        EXPECT_EQ(0, retry_pending());
        EXPECT_STREQ("there before the start", clip_text);
        EXPECT_EQ(0, count("update_clip_board"));
        EXPECT_EQ(2u, send_holdoff) << "it loads the hold-off as any change";
        EXPECT_NE(std::string::npos,
                  log_text().find("clip_board_changed: the text on the clipboard at start-up is "
                                  "shown, not sent\n"));
        send_holdoff = 0;
        put_text("copied after the start");
        EXPECT_EQ(1, count("update_clip_board"));
        leave_viewer_chain(viewer);
        fault_reset();
    }
}

// Every way a receipt ends gives back what it took: its global block (freed,
// or the clipboard's once SetClipboardData took it) and the open clipboard.
struct ReceiptBalanceCase {
    const char *what;
    const char *fault; // made to fail once; null: none
    int busy_for;      // OpenClipboard failures from the first try on
};

const ReceiptBalanceCase receipt_balance_cases[] = {
    {"written", nullptr, 0},
    {"no memory", "GlobalAlloc", 0},
    {"the block cannot be locked", "GlobalLock", 0},
    {"the clipboard cannot be emptied", "EmptyClipboard", 0},
    {"the clipboard does not take the block", "SetClipboardData", 0},
    {"busy, written on a later tick", nullptr, 3},
    {"busy for longer than its tries, given up", nullptr, -1},
};

TEST_F(Exchange, EveryEndOfAReceiptGivesBackWhatItTook) {
    for (const ReceiptBalanceCase &c : receipt_balance_cases) {
        for (int frame = 0; frame <= 1; frame++) {
            SCOPED_TRACE(std::string(c.what) + (frame ? ", a frame" : ", a classic text"));
            int32_t global = balance_of(BALANCE_GLOBAL);
            int32_t clipboard = balance_of(BALANCE_CLIPBOARD);
            if (c.fault != nullptr) {
                fault_arm(c.fault, 1, ERROR_ACCESS_DENIED, 1);
            }
            if (c.busy_for != 0) {
                fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, c.busy_for);
            }
            if (frame) {
                ClipBoardRecvFrameFunc("a frame's text", 14);
            } else {
                ClipBoardRecvCallBackFunc("a classic text");
            }
            for (int tick = 0; tick <= RETRY_TICKS && retry_pending(); tick++) {
                exchange_tick();
            }
            fault_reset();
            EXPECT_EQ(0, retry_pending());
            EXPECT_EQ(global, balance_of(BALANCE_GLOBAL));
            EXPECT_EQ(clipboard, balance_of(BALANCE_CLIPBOARD));
        }
    }
}

// A newer text frees the one that waits for a busy clipboard.
TEST_F(Exchange, ATextThatWaitsAndGivesWayIsFreed) {
    int32_t global = balance_of(BALANCE_GLOBAL);
    fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, 2);
    ClipBoardRecvCallBackFunc("first");
    EXPECT_EQ(global + 1, balance_of(BALANCE_GLOBAL)) << "it waits, still ours";
    ClipBoardRecvCallBackFunc("second");
    EXPECT_EQ(global + 1, balance_of(BALANCE_GLOBAL)) << "only the newer one waits";
    fault_reset();
    exchange_tick();
    EXPECT_EQ(0, retry_pending());
    EXPECT_EQ("second", clipboard_text());
    EXPECT_EQ(global, balance_of(BALANCE_GLOBAL));
}

// ---- the chain repair -------------------------------------------------------

TEST_F(Exchange, ChainChangeRepairsForwardsOrDrops) {
    HWND leaving = (HWND)0x1234;
    HWND follower = (HWND)0x5678;
    struct {
        const char *what;
        HWND next_before;
        HWND leaving;
        HWND next_after;
        size_t forwarded;
    } cases[] = {
        {"our successor leaves: it is replaced, not forwarded", other, other, follower, 0},
        {"another window leaves: forwarded", other, leaving, other, 1},
        {"no successor: dropped", nullptr, leaving, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        next_viewer = c.next_before;
        seen.clear();
        viewer_chain_changed((WPARAM)c.leaving, (LPARAM)follower);
        EXPECT_EQ(c.next_after, next_viewer);
        ASSERT_EQ(c.forwarded, seen.size());
        if (c.forwarded != 0) {
            EXPECT_EQ((UINT)WM_CHANGECBCHAIN, seen[0].message);
            EXPECT_EQ((WPARAM)c.leaving, seen[0].wParam);
            EXPECT_EQ((LPARAM)follower, seen[0].lParam);
        }
    }
}

// ---- the receive callback ---------------------------------------------------

TEST_F(Exchange, ReceivedTextLandsOnTheClipboardInStepOrder) {
    setting_store(ROW_DontSendTime, 0);
    put_text("old");
    char buffer[] = "from the LAN";
    scribble = buffer;
    scribble_at = "OpenClipboard";

    ClipBoardRecvCallBackFunc(buffer);

    EXPECT_EQ("from the LAN", clipboard_text()) << "the callback works on its own copy";
    std::vector<std::string> expected = {"GlobalAlloc",   "GlobalLock",     "GlobalUnlock",
                                         "OpenClipboard", "EmptyClipboard", "SetClipboardData",
                                         "CloseClipboard"};
    EXPECT_EQ(expected, calls);
    EXPECT_EQ(2u, send_holdoff) << "at least 2 ticks, even with NUM_DontSendTime 0";
    EXPECT_EQ(10u, notify_hold);
    EXPECT_EQ(IDI_RECEIVED, current_icon);
    std::string log = log_text();
    EXPECT_NE(std::string::npos,
              log.find("ClipBoardRecvCallBackFunc: called pText=from the LAN\n"));
    EXPECT_NE(std::string::npos, log.find("ClipBoardRecvCallBackFunc: pGMemBlkTop=from the LAN\n"));
}

TEST_F(Exchange, ReceivedTextIsCutToTheCapacityAndEchoIsHeldOff) {
    setting_store(ROW_ClpTextLen, 4);
    setting_store(ROW_DontSendTime, 5);
    ASSERT_EQ(0, alloc_clip_text());
    join_viewer_chain(viewer);
    send_holdoff = 0; // joining took the clipboard's text and loaded it
    calls.clear();

    ClipBoardRecvCallBackFunc("abcdefgh");

    EXPECT_EQ("abcd", clipboard_text());
    // The write's own notification ran inside the callback: shown, not sent.
    EXPECT_STREQ("abcd", clip_text);
    EXPECT_EQ(0, count("update_clip_board"));
    EXPECT_NE(std::string::npos, log_text().find("送信待ち時間中 残り=5\n"));
    leave_viewer_chain(viewer);
}

struct RecvFailureCase {
    const char *fault;
    const char *line;
    bool holdoff_loaded;
    int closes;
    const char *clipboard_after;
    bool icon_switched;
    int frees; // GlobalFree calls by the callback itself
};

// A busy clipboard keeps the block for the ticks to come (the busy tests
// below follow it further).
const RecvFailureCase recv_failure_cases[] = {
    {"GlobalAlloc", "ClipBoardRecvCallBackFunc: GlobalAlloc failed\n", false, 0, "old", false, 0},
    {"GlobalLock", "ClipBoardRecvCallBackFunc: GlobalLock failed\n", false, 0, "old", false, 1},
    {"OpenClipboard", "ClipBoardRecvCallBackFunc: OpenClipboard failed\n", true, 0, "old", false,
     0},
    {"EmptyClipboard", "ClipBoardRecvCallBackFunc: EmptyClipboard failed\n", true, 1, "old", false,
     1},
    {"SetClipboardData", "ClipBoardRecvCallBackFunc: SetClipboardData failed\n", true, 1, "<none>",
     true, 1},
};

TEST_F(Exchange, ReceiveFailuresLogFreeOnceAndLeaveTheStateAsDocumented) {
    for (const RecvFailureCase &c : recv_failure_cases) {
        SCOPED_TRACE(c.fault);
        put_text("old");
        fault_arm(c.fault, 1, ERROR_NOT_ENOUGH_MEMORY, 1);
        send_holdoff = 0;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        calls.clear();
        debug_log_reset();

        ClipBoardRecvCallBackFunc("new");

        EXPECT_NE(std::string::npos, log_text().find(c.line)) << log_text();
        EXPECT_EQ(c.holdoff_loaded ? 2u : 0u, send_holdoff);
        EXPECT_EQ(c.icon_switched ? 10u : 0u, notify_hold);
        EXPECT_EQ(c.icon_switched ? IDI_RECEIVED : IDI_IDLE, current_icon);
        EXPECT_EQ(c.frees, count("GlobalFree"));
        EXPECT_EQ(c.closes, count("CloseClipboard"));
        EXPECT_EQ(c.clipboard_after, clipboard_text());
        fault_reset();
        // The waiting block lands on the next tick.
        if (retry_pending()) {
            exchange_tick();
            EXPECT_EQ("new", clipboard_text());
        }
    }
}

// ---- a busy clipboard -------------------------------------------------------
// Another program holds the clipboard open: OpenClipboard fails `failures`
// times in a row (-1: for as long as the test runs, well past 1 s).

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

struct BusyCase {
    const char *what;
    int failures;
    int lands_at; // the tick whose try opens the clipboard; 0: given up
};

const BusyCase busy_cases[] = {
    {"busy once", 1, 1},
    {"busy three times", 3, 3},
    {"busy nine times", 9, 9},
    {"busy until the last try", RETRY_TICKS, RETRY_TICKS},
    {"busy for longer than a second", -1, 0},
};

// The hold-off of the receipt (5 ticks) has run out by the time a late text
// is written; it is loaded again then, so the write's own notification is
// shown and not sent.
TEST_F(Exchange, ReceivedTextWaitsForABusyClipboardForUpToASecond) {
    setting_store(ROW_DontSendTime, 5);
    for (const BusyCase &c : busy_cases) {
        SCOPED_TRACE(c.what);
        put_text("old");
        join_viewer_chain(viewer);
        send_holdoff = 0;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        calls.clear();
        debug_log_reset();
        fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, c.failures);

        ClipBoardRecvCallBackFunc("late text");

        EXPECT_NE(0, retry_pending());
        EXPECT_EQ(IDI_IDLE, current_icon) << "nothing is received yet";
        EXPECT_EQ(0, count("GlobalFree"));
        int landed = 0;
        for (int tick = 1; tick <= RETRY_TICKS + 5 && retry_pending(); tick++) {
            exchange_tick();
            if (count("SetClipboardData") > 0) {
                landed = tick;
                // As after any receipt, on the tick it lands.
                EXPECT_EQ(10u, notify_hold);
                EXPECT_EQ(IDI_RECEIVED, current_icon);
            }
        }
        EXPECT_EQ(c.lands_at, landed);
        EXPECT_EQ(0, retry_pending());
        int opens = count("OpenClipboard");
        for (int tick = 0; tick < 5; tick++) {
            exchange_tick();
        }
        EXPECT_EQ(opens, count("OpenClipboard")) << "no try after the wait ended";

        std::string log = log_text();
        EXPECT_EQ(1u, occurrences(log, "ClipBoardRecvCallBackFunc: OpenClipboard failed\n")) << log;
        EXPECT_EQ(0, count("update_clip_board")) << "a late text is not sent back";
        if (c.lands_at != 0) {
            EXPECT_EQ("late text", clipboard_text());
            EXPECT_EQ(1, count("SetClipboardData"));
            EXPECT_EQ(0, count("GlobalFree")) << "the block is Windows' now";
            char line[96];
            snprintf(line, sizeof line, "retry_received_text: OpenClipboard succeeded at try %d\n",
                     c.failures + 1);
            EXPECT_EQ(1u, occurrences(log, line)) << log;
            EXPECT_NE(std::string::npos, log.find("送信待ち時間中 残り=5\n")) << log;
        } else {
            EXPECT_EQ("old", clipboard_text());
            EXPECT_EQ(0, count("SetClipboardData"));
            EXPECT_EQ(1, count("GlobalFree")) << "given up: freed, once";
            EXPECT_EQ(0u, notify_hold);
            EXPECT_EQ(IDI_IDLE, current_icon);
            char line[96];
            snprintf(line, sizeof line,
                     "retry_received_text: OpenClipboard failed %d times, text given up\n",
                     RETRY_TICKS + 1);
            EXPECT_EQ(1u, occurrences(log, line)) << log;
        }
        fault_reset();
        leave_viewer_chain(viewer);
    }
}

TEST_F(Exchange, OnlyTheNewestOfTwoTextsReceivedWhileBusyIsWritten) {
    put_text("old");
    fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, -1);
    ClipBoardRecvCallBackFunc("first");
    exchange_tick();
    exchange_tick();
    ClipBoardRecvCallBackFunc("second");
    EXPECT_EQ(1, count("GlobalFree")) << "the older block is freed at once";
    EXPECT_NE(std::string::npos,
              log_text().find("ClipBoardRecvCallBackFunc: a newer text came, the waiting one is "
                              "given up\n"))
        << log_text();
    // The newer one has a second of its own: still tried after the older's
    // would have ended.
    for (int tick = 0; tick < RETRY_TICKS - 1; tick++) {
        exchange_tick();
    }
    ASSERT_NE(0, retry_pending());
    fault_reset();
    exchange_tick();
    EXPECT_EQ("second", clipboard_text());
    EXPECT_EQ(1, count("SetClipboardData"));
    EXPECT_EQ(1, count("GlobalFree"));
    EXPECT_EQ(0, retry_pending());
}

// A local change that is sent while a received text waits leaves the other
// PCs with the newer text: the waiting one is given up, or this PC alone
// would end up with the older. A change within the hold-off is not sent, and
// the received text still lands.
TEST_F(Exchange, ASentLocalChangeOutdatesAWaitingReceivedText) {
    struct {
        const char *what;
        uint32_t holdoff_at_change;
        bool sent;
    } cases[] = {
        {"the change is sent: the waiting text is given up", 0, true},
        {"the change is held off: the waiting text lands", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_text("old");
        calls.clear();
        debug_log_reset();
        fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, 1);
        ClipBoardRecvCallBackFunc("from the LAN");
        ASSERT_NE(0, retry_pending());
        put_text("copied here");
        send_holdoff = c.holdoff_at_change;

        clip_board_changed(viewer, 0, 0);

        EXPECT_EQ(c.sent ? 1 : 0, count("update_clip_board"));
        EXPECT_EQ(c.sent ? 1 : 0, count("GlobalFree"));
        EXPECT_EQ(c.sent ? 0 : 1, retry_pending());
        exchange_tick();
        EXPECT_EQ(c.sent ? "copied here" : "from the LAN", clipboard_text());
        EXPECT_EQ(c.sent ? 0 : 1, count("SetClipboardData"));
        fault_reset();
    }
}

TEST_F(Exchange, LeavingTheChainFreesAWaitingText) {
    fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, -1);
    ClipBoardRecvCallBackFunc("never written");
    join_viewer_chain(viewer);
    calls.clear();
    leave_viewer_chain(viewer);
    EXPECT_EQ(1, count("GlobalFree"));
    EXPECT_EQ(0, retry_pending());
}

struct BusyChangeCase {
    const char *what;
    int failures;
    uint32_t holdoff_before; // send_holdoff at the notification
    int read_at;             // the tick whose try reads the change; 0: given up
    bool sent;
};

// The hold-off applies as of the tick that reads the change: 2 ticks left at
// the notification have run down by the third tick, not by the first.
const BusyChangeCase busy_change_cases[] = {
    {"busy once", 1, 0, 1, true},
    {"busy three times", 3, 0, 3, true},
    {"busy nine times", 9, 0, 9, true},
    {"busy until the last try", RETRY_TICKS, 0, RETRY_TICKS, true},
    {"busy for longer than a second", -1, 0, 0, false},
    {"read while the hold-off still runs", 1, 2, 1, false},
    {"read after the hold-off ran out", 3, 2, 3, true},
};

TEST_F(Exchange, ChangeWaitsForABusyClipboardForUpToASecond) {
    for (const BusyChangeCase &c : busy_change_cases) {
        SCOPED_TRACE(c.what);
        put_text("copied while busy");
        strcpy(clip_text, "before");
        send_holdoff = c.holdoff_before;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        next_viewer = other;
        calls.clear();
        seen.clear();
        debug_log_reset();
        fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, c.failures);

        clip_board_changed(viewer, 11, 22);

        ASSERT_EQ(1u, seen.size()) << "forwarded at once";
        EXPECT_EQ(11u, seen[0].wParam);
        EXPECT_STREQ("before", clip_text);
        EXPECT_NE(0, retry_pending());
        int read = 0;
        for (int tick = 1; tick <= RETRY_TICKS + 5 && retry_pending(); tick++) {
            exchange_tick();
            if (read == 0 && strcmp(clip_text, "before") != 0) {
                read = tick;
            }
        }
        EXPECT_EQ(c.read_at, read);
        EXPECT_EQ(0, retry_pending());
        EXPECT_EQ(1u, seen.size()) << "a retry is not forwarded again";
        EXPECT_EQ(c.sent ? 1 : 0, count("update_clip_board"));
        EXPECT_EQ(c.sent ? IDI_SENT : IDI_IDLE, current_icon);
        if (c.read_at != 0) {
            EXPECT_STREQ("copied while busy", clip_text);
        } else {
            char line[96];
            snprintf(line, sizeof line,
                     "retry_change: OpenClipboard failed %d times, change given up\n",
                     RETRY_TICKS + 1);
            EXPECT_EQ(1u, occurrences(log_text(), line)) << log_text();
        }
        fault_reset();
    }
}

// Two notifications while busy: one read, of what the clipboard holds by
// then, and one send.
TEST_F(Exchange, ANewerNotificationReplacesTheWaitingOne) {
    fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, -1);
    put_text("first copy");
    clip_board_changed(viewer, 0, 0);
    exchange_tick();
    put_text("second copy");
    clip_board_changed(viewer, 0, 0);
    for (int tick = 0; tick < RETRY_TICKS - 1; tick++) {
        exchange_tick();
    }
    ASSERT_NE(0, retry_pending()) << "the newer one's second is its own";
    fault_reset();
    exchange_tick();
    EXPECT_STREQ("second copy", clip_text);
    EXPECT_EQ(1, count("update_clip_board"));
    EXPECT_EQ(0, retry_pending());
}

// ---- the tick ------------------------------------------------------------

TEST_F(Exchange, IconReturnsToIdleOnTheFirstTickAfterTheHoldRanOut) {
    for (uint32_t k : {0u, 1u, 10u}) {
        SCOPED_TRACE(k);
        notify_hold = k;
        send_holdoff = 2;
        current_icon = IDI_SENT;
        for (uint32_t tick = 1; tick <= k; tick++) {
            exchange_tick();
            EXPECT_EQ(IDI_SENT, current_icon) << "tick " << tick;
        }
        exchange_tick();
        EXPECT_EQ(IDI_IDLE, current_icon);
        EXPECT_EQ(0u, notify_hold);
        EXPECT_EQ(k + 1 >= 2 ? 0u : 1u, send_holdoff);
    }
}

// ---- waking the tick timer ------------------------------------------------

void CALLBACK no_tick(HWND, UINT, UINT_PTR, DWORD) {}

// The timer sleeps while nothing counts, so a count loaded without a wake
// would never run out: a held-off clipboard would stay held for good, and a
// text waiting for a busy clipboard would wait for ever.
TEST_F(Exchange, EveryLoadOfACounterAndEveryWaitWakesTheSleepingTimer) {
    struct {
        const char *what;
        void (*event)();
        bool loads; // a counter
        bool waits; // a retry of a busy clipboard, a datagram's wait for its frame
    } cases[] = {
        {"a text change that is sent",
         [] {
             put_text("sent");
             clip_board_changed(viewer, 0, 0);
         },
         true, false},
        {"a text change within the hold-off",
         [] {
             put_text("held");
             send_holdoff = 3;
             clip_board_changed(viewer, 0, 0);
         },
         true, false},
        {"a text change with NUM_DontSendTime 0 (only the icon counts)",
         [] {
             setting_store(ROW_DontSendTime, 0);
             put_text("no hold-off");
             clip_board_changed(viewer, 0, 0);
         },
         true, false},
        {"a change without text",
         [] {
             ASSERT_TRUE(OpenClipboard(owner));
             EmptyClipboard();
             SetClipboardData(RegisterClipboardFormatA("Tavlon test picture"),
                              GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4));
             CloseClipboard();
             clip_board_changed(viewer, 0, 0);
         },
         false, false},
        {"a change that finds the clipboard busy (nothing counts, the read waits)",
         [] {
             put_text("busy");
             fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, 1);
             clip_board_changed(viewer, 0, 0);
         },
         false, true},
        {"a received text", [] { ClipBoardRecvCallBackFunc("received"); }, true, false},
        {"a received text that finds the clipboard busy (the hold-off loaded, the text waits)",
         [] {
             fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, 1);
             ClipBoardRecvCallBackFunc("refused");
         },
         true, true},
        {"a classic datagram that waits for its frame's repeats",
         [] {
             Judged judged;
             memset(&judged, 0, sizeof judged);
             judged.kind = DATAGRAM_CLASSIC;
             judged.classic = CLIP_ACCEPTED;
             judged.text = "tagged";
             judged.length = 6;
             judged.pairing_tag = 0x21;
             exchange_received(&judged, 0x0a000002);
         },
         false, true},
        {"a received text without memory for it (nothing is loaded)",
         [] {
             fault_arm("GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, 1);
             ClipBoardRecvCallBackFunc("no memory");
         },
         false, false},
    };
    ASSERT_EQ(0, ticker_start(viewer, no_tick));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setting_store(ROW_DontSendTime, 2);
        send_holdoff = 0;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        ticker_pause();
        c.event();
        fault_reset();
        EXPECT_EQ(c.loads, send_holdoff != 0 || notify_hold != 0);
        EXPECT_EQ(c.waits, retry_pending() != 0 || pairing_pending() != 0);
        EXPECT_EQ(c.loads || c.waits, exchange_pending() != 0) << "the tick would pause";
        EXPECT_EQ(c.loads || c.waits ? 1 : 0, ticker_running());
        // The wait settles on the coming ticks, so the next case starts with
        // none (a classic datagram's once its wait for the repeats is over).
        if (pairing_pending()) {
            Sleep(PAIRING_WAIT_MS + 20);
        }
        for (int tick = 0; tick <= RETRY_TICKS && (retry_pending() || pairing_pending()); tick++) {
            exchange_tick();
        }
    }
    ticker_stop();
}

// ---- the buffer ----------------------------------------------------------

TEST_F(Exchange, ResizeKeepsTheTextCutToTheNewCapacity) {
    struct {
        int32_t from, to;
        const char *before, *after;
    } cases[] = {
        {10, 20, "abcdefghij", "abcdefghij"},
        {10, 3, "abcdefghij", "abc"},
        {10, 10, "abc", "abc"},
        {10, 0, "abc", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        setting_store(ROW_ClpTextLen, c.from);
        ASSERT_EQ(0, alloc_clip_text());
        strcpy(clip_text, c.before);
        setting_store(ROW_ClpTextLen, c.to);
        resize_clip_text();
        EXPECT_STREQ(c.after, clip_text);
        // The next change copies up to the new capacity, and no further.
        put_text("0123456789012345678901234");
        clip_board_changed(viewer, 0, 0);
        EXPECT_EQ(std::string("0123456789012345678901234").substr(0, c.to), clip_text);
    }
}

TEST_F(Exchange, ResizeWithoutMemoryKeepsTheOldBufferAndCapacity) {
    setting_store(ROW_ClpTextLen, 10);
    ASSERT_EQ(0, alloc_clip_text());
    strcpy(clip_text, "kept");
    char *old = clip_text;
    setting_store(ROW_ClpTextLen, 60000);
    fault_arm("clip_text_alloc", 1, 0, 1);

    resize_clip_text();

    EXPECT_EQ(old, clip_text);
    EXPECT_STREQ("kept", clip_text);
    EXPECT_EQ(10, NUM_ClpTextLen);
    EXPECT_NE(std::string::npos, log_text().find("resize_clip_text: "));
    put_text("0123456789abcdef");
    clip_board_changed(viewer, 0, 0);
    EXPECT_STREQ("0123456789", clip_text);
}

TEST_F(Exchange, StartUpAllocationReportsFailure) {
    fault_arm("clip_text_alloc", 1, 0, 1);
    EXPECT_EQ(-1, alloc_clip_text());
    EXPECT_EQ(0, alloc_clip_text());
    EXPECT_STREQ("", clip_text);
}

} // namespace
