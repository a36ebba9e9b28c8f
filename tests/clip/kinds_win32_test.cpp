// A copy's kinds on Wine's real clipboard, owned by a message-only window (no
// display needed): written together and read back, read as other programs
// leave them, and every failure row of the write made to happen.
#include "clip/kinds.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "clip/html.h"
#include "clip/image.h"
#include "diag/balance.h"
#include "diag/fault.h"
#include "png_fixtures.h"

namespace {

typedef std::vector<unsigned char> Bytes;

HWND owner() {
    static HWND window;
    if (window == nullptr) {
        window = CreateWindowExA(0, "STATIC", "kinds", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
    }
    return window;
}

// What a format of the clipboard holds (its whole block), or nothing.
bool clipboard_block(UINT format, Bytes *out) {
    HANDLE data = GetClipboardData(format);
    if (data == nullptr) {
        return false;
    }
    const unsigned char *bytes = (const unsigned char *)GlobalLock(data);
    out->assign(bytes, bytes + GlobalSize(data));
    GlobalUnlock(data);
    return true;
}

// Puts `size` bytes on the open clipboard as `format`.
void put_block(UINT format, const void *data, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    memcpy(GlobalLock(block), data, size);
    GlobalUnlock(block);
    ASSERT_NE(nullptr, SetClipboardData(format, block));
}

std::string part(const ContentBundle &b, int kind) {
    return std::string((const char *)b.part[kind].data, b.part[kind].size);
}

// A 32-bit bottom-up CF_DIB of `width` x `height` with translucent pixels.
Bytes sample_dib(uint32_t width, uint32_t height, uint32_t header = 40) {
    Bytes dib(header + width * height * 4, 0);
    uint32_t fields[] = {header, width, height};
    memcpy(&dib[0], fields, sizeof fields);
    dib[12] = 1;
    dib[14] = 32;
    for (size_t i = header; i < dib.size(); i++) {
        dib[i] = (unsigned char)(i * 7 + 3);
    }
    return dib;
}

// The clipboard's text now, or "" when it has none.
std::string clipboard_text() {
    Bytes block;
    if (!clipboard_block(CF_UNICODETEXT, &block)) {
        return "";
    }
    const wchar_t *text = (const wchar_t *)block.data();
    int units = (int)wcsnlen(text, block.size() / 2);
    char utf8[256];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, units, utf8, sizeof utf8, nullptr, nullptr);
    return std::string(utf8, n > 0 ? n : 0);
}

struct Clipboard {
    Clipboard() {
        EXPECT_TRUE(OpenClipboard(owner()));
    }
    ~Clipboard() {
        CloseClipboard();
    }
};

const char TEXT[] = u8"一行目 😀\r\n二行目 Ünïcödé\r\n";
const char HTML[] = u8"<p>表 <b>太字</b> 👍🏽</p>";

ContentBundle full_bundle() {
    ContentBundle b = {};
    bundle_set(&b, CONTENT_TEXT, TEXT, (uint32_t)strlen(TEXT));
    bundle_set(&b, CONTENT_HTML, HTML, (uint32_t)strlen(HTML));
    bundle_set(&b, CONTENT_IMAGE, PNG_RGBA_3X2, sizeof PNG_RGBA_3X2);
    return b;
}

TEST(ClipboardKinds, AllKindsWrittenTogetherReadBackAsTheyWere) {
    fault_reset();
    ContentBundle b = full_bundle();
    Bytes dib = sample_dib(3, 2);
    int32_t held = balance_of(BALANCE_GLOBAL);
    {
        Clipboard open;
        ASSERT_EQ(0, kinds_write_open_clipboard(&b, dib.data(), (uint32_t)dib.size()));
    }
    EXPECT_EQ(held, balance_of(BALANCE_GLOBAL)) << "every block is the clipboard's";
    Clipboard open;
    // As other programs see them.
    Bytes block;
    EXPECT_EQ(TEXT, clipboard_text());
    ASSERT_TRUE(clipboard_block(RegisterClipboardFormatA("HTML Format"), &block));
    unsigned char *fragment = nullptr;
    uint32_t fragment_size = 0;
    ASSERT_EQ(0, html_from_cf_html((const char *)block.data(), (uint32_t)block.size(), &fragment,
                                   &fragment_size));
    EXPECT_EQ(HTML, std::string((const char *)fragment, fragment_size));
    free(fragment);
    ASSERT_TRUE(clipboard_block(RegisterClipboardFormatA("PNG"), &block));
    EXPECT_EQ(Bytes(PNG_RGBA_3X2, PNG_RGBA_3X2 + sizeof PNG_RGBA_3X2),
              Bytes(block.begin(), block.begin() + sizeof PNG_RGBA_3X2));
    ASSERT_TRUE(clipboard_block(CF_DIB, &block));
    EXPECT_EQ(dib, Bytes(block.begin(), block.begin() + dib.size()));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT)) << "Windows makes CF_TEXT from the text";

    // And read by the module: the PNG wins over the DIB beside it.
    ContentBundle read = {};
    unsigned char *read_dib = (unsigned char *)1;
    uint32_t read_dib_size = 7;
    ASSERT_EQ(0, kinds_read_open_clipboard(&read, &read_dib, &read_dib_size));
    EXPECT_EQ(TEXT, part(read, CONTENT_TEXT));
    EXPECT_EQ(HTML, part(read, CONTENT_HTML));
    EXPECT_EQ(std::string((const char *)PNG_RGBA_3X2, sizeof PNG_RGBA_3X2),
              part(read, CONTENT_IMAGE));
    EXPECT_EQ(nullptr, read_dib);
    EXPECT_EQ(0u, read_dib_size);
    bundle_free(&read);
    bundle_free(&b);
}

