// The tray icon's records and its picture switching, through the shell seam:
// no shell runs in the unit-test prefix, and these tests count the calls the
// shell would get.
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "shell/handles.h"
#include "app/main_window.h"
#include "resource.h"

namespace {

struct ShellCall {
    DWORD message;
    NOTIFYICONDATAA record;
};

std::vector<ShellCall> shell_calls;
BOOL shell_answer = TRUE;

BOOL WINAPI fake_shell(DWORD message, PNOTIFYICONDATAA data) {
    ShellCall call;
    call.message = message;
    memset(&call.record, 0, sizeof call.record);
    memcpy(&call.record, data, 88);
    shell_calls.push_back(call);
    return shell_answer;
}

class Tray : public ::testing::Test {
  protected:
    void SetUp() override {
        tray_set_shell_call(fake_shell);
        shell_calls.clear();
        shell_answer = TRUE;
        app_instance = GetModuleHandleA(nullptr);
        main_window = (HWND)0x4242;
        current_icon = 0;
    }
    void TearDown() override {
        tray_set_shell_call(nullptr);
        main_window = nullptr;
    }
};

void expect_icon_record(const NOTIFYICONDATAA &r) {
    EXPECT_EQ(88u, r.cbSize);
    EXPECT_EQ((HWND)0x4242, r.hWnd);
    EXPECT_EQ(1u, r.uID);
    EXPECT_EQ(7u, r.uFlags);
    EXPECT_EQ(0x401u, r.uCallbackMessage);
    char tip[64] = "Tavlon";
    EXPECT_EQ(0, memcmp(tip, r.szTip, sizeof tip)) << "the rest of the tip is zero";
}

TEST_F(Tray, AddShowsIdleWithTheFullRecord) {
    current_icon = IDI_SENT; // asked for before the icon existed
    tray_add();
    ASSERT_EQ(1u, shell_calls.size());
    EXPECT_EQ((DWORD)NIM_ADD, shell_calls[0].message);
    expect_icon_record(shell_calls[0].record);
    EXPECT_EQ(IDI_IDLE, current_icon);
}

TEST_F(Tray, SetIconCallsTheShellOnlyForANewPicture) {
    tray_add();
    struct {
        int icon;
        size_t calls; // shell calls this request makes
    } steps[] = {
        {IDI_IDLE, 0}, {IDI_SENT, 1}, {IDI_SENT, 0}, {IDI_RECEIVED, 1},
        {IDI_IDLE, 1}, {IDI_IDLE, 0}, {IDI_IDLE, 0},
    };
    for (const auto &step : steps) {
        shell_calls.clear();
        tray_set_icon(step.icon);
        ASSERT_EQ(step.calls, shell_calls.size()) << "icon " << step.icon;
        EXPECT_EQ(step.icon, current_icon);
        if (step.calls != 0) {
            EXPECT_EQ((DWORD)NIM_MODIFY, shell_calls[0].message);
            expect_icon_record(shell_calls[0].record);
        }
    }
}

TEST_F(Tray, ARefusedSwitchStillCountsAsDone) {
    tray_add();
    shell_answer = FALSE;
    tray_set_icon(IDI_RECEIVED);
    EXPECT_EQ(IDI_RECEIVED, current_icon);
    shell_calls.clear();
    tray_set_icon(IDI_RECEIVED);
    EXPECT_TRUE(shell_calls.empty());
}

TEST_F(Tray, RemoveSendsOnlyTheIdentity) {
    tray_add();
    tray_set_icon(IDI_SENT);
    shell_calls.clear();
    tray_remove();
    ASSERT_EQ(1u, shell_calls.size());
    EXPECT_EQ((DWORD)NIM_DELETE, shell_calls[0].message);
    const NOTIFYICONDATAA &r = shell_calls[0].record;
    EXPECT_EQ(88u, r.cbSize);
    EXPECT_EQ((HWND)0x4242, r.hWnd);
    EXPECT_EQ(1u, r.uID);
    EXPECT_EQ(0u, r.uFlags);
    EXPECT_EQ(nullptr, r.hIcon);
    EXPECT_EQ(0, current_icon);
}

TEST_F(Tray, TaskbarCreatedIsKnownBeforeTheFirstMessage) {
    EXPECT_NE(0u, taskbar_created_msg);
    EXPECT_EQ(RegisterWindowMessageA("TaskbarCreated"), taskbar_created_msg);
}

// The window procedure compares every message with "TaskbarCreated" first and
// adds the icon again, showing idle whatever it showed before.
TEST_F(Tray, TaskbarCreatedAddsTheIconAgainShowingIdle) {
    tray_add();
    tray_set_icon(IDI_RECEIVED);
    shell_calls.clear();
    main_wnd_proc(nullptr, taskbar_created_msg, 0, 0);
    ASSERT_EQ(1u, shell_calls.size());
    EXPECT_EQ((DWORD)NIM_ADD, shell_calls[0].message);
    EXPECT_EQ(IDI_IDLE, current_icon);
}

TEST_F(Tray, OnlyTheRightButtonPressOpensTheMenu) {
    // Anything else returns at once; a menu would need a shell and a display.
    for (LPARAM event : {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONUP, WM_MOUSEMOVE}) {
        EXPECT_EQ(0, main_wnd_proc(nullptr, WM_TRAYICON, 1, event));
    }
    EXPECT_TRUE(shell_calls.empty());
}

TEST_F(Tray, UnknownCommandsDoNothing) {
    for (WPARAM id : {0u, 40003u, 40005u, 1u}) {
        EXPECT_EQ(0, main_wnd_proc(nullptr, WM_COMMAND, id, 0));
    }
    EXPECT_TRUE(shell_calls.empty());
    EXPECT_EQ(0, current_icon);
}

} // namespace
