// The tray icon's records and its picture switching, through the shell seam:
// no shell runs in the unit-test prefix, and these tests count the calls the
// shell would get.
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "shell/handles.h"
#include "app/main_window.h"
#include "net/status.h"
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

// The tooltip names the last send or receipt; it reaches the shell with
// the picture's switch, and on its own when the picture already shows it.
TEST_F(Tray, TooltipFollowsTheLastEvent) {
    status_reset();
    tray_add();
    StatusTime t = {1000, 12 * 3600 + 4 * 60 + 10};
    uint32_t from = 0x0701A8C0; // 192.168.1.7
    struct {
        const char *what;
        int event; // 0 none, 1 sent, 2 received, 3 a datagram heard (no event)
        int icon;
        const char *tip; // the record's tip; null: no shell call
    } steps[] = {
        {"sent", 1, IDI_SENT, "Tavlon - 送信 12:04:10"},
        {"sent again while the picture shows it", 1, IDI_SENT, "Tavlon - 送信 12:04:11"},
        {"back to idle", 0, IDI_IDLE, "Tavlon - 送信 12:04:11"},
        {"a host heard: nothing for the tooltip", 3, IDI_IDLE, nullptr},
        {"received", 2, IDI_RECEIVED, "Tavlon - 受信 12:04:14 192.168.1.7"},
        {"quiet tick", 0, IDI_RECEIVED, nullptr},
    };
    for (const auto &step : steps) {
        if (step.event == 1) {
            status_text_sent(&t);
        } else if (step.event == 2) {
            status_text_received(from, &t);
        } else if (step.event == 3) {
            status_heard(from, HEARD_OTHER_PASSPHRASE, &t);
        }
        t.day_seconds++;
        shell_calls.clear();
        tray_set_icon(step.icon);
        if (step.tip == nullptr) {
            EXPECT_EQ(0u, shell_calls.size()) << step.what;
            continue;
        }
        ASSERT_EQ(1u, shell_calls.size()) << step.what;
        char tip[64];
        memset(tip, 0, sizeof tip);
        snprintf(tip, sizeof tip, "%s", step.tip);
        EXPECT_EQ(0, memcmp(tip, shell_calls[0].record.szTip, sizeof tip))
            << step.what << ": " << shell_calls[0].record.szTip;
    }
    status_reset();
    // With nothing to tell the tooltip is "Tavlon" again.
    tray_set_icon(IDI_IDLE);
    expect_icon_record(shell_calls.back().record);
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

// An icon image as 0x00RRGGBB pixels, rows from the top.
struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

// The colour image of an icon handle, read back through GetDIBits.
Image image_of_handle(HICON icon) {
    Image image;
    ICONINFO info;
    if (icon == nullptr || !GetIconInfo(icon, &info)) {
        return image;
    }
    BITMAP bitmap;
    if (info.hbmColor != nullptr && GetObjectA(info.hbmColor, sizeof bitmap, &bitmap) != 0) {
        BITMAPINFO format;
        memset(&format, 0, sizeof format);
        format.bmiHeader.biSize = sizeof format.bmiHeader;
        format.bmiHeader.biWidth = bitmap.bmWidth;
        format.bmiHeader.biHeight = -bitmap.bmHeight;
        format.bmiHeader.biPlanes = 1;
        format.bmiHeader.biBitCount = 32;
        format.bmiHeader.biCompression = BI_RGB;
        image.width = bitmap.bmWidth;
        image.height = bitmap.bmHeight;
        image.pixels.resize((size_t)bitmap.bmWidth * bitmap.bmHeight);
        HDC context = CreateCompatibleDC(nullptr);
        GetDIBits(context, info.hbmColor, 0, bitmap.bmHeight, image.pixels.data(), &format,
                  DIB_RGB_COLORS);
        DeleteDC(context);
        for (uint32_t &p : image.pixels) {
            p &= 0xFFFFFF;
        }
    }
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return image;
}

uint16_t u16(const std::string &d, size_t at) {
    return (uint16_t)((uint8_t)d[at] | (uint8_t)d[at + 1] << 8);
}
uint32_t u32(const std::string &d, size_t at) {
    return u16(d, at) | (uint32_t)u16(d, at + 2) << 16;
}

// The `size` pixel image of a committed .ico file (4 bits per pixel with
// its palette, stored bottom-up), read as the file says, not as Windows does.
Image image_of_file(const char *name, int size) {
    Image image;
    std::string path = std::string(TAVLON_SOURCE_DIR) + "/res/icons/" + name;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return image;
    }
    std::string d;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        d.append(chunk, n);
    }
    fclose(f);
    for (int i = 0; i < u16(d, 4); i++) {
        size_t entry = 6 + 16 * (size_t)i;
        if ((uint8_t)d[entry] != size) {
            continue;
        }
        size_t at = u32(d, entry + 12);
        size_t palette = at + u32(d, at);
        size_t bits = palette + 16 * 4;
        size_t stride = ((size_t)size * 4 + 31) / 32 * 4;
        image.width = image.height = size;
        for (int y = 0; y < size; y++) {
            size_t row = bits + (size_t)(size - 1 - y) * stride;
            for (int x = 0; x < size; x++) {
                int index = ((uint8_t)d[row + x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15;
                image.pixels.push_back(u32(d, palette + 4 * index) & 0xFFFFFF);
            }
        }
    }
    return image;
}

// The shell gets each picture at the system's small-icon size, made from the
// icon group's image of that size: not the 32 pixel image shrunk, not the
// 16 pixel one stretched.
TEST_F(Tray, EachPictureGoesToTheShellAtTheSmallIconSize) {
    const struct {
        int icon;
        const char *file;
    } pictures[] = {{IDI_SENT, "sent.ico"}, {IDI_RECEIVED, "received.ico"}, {IDI_IDLE, "idle.ico"}};
    int size = GetSystemMetrics(SM_CXSMICON);
    ASSERT_EQ(size, GetSystemMetrics(SM_CYSMICON));
    tray_add();
    for (const auto &picture : pictures) {
        SCOPED_TRACE(picture.file);
        shell_calls.clear();
        tray_set_icon(picture.icon);
        ASSERT_EQ(1u, shell_calls.size());
        Image shown = image_of_handle(shell_calls[0].record.hIcon);
        Image drawn = image_of_file(picture.file, size);
        ASSERT_EQ(size, drawn.width) << "no image of the small-icon size in the file";
        EXPECT_EQ(size, shown.width);
        EXPECT_EQ(size, shown.height);
        EXPECT_TRUE(shown.pixels == drawn.pixels) << "the picture is not the file's image";
    }
}

// Every image of every icon group, loaded at its own size as the tray does
// at the small-icon size of each scaling (16 at 100 %, 20, 24, 32 at 200 %,
// 48 for large icons at 150 %), is the generator's picture pixel for pixel.
TEST(TrayIcons, EachImageLoadsAsDrawn) {
    const struct {
        int icon;
        const char *file;
    } pictures[] = {{IDI_IDLE, "idle.ico"}, {IDI_SENT, "sent.ico"}, {IDI_RECEIVED, "received.ico"}};
    for (const auto &picture : pictures) {
        for (int size : {16, 20, 24, 32, 48}) {
            SCOPED_TRACE(std::string(picture.file) + " at " + std::to_string(size));
            HICON icon =
                (HICON)LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(picture.icon),
                                  IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
            ASSERT_NE(nullptr, icon);
            Image shown = image_of_handle(icon);
            DestroyIcon(icon);
            Image drawn = image_of_file(picture.file, size);
            ASSERT_EQ(size, drawn.width);
            EXPECT_EQ(size, shown.width);
            EXPECT_EQ(size, shown.height);
            EXPECT_TRUE(shown.pixels == drawn.pixels);
        }
    }
}

// The idle request of every quiet tick and the switches after each event must
// not load (and leak) a handle each time: each picture is loaded once.
TEST_F(Tray, APictureIsLoadedOnceAndReusedAtTheSameSize) {
    tray_add();
    HICON idle = shell_calls.at(0).record.hIcon;
    ASSERT_NE(nullptr, idle);
    HICON sent = nullptr;
    for (int round = 0; round < 3; round++) {
        shell_calls.clear();
        tray_set_icon(IDI_SENT);
        tray_set_icon(IDI_IDLE);
        ASSERT_EQ(2u, shell_calls.size());
        if (sent == nullptr) {
            sent = shell_calls[0].record.hIcon;
        }
        EXPECT_EQ(sent, shell_calls[0].record.hIcon);
        EXPECT_EQ(idle, shell_calls[1].record.hIcon);
    }
    EXPECT_NE(idle, sent);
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
