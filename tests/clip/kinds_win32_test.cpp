// A copy's kinds on Wine's real clipboard, owned by a message-only window (no
// display needed): written together and read back, read as other programs
// leave them, and every failure row of the write made to happen.
#include "clip/kinds.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clip/html.h"
#include "clip/image.h"
#include "diag/balance.h"
#include "diag/fault.h"
#include "net/seal.h"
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
        ASSERT_EQ(0, kinds_write_open_clipboard(&b, nullptr, dib.data(), (uint32_t)dib.size()));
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
            EXPECT_EQ(-1, kinds_write_open_clipboard(&b, nullptr, dib.data(), (uint32_t)dib.size()))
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
        ASSERT_EQ(0, kinds_write_open_clipboard(&b, nullptr, nullptr, 0));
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

// ---- a pulled text made CF_UNICODETEXT as it arrives ------------------------

// The whole conversion a pulled text had before it was made as it came: a
// text is taken when it is UTF-8 without a zero byte, and becomes what
// MultiByteToWideChar makes of it whole.
bool whole_conversion(const std::string &utf8, std::wstring *out) {
    out->clear();
    if (utf8.find('\0') != std::string::npos) {
        return false;
    }
    if (utf8.empty()) {
        return true;
    }
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(),
                                nullptr, 0);
    if (n <= 0) {
        return false;
    }
    out->resize(n);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), &(*out)[0],
                        n);
    return true;
}

// Gives `utf8` to the sink in pieces of `piece` bytes (the first `first`
// bytes long, so that the cuts fall at every place of a character); the
// finished block, or null when the sink refused the text.
HGLOBAL through_sink(const std::string &utf8, size_t first, size_t piece) {
    const StreamSink *sink = kinds_pulled_text_sink();
    if (sink->open(sink->context, (uint32_t)utf8.size()) != 0) {
        return nullptr;
    }
    size_t at = 0, n = first;
    while (at < utf8.size()) {
        n = std::min(n, utf8.size() - at);
        if (sink->take(sink->context, (const unsigned char *)utf8.data() + at, (uint32_t)n) != 0) {
            sink->drop(sink->context);
            return nullptr;
        }
        at += n;
        n = piece;
    }
    HGLOBAL block = sink->close(sink->context) == 0 ? (HGLOBAL)kinds_take_pulled_text() : nullptr;
    sink->drop(sink->context); // as the reader does when it is freed: nothing left to drop
    return block;
}

// Whether `block` (a finished text's) holds `utf8` made UTF-16, shrunk to
// it and NUL-terminated; the block is freed.
bool holds_and_frees(HGLOBAL block, const std::string &utf8) {
    std::wstring wide;
    bool same =
        whole_conversion(utf8, &wide) && GlobalSize(block) == (wide.size() + 1) * sizeof(wchar_t);
    const wchar_t *units = (const wchar_t *)GlobalLock(block);
    same = same && std::wstring(units, wide.size()) == wide && units[wide.size()] == L'\0';
    GlobalUnlock(block);
    GlobalFree(block);
    balance_give(BALANCE_GLOBAL);
    return same;
}

// A long text as users copy it: Japanese, emoji, accented letters, CR LF.
std::string long_text(size_t size) {
    const std::string line = u8"日本語のテキスト 😀🎉 und Grüße, line — ok\r\n";
    std::string text;
    while (text.size() < size) {
        text += line;
    }
    return text;
}

