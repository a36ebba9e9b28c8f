// The main window's tick and a busy clipboard: a text or a change waiting
// for the clipboard is tried only on ticks, so its wait wakes a paused timer
// and no tick may pause the timer while something still waits. The clipboard
// stays busy throughout (every OpenClipboard fails), so this program never
// touches the clipboard that other test programs of the prefix use.
#include "app/main_window.h"

#include <gtest/gtest.h>

#include "clip/counters.h"
#include "clip/exchange.h"
#include "clip/retry.h"
#include "shell/handles.h"
#include "shell/ticker.h"
#include "shell/tray.h"
#include "config/settings.h"
#include "diag/fault.h"
#include "resource.h"

namespace {

BOOL WINAPI no_shell(DWORD, PNOTIFYICONDATAA) {
    return TRUE;
}

TEST(BusyTick, AWaitWakesThePausedTickAndKeepsItRunningUntilItEnds) {
    HWND window =
        CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window);
    main_window = window;
    tray_set_shell_call(no_shell);
    ASSERT_EQ(0, alloc_clip_text());
    struct {
        const char *what;
        bool received; // else a change notification of this PC
    } cases[] = {
        {"a received text", true},
        {"a change notification", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        send_holdoff = 0;
        notify_hold = 0;
        current_icon = IDI_IDLE;
        fault_reset();
        fault_arm("OpenClipboard", 1, ERROR_ACCESS_DENIED, -1);
        ASSERT_EQ(0, ticker_start(window, tick_proc));
        ticker_pause();
        ASSERT_EQ(0, ticker_running());

        if (c.received) {
            ClipBoardRecvCallBackFunc("waits for the clipboard");
        } else {
            clip_board_changed(window, 0, 0);
        }

        ASSERT_NE(0, retry_pending());
        EXPECT_EQ(1, ticker_running()) << "the wait woke the tick";
        int ticks = 0;
        while (retry_pending() && ticks <= RETRY_TICKS) {
            tick_proc(window, WM_TIMER, 0, 0);
            ticks++;
            if (retry_pending()) {
                EXPECT_EQ(1, ticker_running()) << "paused at tick " << ticks;
            }
        }
        EXPECT_EQ(RETRY_TICKS, ticks) << "every following tick tried it, then it was given up";
        ticker_stop();
    }
    fault_reset();
    tray_set_shell_call(nullptr);
    main_window = nullptr;
    DestroyWindow(window);
}

} // namespace
