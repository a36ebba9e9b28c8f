// The text pane's peek step: it shows the pane again once the cursor has
// left the window's rectangle, edges counting as inside, and only while
// NUM_WinShow asks for a shown pane. The unit-test prefix has no display, so
// the pane is a message-only window with the same rectangle logic.
#include "app/main_window.h"

#include <gtest/gtest.h>

#include "shell/handles.h"
#include "config/settings.h"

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

TEST_F(Peek, AMouseMoveHidesThePaneAndStartsTheWait) {
    ShowWindow(pane, SW_SHOW);
    cursor_away = 1;
    EXPECT_EQ(0, main_wnd_proc(pane, WM_MOUSEMOVE, 0, MAKELPARAM(3, 4)));
    EXPECT_EQ(0, cursor_away);
    EXPECT_FALSE(shown(pane));
}

} // namespace