TEST(PulledText, MadeAsItArrivesItIsWhatTheWholeConversionMakes) {
    fault_reset();
    struct Case {
        const char *name;
        std::string text;
        size_t piece;
    } cases[] = {
        {"empty", "", 1},
        {"ASCII", "plain ASCII\r\nsecond line", 3},
        {"one of each length, byte by byte", "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z", 1},
        {"a long text in the stream's chunks", long_text(300000), STREAM_CHUNK_MAX},
        {"a long text in odd pieces", long_text(20000), 7},
    };
    for (const Case &c : cases) {
        std::wstring want;
        ASSERT_TRUE(whole_conversion(c.text, &want)) << c.name;
        for (size_t first = 1; first <= 4; first++) {
            int32_t held = balance_of(BALANCE_GLOBAL);
            HGLOBAL block = through_sink(c.text, first, c.piece);
            ASSERT_NE(nullptr, block) << c.name;
            EXPECT_EQ(held + 1, balance_of(BALANCE_GLOBAL)) << c.name << ": one block, the text's";
            // Shrunk to the text and its terminator.
            EXPECT_EQ((want.size() + 1) * sizeof(wchar_t), GlobalSize(block)) << c.name;
            const wchar_t *units = (const wchar_t *)GlobalLock(block);
            EXPECT_TRUE(std::wstring(units, want.size()) == want) << c.name << " first " << first;
            EXPECT_EQ(L'\0', units[want.size()]) << c.name;
            GlobalUnlock(block);
            if (first < 4) {
                GlobalFree(block);
                balance_give(BALANCE_GLOBAL);
                continue;
            }
            // As a pulled copy is written: the block is the clipboard's.
            {
                Clipboard open;
                ContentBundle none = {};
                EXPECT_EQ(0, kinds_write_open_clipboard(&none, block, nullptr, 0)) << c.name;
            }
            EXPECT_EQ(held, balance_of(BALANCE_GLOBAL)) << c.name;
            Clipboard open;
            Bytes got;
            ASSERT_TRUE(clipboard_block(CF_UNICODETEXT, &got)) << c.name;
            EXPECT_TRUE(std::wstring((const wchar_t *)got.data(), want.size()) == want) << c.name;
        }
    }
}

// A text the whole conversion would not take is refused wherever the pieces
// are cut, and its block is let go (at its close at the latest).
TEST(PulledText, ABadTextIsRefusedAtEveryCutAndLetGo) {
    fault_reset();
    const std::string bad[] = {
        std::string("a\0b", 3),
        "ok \xE6\x97",                      // ends inside a character
        "\xE6\x97z and on",                 // a character cut by ASCII
        "\xED\xA0\x80",                     // a surrogate
        "\xF0\x9F\x98\xF0\x9F\x98\x80",     // a four-byte character cut by a lead byte
        "\xC0\xAF",                         // overlong
        long_text(70000) + "\xFF" + "tail", // bad in the second chunk
    };
    for (const std::string &text : bad) {
        std::wstring ignored;
        ASSERT_FALSE(whole_conversion(text, &ignored));
        size_t cuts = text.size() < 64 ? text.size() : 3;
        for (size_t first = 1; first <= cuts; first++) {
            int32_t held = balance_of(BALANCE_GLOBAL);
            size_t piece = text.size() < 64 ? 1 : STREAM_CHUNK_MAX;
            EXPECT_EQ(nullptr, through_sink(text, first, piece)) << text.substr(0, 16) << first;
            EXPECT_EQ(held, balance_of(BALANCE_GLOBAL)) << "the refused text's block stays";
            EXPECT_EQ(nullptr, kinds_take_pulled_text());
        }
    }
}