TEST(ClipboardKinds, WhatOtherProgramsLeaveIsReadAsWhatTheyMean) {
    const UINT html_format = RegisterClipboardFormatA("HTML Format");
    const UINT png_format = RegisterClipboardFormatA("PNG");
    Bytes dib = sample_dib(4, 3);
    Bytes v5 = sample_dib(4, 3, 124);
    char bad_html[] = "Version:0.9\r\nStartFragment:5\r\nEndFragment:999\r\n<b>x</b>";
    const wchar_t unterminated[3] = {L'a', L'b', L'c'};
    const wchar_t terminated[4] = {L'a', L'b', L'c', 0};
    Bytes padded_png(PNG_RGBA_3X2, PNG_RGBA_3X2 + sizeof PNG_RGBA_3X2);
    padded_png.resize(padded_png.size() + 16, 0);
    struct Case {
        const char *name;
        // put_v5: 1 after the DIB, 2 before it
        int put_dib, put_v5, put_bad_html, put_text, put_padded_png, put_not_png;
        const char *text; // expected text part, nullptr: absent
        bool image;       // an image part (the PNG fixture)
        const Bytes *raw; // the owner's DIB block handed back as it is, nullptr: none
    } cases[] = {
        // Wine adds a CF_DIBV5 of its own beside a CF_DIB (and a CF_DIB beside a
        // CF_DIBV5): the one the owner put is taken, never Wine's rendering.
        {"a DIB alone comes back as the owner's block", 1, 0, 0, 0, 0, 0, nullptr, false, &dib},
        {"a CF_DIBV5 alone comes back as the owner's block", 0, 2, 0, 0, 0, 0, nullptr, false, &v5},
        {"of a CF_DIB and a CF_DIBV5 the one put first is taken (DIB)", 1, 1, 0, 0, 0, 0, nullptr,
         false, &dib},
        {"of a CF_DIB and a CF_DIBV5 the one put first is taken (V5)", 1, 2, 0, 0, 0, 0, nullptr,
         false, &v5},
        {"HTML whose offsets do not hold is left out, the text kept", 0, 0, 1, 1, 0, 0, "abc",
         false, nullptr},
        {"a text without its NUL ends within its block", 0, 0, 0, 2, 0, 0, "abc", false, nullptr},
        {"a PNG block padded past IEND is cut at IEND", 0, 0, 0, 0, 1, 0, nullptr, true, nullptr},
        {"a \"PNG\" that is no PNG yields to the DIB", 1, 0, 0, 0, 0, 1, nullptr, false, &dib},
    };
    for (const Case &c : cases) {
        {
            Clipboard open;
            ASSERT_TRUE(EmptyClipboard());
            if (c.put_v5 == 2) {
                put_block(CF_DIBV5, v5.data(), v5.size());
            }
            if (c.put_dib) {
                put_block(CF_DIB, dib.data(), dib.size());
            }
            if (c.put_v5 == 1) {
                put_block(CF_DIBV5, v5.data(), v5.size());
            }
            if (c.put_bad_html) {
                put_block(html_format, bad_html, sizeof bad_html);
            }
            if (c.put_text == 1) {
                put_block(CF_UNICODETEXT, terminated, sizeof terminated);
            } else if (c.put_text == 2) {
                put_block(CF_UNICODETEXT, unterminated, sizeof unterminated);
            }
            if (c.put_padded_png) {
                put_block(png_format, padded_png.data(), padded_png.size());
            }
            if (c.put_not_png) {
                put_block(png_format, "not a picture", 13);
            }
        }
        Clipboard open;
        ContentBundle read = {};
        unsigned char *raw = nullptr;
        uint32_t raw_size = 0;
        ASSERT_EQ(0, kinds_read_open_clipboard(&read, &raw, &raw_size)) << c.name;
        EXPECT_EQ(c.text != nullptr, bundle_has(&read, CONTENT_TEXT)) << c.name;
        if (c.put_text == 2) {
            // Wine ends such a block with a NUL of its own ("ab"); Windows
            // hands it over as it is ("abc"). Nothing past the block either way.
            std::string text = part(read, CONTENT_TEXT);
            EXPECT_TRUE(text == "abc" || text == "ab") << c.name << ": " << text;
        } else if (c.text != nullptr) {
            EXPECT_EQ(c.text, part(read, CONTENT_TEXT)) << c.name;
        }
        EXPECT_FALSE(bundle_has(&read, CONTENT_HTML)) << c.name;
        EXPECT_EQ(c.image, bundle_has(&read, CONTENT_IMAGE)) << c.name;
        if (c.image) {
            EXPECT_EQ(std::string((const char *)PNG_RGBA_3X2, sizeof PNG_RGBA_3X2),
                      part(read, CONTENT_IMAGE))
                << c.name;
        }
        ASSERT_EQ(c.raw != nullptr, raw != nullptr) << c.name;
        if (c.raw != nullptr) {
            ASSERT_LE(c.raw->size(), raw_size) << c.name;
            EXPECT_EQ(*c.raw, Bytes(raw, raw + c.raw->size())) << c.name;
        }
        free(raw);
        bundle_free(&read);
    }
}

