// What the Linux program reads from a copy's types and offers of a received
// copy, whichever desktop clipboard it runs on.
#include "clip/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// One row pairs a list of offered types with what both readers make of it. The hint stands apart
// from the text type, since a copy can carry text and be marked as a password at once.
struct ReadCase {
    const char *name;
    std::vector<const char *> offered;
    const char *text_type; // null: nothing to read
    int hint;
};

TEST(Board, TheBestTextTypeOfferedIsRead) {
    // The order of the offers does not decide: wl-copy names the MIME type first, yet UTF8_STRING
    // wins. A MIME charset matches in capitals too, but the answer is the lower-case spelling
    // rather than the one offered.
    const ReadCase cases[] = {
        {"an X owner", {"TARGETS", "UTF8_STRING", "STRING"}, "UTF8_STRING", 0},
        {"wl-copy",
         {"text/plain;charset=utf-8", "text/plain", "STRING", "UTF8_STRING", "TEXT"},
         "UTF8_STRING",
         0},
        {"a MIME charset in capitals", {"text/plain;charset=UTF-8"}, "text/plain;charset=utf-8", 0},
        {"plain text without a charset", {"text/html", "text/plain"}, "text/plain", 0},
        {"Latin-1 alone", {"STRING"}, "STRING", 0},
        {"an X target is case-exact", {"utf8_string"}, nullptr, 0},
        {"TEXT alone is not read", {"TEXT"}, nullptr, 0},
        {"a picture", {"image/png", "image/bmp"}, nullptr, 0},
        {"nothing offered", {}, nullptr, 0},
        {"a password manager's copy",
         {"text/plain;charset=utf-8", "x-kde-passwordManagerHint"},
         "text/plain;charset=utf-8",
         1},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The row with nothing offered passes a count of 0, and its data pointer may be null.
        const char *got = board_text_type(c.offered.data(), (int)c.offered.size());
        if (c.text_type == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.text_type);
        EXPECT_EQ(board_has_hint(c.offered.data(), (int)c.offered.size()), c.hint);
    }
}

// Latin-1 bytes from 0x80 up grow to two bytes in UTF-8, so E9 becomes C3 A9 and A7 becomes C2 A7.
TEST(Board, LatinOneStringBecomesUtf8AndEveryTextEndsAtItsFirstZero) {
    struct Case {
        const char *type;
        // Rows with a zero inside give their length, 12 for 6 + 1 + 5, because a plain literal
        // would end at that zero and the cut would go untested.
        std::string data;
        std::string text;
    } cases[] = {
        {"STRING", "caf\xe9 \xa7\xb1", "caf\xc3\xa9 \xc2\xa7\xc2\xb1"},
        {"UTF8_STRING", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"text/plain", std::string("before\0after", 12), "before"},
        {"STRING", std::string("a\0b", 3), "a"},
        {"UTF8_STRING", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type + (": " + c.data));
        // Starts filled, so that the row with empty data also proves the old content is replaced.
        std::string out = "left over";
        board_text_of(c.type, (const unsigned char *)c.data.data(), c.data.size(), &out);
        EXPECT_EQ(out, c.text);
    }
}