TEST(PulledText, NoBlockMeansNoRoomAndNothingHeld) {
    fault_reset();
    int32_t held = balance_of(BALANCE_GLOBAL);
    ASSERT_EQ(0, fault_arm("GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, 1));
    const StreamSink *sink = kinds_pulled_text_sink();
    EXPECT_EQ(-1, sink->open(sink->context, 1000));
    EXPECT_EQ(nullptr, kinds_take_pulled_text());
    fault_reset();
    ASSERT_EQ(0, fault_arm("GlobalLock", 1, ERROR_NOT_ENOUGH_MEMORY, 1));
    EXPECT_EQ(-1, sink->open(sink->context, 1000));
    fault_reset();
    EXPECT_EQ(held, balance_of(BALANCE_GLOBAL));
}

// The sink hashes the text it is given (the reader compares that digest
// with the offer's): the digest is the SHA-256 of every byte taken, in
// whatever pieces, for a text it refuses at its close too; and the same
// when its threads cannot be had (ended, and CreateThread failing) and
// take() decodes and hashes at once.
TEST(PulledText, ItsDigestIsTheSha256OfEveryByteGoodTextOrBad) {
    struct Case {
        const char *name;
        std::string text;
        bool good;
    } cases[] = {
        {"empty", "", true},
        {"a long text", long_text(300000), true},
        {"bad in the second chunk", long_text(70000) + "\xFF" + long_text(60000), false},
        {"a zero byte near the start", std::string("ab\0c", 4) + long_text(100000), false},
    };
    const size_t pieces[] = {STREAM_CHUNK_MAX, 4093};
    const StreamSink *sink = kinds_pulled_text_sink();
    ASSERT_NE(nullptr, sink->digest);
    for (int threads = 1; threads >= 0; threads--) {
        for (const Case &c : cases) {
            for (size_t piece : pieces) {
                fault_reset();
                if (!threads) {
                    kinds_end_pulled_text();
                    ASSERT_EQ(0, fault_arm("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY, -1));
                }
                std::string what = std::string(c.name) + (threads ? "" : ", no threads") +
                                   ", pieces of " + std::to_string(piece);
                int32_t held = balance_of(BALANCE_GLOBAL);
                ASSERT_EQ(0, sink->open(sink->context, (uint32_t)c.text.size())) << what;
                for (size_t at = 0; at < c.text.size(); at += piece) {
                    size_t n = std::min(piece, c.text.size() - at);
                    ASSERT_EQ(0, sink->take(sink->context,
                                            (const unsigned char *)c.text.data() + at, (uint32_t)n))
                        << what << ": every byte is taken";
                }
                EXPECT_EQ(c.good ? 0 : -1, sink->close(sink->context)) << what;
                unsigned char got[SEAL_HASH_SIZE], want[SEAL_HASH_SIZE];
                ASSERT_EQ(0, sink->digest(sink->context, got)) << what;
                seal_sha256((const unsigned char *)c.text.data(), c.text.size(), want);
                EXPECT_EQ(0, memcmp(got, want, SEAL_HASH_SIZE)) << what;
                HGLOBAL block = (HGLOBAL)kinds_take_pulled_text();
                EXPECT_EQ(c.good, block != nullptr) << what;
                if (block != nullptr) {
                    EXPECT_TRUE(holds_and_frees(block, c.text)) << what;
                }
                sink->drop(sink->context);
                EXPECT_EQ(held, balance_of(BALANCE_GLOBAL)) << what;
                if (!threads) {
                    EXPECT_GT(fault_calls("CreateThread"), 0) << what;
                }
            }
        }
    }
    fault_reset();
}

// A text dropped part way (a newer copy came) lets go of its block and
// threads, and the next text is made and hashed whole.
TEST(PulledText, ADroppedTextLeavesNothingForTheNext) {
    fault_reset();
    const StreamSink *sink = kinds_pulled_text_sink();
    std::string first = long_text(500000), next = long_text(200000);
    int32_t held = balance_of(BALANCE_GLOBAL);
    ASSERT_EQ(0, sink->open(sink->context, (uint32_t)first.size()));
    ASSERT_EQ(0, sink->take(sink->context, (const unsigned char *)first.data(), 300000));
    sink->drop(sink->context);
    EXPECT_EQ(held, balance_of(BALANCE_GLOBAL));
    EXPECT_EQ(nullptr, kinds_take_pulled_text());
    ASSERT_EQ(0, sink->open(sink->context, (uint32_t)next.size()));
    ASSERT_EQ(0,
              sink->take(sink->context, (const unsigned char *)next.data(), (uint32_t)next.size()));
    ASSERT_EQ(0, sink->close(sink->context));
    unsigned char got[SEAL_HASH_SIZE], want[SEAL_HASH_SIZE];
    ASSERT_EQ(0, sink->digest(sink->context, got));
    seal_sha256((const unsigned char *)next.data(), next.size(), want);
    EXPECT_EQ(0, memcmp(got, want, SEAL_HASH_SIZE));
    HGLOBAL block = (HGLOBAL)kinds_take_pulled_text();
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(holds_and_frees(block, next));
    EXPECT_EQ(held, balance_of(BALANCE_GLOBAL));
}

// The program ends in the middle of a pulled text: the text's block goes
// and the sink's threads end (a quit that hung would hang here); a text
// pulled after that is made whole again.
TEST(PulledText, TheProgramsEndMidTextLetsGoOfItAndItsThreads) {
    fault_reset();
    const StreamSink *sink = kinds_pulled_text_sink();
    std::string text = long_text(400000);
    int32_t held = balance_of(BALANCE_GLOBAL);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(0, sink->open(sink->context, (uint32_t)text.size()));
        ASSERT_EQ(0, sink->take(sink->context, (const unsigned char *)text.data(), 250000));
        kinds_end_pulled_text();
        EXPECT_EQ(held, balance_of(BALANCE_GLOBAL)) << round;
        EXPECT_EQ(nullptr, kinds_take_pulled_text()) << round;
    }
    HGLOBAL block = through_sink(text, 1, STREAM_CHUNK_MAX);
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(holds_and_frees(block, text));
    EXPECT_EQ(held, balance_of(BALANCE_GLOBAL));
}

} // namespace