// A DIB put on the clipboard by another program and read through Wine's
// own conversions (it adds CF_DIBV5 beside CF_DIB) keeps its pixels.
TEST(ClipboardKinds, ADibReadThroughTheClipboardKeepsItsPixels) {
    Bytes dib = sample_dib(5, 4);
    {
        Clipboard open;
        ASSERT_TRUE(EmptyClipboard());
        put_block(CF_DIB, dib.data(), dib.size());
    }
    Clipboard open;
    ContentBundle read = {};
    unsigned char *raw = nullptr;
    uint32_t raw_size = 0;
    ASSERT_EQ(0, kinds_read_open_clipboard(&read, &raw, &raw_size));
    ASSERT_NE(nullptr, raw);
    unsigned char *png = nullptr, *back = nullptr;
    uint32_t png_size = 0, back_size = 0;
    ASSERT_EQ(0, image_png_from_dib(raw, raw_size, &png, &png_size));
    ASSERT_EQ(0, image_dib_from_png(png, png_size, 20, &back, &back_size));
    ASSERT_EQ(dib.size(), back_size);
    EXPECT_EQ(Bytes(dib.begin() + 40, dib.end()), Bytes(back + 40, back + back_size));
    free(raw);
    free(png);
    free(back);
    bundle_free(&read);
}