TEST(Board, AReceivedCopyOffersItsTextTypesAndServesEach) {
    ContentBundle copy = {};
    const std::string text = "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80";
    ASSERT_EQ(bundle_set(&copy, CONTENT_TEXT, text.data(), (uint32_t)text.size()), 0);
    // The call takes no array size, so the array must have room for BOARD_OFFER_MAX entries; only
    // the first n are read afterwards.
    const char *types[BOARD_OFFER_MAX];
    int n = board_offer(&copy, types);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(
        std::vector<std::string>(types, types + n),
        (std::vector<std::string>{"text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING"}));
    struct Case {
        const char *type;
        int result;
        std::string data;
        // The type the data is handed out as, which can differ from the one asked for: a request
        // for TEXT is answered as UTF8_STRING.
        const char *encoding;
    } cases[] = {
        {"text/plain;charset=utf-8", 0, text, "text/plain;charset=utf-8"},
        {"text/plain;charset=UTF-8", 0, text, "text/plain;charset=utf-8"},
        {"UTF8_STRING", 0, text, "UTF8_STRING"},
        // TEXT leaves the encoding to the owner: UTF-8 loses nothing.
        {"TEXT", 0, text, "UTF8_STRING"},
        // Latin-1: what it lacks becomes "?", one for each character.
        {"STRING", 0, "caf\xe9 ? ?", "STRING"},
        {"text/html", -1, "", nullptr},
        {"image/png", -1, "", nullptr},
        {"COMPOUND_TEXT", -1, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::string out;
        const char *encoding = nullptr;
        EXPECT_EQ(board_serve(&copy, c.type, &out, &encoding), c.result);
        // After a refusal neither the data nor the encoding is checked, so callers should go by
        // the result first.
        if (c.result == 0) {
            EXPECT_EQ(out, c.data);
            EXPECT_STREQ(encoding, c.encoding);
        }
    }
    bundle_free(&copy);
}

TEST(Board, ACopyWithHtmlAndAPictureOffersThemAfterItsText) {
    ContentBundle copy = {};
    // The zero in the middle makes any step that treats the picture as a C string lose the last
    // two of its 7 bytes.
    const unsigned char png[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
    ASSERT_EQ(bundle_set(&copy, CONTENT_TEXT, "t", 1), 0);
    ASSERT_EQ(bundle_set(&copy, CONTENT_HTML, "<b>t</b>", 8), 0);
    ASSERT_EQ(bundle_set(&copy, CONTENT_IMAGE, png, sizeof png), 0);
    const char *types[BOARD_OFFER_MAX];
    int n = board_offer(&copy, types);
    ASSERT_EQ(n, 6);
    // The four text types fill entries 0 to 3, so HTML and the picture land at 4 and 5.
    EXPECT_STREQ(types[4], "text/html");
    EXPECT_STREQ(types[5], "image/png");
    std::string out;
    const char *encoding = nullptr;
    ASSERT_EQ(board_serve(&copy, "image/png", &out, &encoding), 0);
    EXPECT_EQ(out, std::string((const char *)png, sizeof png));
    // The string still holds the picture here, so the check below also shows that serving replaces
    // what was there.
    ASSERT_EQ(board_serve(&copy, "text/html", &out, &encoding), 0);
    EXPECT_EQ(out, "<b>t</b>");

    // What a backend keeps is its own: the original may go.
    ContentBundle kept = {};
    ASSERT_EQ(board_keep(&kept, &copy), 0);
    bundle_free(&copy);
    EXPECT_EQ(board_offer(&kept, types), 6);
    ASSERT_EQ(board_serve(&kept, "image/png", &out, &encoding), 0);
    EXPECT_EQ(out, std::string((const char *)png, sizeof png));
    // A picture alone offers no text.
    ContentBundle picture = {};
    ASSERT_EQ(bundle_set(&picture, CONTENT_IMAGE, png, sizeof png), 0);
    // The target still holds text, HTML and a picture. Keeping must drop them all, or the offer
    // would stay at 6 types instead of falling to 1.
    ASSERT_EQ(board_keep(&kept, &picture), 0);
    ASSERT_EQ(board_offer(&kept, types), 1);
    EXPECT_STREQ(types[0], "image/png");
    EXPECT_EQ(board_serve(&kept, "UTF8_STRING", &out, &encoding), -1);
    // Each bundle owns its own content, so each is freed.
    bundle_free(&kept);
    bundle_free(&picture);
}

TEST(Board, HtmlInUtf16BecomesUtf8) {
    struct Case {
        const char *name;
        // UTF-16 rows need explicit lengths for their zero bytes. The byte order mark picks the
        // order: 2A 59 after FF FE is U+592A, or E5 A4 AA in UTF-8. The pair D83D DE00 joins to
        // U+1F600, four bytes, while a lone D800 turns into U+FFFD and the x after it survives.
        std::string given;
        std::string html;
    } cases[] = {
        {"UTF-8 as it is", "<b>\xe5\xa4\xaa</b>", "<b>\xe5\xa4\xaa</b>"},
        {"UTF-8 with its byte order mark", "\xef\xbb\xbf<p>", "<p>"},
        {"UTF-16LE as Firefox gives it", std::string("\xff\xfe<\0b\0>\0\x2a\x59", 10),
         "<b>\xe5\xa4\xaa"},
        {"UTF-16BE with an emoji", std::string("\xfe\xff\xd8\x3d\xde\x00\0a", 8),
         "\xf0\x9f\x98\x80"
         "a"},
        {"an unpaired surrogate", std::string("\xff\xfe\x00\xd8x\0", 6), "\xef\xbf\xbdx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "old";
        board_html_of((const unsigned char *)c.given.data(), c.given.size(), &out);
        EXPECT_EQ(out, c.html);
    }
}

TEST(Board, EveryTypeReadOrOfferedIsOneABackendRegisters) {
    ContentBundle copy = {};
    ASSERT_EQ(bundle_set(&copy, CONTENT_TEXT, "t", 1), 0);
    ASSERT_EQ(bundle_set(&copy, CONTENT_HTML, "h", 1), 0);
    // One byte of any content will do, since only the type names are looked at.
    ASSERT_EQ(bundle_set(&copy, CONTENT_IMAGE, "i", 1), 0);
    const char *types[BOARD_OFFER_MAX];
    int n = board_offer(&copy, types);
    std::vector<const char *> all(BOARD_TYPES, BOARD_TYPES + BOARD_TYPE_COUNT);
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(types[i]);
        // The search compares pointers, not spelling: an offered name has to be the very string
        // the table points to, and an equal text stored elsewhere would fail.
        EXPECT_NE(std::find(all.begin(), all.end(), types[i]), all.end());
    }
    // With the whole table offered there is a text type to find, and it too must come back as the
    // table's own pointer.
    const char *read = board_text_type(all.data(), (int)all.size());
    EXPECT_NE(std::find(all.begin(), all.end(), read), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), (const char *)BOARD_PASSWORD_HINT), all.end());
    bundle_free(&copy);
}

} // namespace
