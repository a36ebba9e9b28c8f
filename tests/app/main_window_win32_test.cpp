// The text pane's peek step: it shows the pane again once the cursor has
// left the window's rectangle, edges counting as inside, and only while
// NUM_WinShow asks for a shown pane; and the tick's pause of the timer once
// nothing is left for it. The unit-test prefix has no display, so the pane is
// a message-only window with the same rectangle logic.
#include "app/main_window.h"

#include <gtest/gtest.h>

#include "shell/handles.h"
#include "shell/ticker.h"
#include "shell/tray.h"
#include "clip/counters.h"
#include "config/settings.h"
#include "resource.h"

namespace {

// A message-only window is never "visible" to IsWindowVisible (its parent is
// not), but ShowWindow still sets and clears its WS_VISIBLE style.
bool shown(HWND window) {
    return (GetWindowLongA(window, GWL_STYLE) & WS_VISIBLE) != 0;
}

class Peek : public ::testing::Test {
  protected:
    void SetUp() override {
        pane = CreateWindowExA(0, "STATIC", "", WS_POPUP, 100, 200, 50, 30, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
        ASSERT_NE(nullptr, pane);
        GetWindowRect(pane, &rect);
        main_window = pane;
    }
    void TearDown() override {
        ticker_stop();
        tray_set_shell_call(nullptr);
        send_holdoff = 0;
        notify_hold = 0;
        DestroyWindow(pane);
        main_window = nullptr;
        cursor_away = 1;
    }
    // Places the cursor; false when this Wine cannot move it.
    bool cursor_to(int x, int y) {
        SetCursorPos(x, y);
        POINT p;
        GetCursorPos(&p);
        return p.x == x && p.y == y;
    }
    HWND pane = nullptr;
    RECT rect;
};

TEST_F(Peek, ShowsThePaneOnceTheCursorIsOutsideEdgesCountingAsInside) {
    struct {
        const char *what;
        int dx, dy; // from the rectangle's right/bottom corner
        bool outside;
    } cases[] = {
        {"on the right edge", 0, -1, false},   {"on the bottom edge", -1, 0, false},
        {"on the corner", 0, 0, false},        {"one past the right", 1, -1, true},
        {"one below the bottom", -1, 1, true},
    };
    setting_store(ROW_WinShow, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!cursor_to(rect.right + c.dx, rect.bottom + c.dy)) {
            GTEST_SKIP() << "the cursor cannot be placed in this prefix";
        }
        ShowWindow(pane, SW_HIDE);
        cursor_away = 0;
        peek_tick();
        EXPECT_EQ(c.outside ? 1 : 0, cursor_away);
        EXPECT_EQ(c.outside, shown(pane));
    }
}

TEST_F(Peek, LeftAndTopEdgesCountAsInsideToo) {
    setting_store(ROW_WinShow, 1);
    for (POINT p : {POINT{rect.left, rect.top + 1}, POINT{rect.left + 1, rect.top}}) {
        if (!cursor_to(p.x, p.y)) {
            GTEST_SKIP() << "the cursor cannot be placed in this prefix";
        }
        cursor_away = 0;
        peek_tick();
        EXPECT_EQ(0, cursor_away);
    }
    ASSERT_TRUE(cursor_to(rect.left - 1, rect.top));
    peek_tick();
    EXPECT_EQ(1, cursor_away);
}

TEST_F(Peek, AHiddenSettingKeepsThePaneHidden) {
    setting_store(ROW_WinShow, 0);
    if (!cursor_to(rect.right + 10, rect.bottom + 10)) {
        GTEST_SKIP() << "the cursor cannot be placed in this prefix";
    }
    ShowWindow(pane, SW_HIDE);
    cursor_away = 0;
    peek_tick();
    EXPECT_EQ(1, cursor_away) << "the wait for the cursor is over";
    EXPECT_FALSE(shown(pane));
}

TEST_F(Peek, NothingHappensWhileTheCursorIsNotAwaited) {
    setting_store(ROW_WinShow, 1);
    ShowWindow(pane, SW_HIDE);
    cursor_away = 1;
    peek_tick();
    EXPECT_FALSE(shown(pane));
}

void CALLBACK no_tick(HWND, UINT, UINT_PTR, DWORD) {}

BOOL WINAPI no_shell(DWORD, PNOTIFYICONDATAA) {
    return TRUE;
}

TEST_F(Peek, AMouseMoveHidesThePaneStartsTheWaitAndWakesTheTimer) {
    ASSERT_EQ(0, ticker_start(pane, no_tick));
    ticker_pause();
    ShowWindow(pane, SW_SHOW);
    cursor_away = 1;
    EXPECT_EQ(0, main_wnd_proc(pane, WM_MOUSEMOVE, 0, MAKELPARAM(3, 4)));
    EXPECT_EQ(0, cursor_away);
    EXPECT_FALSE(shown(pane));
    EXPECT_EQ(1, ticker_running()) << "the pane's return needs ticks";
}

// One tick, then: does the timer still run? It pauses only when neither
// counter, nor the icon's return to idle, nor the pane has work left.
TEST_F(Peek, TheTickPausesTheTimerOnlyWhenNothingIsLeft) {
    struct {
        const char *what;
        uint32_t send_holdoff, notify_hold;
        int icon;
        bool pane_waits, cursor_inside;
        int running;
    } cases[] = {
        {"nothing counts", 0, 0, IDI_IDLE, false, false, 0},
        {"a hold-off with ticks left", 2, 0, IDI_IDLE, false, false, 1},
        {"a hold-off on its last tick", 1, 0, IDI_IDLE, false, false, 0},
        {"the icon's hold on its last tick: idle comes next tick", 0, 1, IDI_SENT, false, false, 1},
        {"the icon turns idle on this tick", 0, 0, IDI_RECEIVED, false, false, 0},
        {"the pane waits with the cursor on it", 0, 0, IDI_IDLE, true, true, 1},
        {"the pane comes back on this tick", 0, 0, IDI_IDLE, true, false, 0},
    }; // the pane's cases last: they need a cursor this prefix can place
    tray_set_shell_call(no_shell);
    setting_store(ROW_WinShow, 1);
    ASSERT_EQ(0, ticker_start(pane, no_tick));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.pane_waits) {
            int x = c.cursor_inside ? (rect.left + rect.right) / 2 : rect.right + 20;
            if (!cursor_to(x, (rect.top + rect.bottom) / 2)) {
                GTEST_SKIP() << "the cursor cannot be placed in this prefix";
            }
        }
        send_holdoff = c.send_holdoff;
        notify_hold = c.notify_hold;
        current_icon = c.icon;
        cursor_away = c.pane_waits ? 0 : 1;
        ticker_wake();
        tick_proc(pane, WM_TIMER, 0, 0);
        EXPECT_EQ(c.running, ticker_running());
    }
}

} // namespace

namespace {

// Work loaded without its wake (a slip in some module's event) is not left
// for good: once the main window has handled a message, a sleeping timer
// with work waiting runs again; with nothing waiting it keeps sleeping.
TEST_F(Peek, AnyMessageWakesASleepingTimerThatHasWorkWaiting) {
    const struct {
        const char *what;
        UINT message;
        uint32_t send_holdoff;
        int running;
    } cases[] = {
        {"nothing waits, a message without a row", WM_NULL, 0, 0},
        {"nothing waits, a paint", WM_PAINT, 0, 0},
        {"a hold-off loaded unwoken, a message without a row", WM_NULL, 3, 1},
        {"a hold-off loaded unwoken, a paint", WM_PAINT, 3, 1},
    };
    tray_set_shell_call(no_shell);
    current_icon = IDI_IDLE;
    ASSERT_EQ(0, ticker_start(pane, no_tick));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ticker_pause();
        send_holdoff = c.send_holdoff;
        main_wnd_proc(pane, c.message, 0, 0);
        EXPECT_EQ(c.running, ticker_running());
    }
}

} // namespace