void put_earlier_copy() {
    Clipboard open;
    ASSERT_TRUE(EmptyClipboard());
    put_block(CF_UNICODETEXT, L"earlier", sizeof L"earlier");
}

TEST(ClipboardKinds, FailuresAreReportedAndNothingIsLeftBehind) {
    ContentBundle b = full_bundle();
    Bytes dib = sample_dib(3, 2);
    const UINT formats[4] = {CF_UNICODETEXT, RegisterClipboardFormatA("HTML Format"),
                             RegisterClipboardFormatA("PNG"), CF_DIB};
    struct Case {
        const char *name;
        const char *call;
        int nth;
        bool earlier_kept; // the clipboard was not emptied
        int frees;         // GlobalFree calls: blocks not handed over
        int missing;       // the format left off the clipboard, -1 none (earlier_kept)
    } cases[] = {
        {"the first block cannot be had", "GlobalAlloc", 1, true, 0, -1},
        {"the last block cannot be had", "GlobalAlloc", 4, true, 3, -1},
        {"a block cannot be locked", "GlobalLock", 2, true, 2, -1},
        {"the clipboard cannot be emptied", "EmptyClipboard", 1, true, 4, -1},
        {"the HTML is refused", "SetClipboardData", 2, false, 1, 1},
        {"the DIB is refused", "SetClipboardData", 4, false, 1, 3},
    };
    for (const Case &c : cases) {
        put_earlier_copy();
        fault_reset();
        int32_t held = balance_of(BALANCE_GLOBAL);
        ASSERT_EQ(0, fault_arm(c.call, c.nth, ERROR_NOT_ENOUGH_MEMORY, 1));
        ASSERT_EQ(0, fault_arm("GlobalFree", 1000000, 0, 1)); // counted only
        {
            Clipboard open;
            EXPECT_EQ(-1, kinds_write_open_clipboard(&b, dib.data(), (uint32_t)dib.size()))
                << c.name;
        }
        EXPECT_EQ(c.frees, fault_calls("GlobalFree")) << c.name;
        EXPECT_EQ(held, balance_of(BALANCE_GLOBAL))
            << c.name << ": a block neither freed nor taken";
        fault_reset();
        Clipboard open;
        if (c.earlier_kept) {
            EXPECT_EQ("earlier", clipboard_text()) << c.name;
            continue;
        }
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(i != c.missing, IsClipboardFormatAvailable(formats[i]) != 0)
                << c.name << " format " << i;
        }
    }
    bundle_free(&b);
}

TEST(ClipboardKinds, OnlyThePresentPartsAreWritten) {
    fault_reset();
    ContentBundle b = {};
    bundle_set(&b, CONTENT_TEXT, "", 0); // present, empty
    {
        Clipboard open;
        ASSERT_EQ(0, kinds_write_open_clipboard(&b, nullptr, 0));
    }
    Clipboard open;
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_EQ("", clipboard_text());
    EXPECT_FALSE(IsClipboardFormatAvailable(RegisterClipboardFormatA("HTML Format")));
    EXPECT_FALSE(IsClipboardFormatAvailable(RegisterClipboardFormatA("PNG")));
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
    ContentBundle read = {};
    unsigned char *raw = nullptr;
    uint32_t raw_size = 0;
    ASSERT_EQ(0, kinds_read_open_clipboard(&read, &raw, &raw_size));
    EXPECT_TRUE(bundle_has(&read, CONTENT_TEXT));
    EXPECT_EQ(0u, read.part[CONTENT_TEXT].size);
    bundle_free(&read);
    bundle_free(&b);
}

} // namespace
