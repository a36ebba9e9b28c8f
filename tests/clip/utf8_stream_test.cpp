// A pulled text decoded piece by piece: every text of the table split at
// every offset (two pieces), at every pair of offsets (three) and byte by
// byte must give what the whole text gives: the same UTF-16 units, or the
// same refusal as utf8_valid's, wherever the cut falls inside a character
// or a bad sequence. Every test runs on each of the decoder's paths this
// processor has (the portable loop and the vector paths).
#include "clip/utf8_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/frame.h"

namespace {

struct Case {
    const char *name;
    std::string utf8;
    std::u16string utf16; // what the text is, when it is good
    bool good;
};

std::string bytes(const char *s, size_t n) {
    return std::string(s, n);
}

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"empty", "", u"", true},
        {"ascii with CR LF", "line\r\nnext", u"line\r\nnext", true},
        {"two-byte letters", "\xC3\xA9t\xC3\xA9 \xC3\xBF", u"\u00E9t\u00E9 \u00FF", true},
        {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"\u65E5\u672C\u8A9E", true},
        {"emoji (pairs)", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89", u"\U0001F600\U0001F389", true},
        {"lowest two-byte", "\xC2\x80", u"\u0080", true},
        {"highest two-byte", "\xDF\xBF", u"\u07FF", true},
        {"lowest three-byte", "\xE0\xA0\x80", u"\u0800", true},
        {"just below the surrogates", "\xED\x9F\xBF", u"\uD7FF", true},
        {"just above the surrogates", "\xEE\x80\x80", u"\uE000", true},
        {"highest three-byte", "\xEF\xBF\xBF", u"\uFFFF", true},
        {"lowest four-byte", "\xF0\x90\x80\x80", u"\U00010000", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
        {"mixed", "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z", u"a\u00E9\u65E5\U0001F600z", true},
        {"zero byte", bytes("a\0b", 3), u"", false},
        {"zero byte after a split character", bytes("\xE6\x97\xA5\0", 4), u"", false},
        {"lone continuation byte", "a\x80z", u"", false},
        {"overlong two-byte (C0)", "\xC0\x80", u"", false},
        {"overlong two-byte (C1)", "\xC1\xBF", u"", false},
        {"overlong three-byte", "\xE0\x9F\xBF", u"", false},
        {"surrogate", "\xED\xA0\x80", u"", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", u"", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"", false},
        {"lead F5", "\xF5\x80\x80\x80", u"", false},
        {"byte FF", "ab\xFF", u"", false},
        {"ends inside a character", "ab\xE6\x97", u"", false},
        {"ends after a lead byte", "\xF0", u"", false},
        {"character cut by ASCII", "\xE6\x97z", u"", false},
        {"two-byte character cut by ASCII", "\xC3z", u"", false},
        {"four-byte character cut by ASCII", "\xF0\x9F\x98z", u"", false},
        {"four-byte character with ASCII as its third byte",
         "\xF0\x9F"
         "z\x80",
         u"", false},
        {"lead byte after lead byte", "\xC3\xC3\xA9", u"", false},
        {"good text then a bad third byte", "\xE6\x97\xA5\xE6\x97\xC0", u"", false},
        {"four-byte cut by a lead byte", "\xF0\x9F\x98\xF0\x9F\x98\x80", u"", false},
    };
    return table;
}

struct Result {
    bool good;
    std::u16string units;
};

// Decodes `text` in the pieces that begin at each of `cuts` (ascending).
Result decode(const std::string &text, const std::vector<size_t> &cuts) {
    Utf8Stream s;
    utf8_stream_begin(&s);
    Result r = {true, u""};
    size_t from = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(text.size());
    for (size_t end : ends) {
        size_t n = end - from;
        std::vector<uint16_t> out(n + 1);
        uint32_t units = 0;
        if (utf8_stream_decode(&s, (const unsigned char *)text.data() + from, (uint32_t)n,
                               out.data(), &units) != 0) {
            r.good = false;
        }
        EXPECT_LE(units, n + 1);
        r.units.append(out.begin(), out.begin() + units);
        from = end;
    }
    if (utf8_stream_end(&s) != 0) {
        r.good = false;
    }
    return r;
}

void expect_as_whole(const Case &c, const std::vector<size_t> &cuts, const std::string &where) {
    Result r = decode(c.utf8, cuts);
    ASSERT_EQ(c.good, r.good) << c.name << where;
    if (c.good) {
        EXPECT_EQ(c.utf16, r.units) << c.name << where;
        EXPECT_LE(r.units.size(), c.utf8.size()) << c.name;
    }
}

// Each test below runs once for each path; a path this processor lacks is
// skipped (and the program would not take it either).
class Utf8StreamPath : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        utf8_stream_use_path(GetParam());
        if (utf8_stream_path() != GetParam()) {
            utf8_stream_use_path(utf8_stream_best_path());
            GTEST_SKIP() << "this processor has no path " << GetParam();
        }
    }
    void TearDown() override {
        utf8_stream_use_path(utf8_stream_best_path());
    }
};

TEST(Utf8Stream, TheTableAgreesWithTheWholeTextCheck) {
    for (const Case &c : cases()) {
        EXPECT_EQ(c.good ? 1 : 0, utf8_valid(c.utf8.data(), (uint32_t)c.utf8.size())) << c.name;
    }
}

TEST_P(Utf8StreamPath, WholeTextInOnePiece) {
    for (const Case &c : cases()) {
        expect_as_whole(c, {}, " (whole)");
    }
}

TEST_P(Utf8StreamPath, TwoPiecesCutAtEveryOffset) {
    for (const Case &c : cases()) {
        for (size_t k = 0; k <= c.utf8.size(); k++) {
            expect_as_whole(c, {k}, " cut at " + std::to_string(k));
        }
    }
}

TEST_P(Utf8StreamPath, ThreePiecesCutAtEveryPairOfOffsets) {
    for (const Case &c : cases()) {
        for (size_t i = 0; i <= c.utf8.size(); i++) {
            for (size_t j = i; j <= c.utf8.size(); j++) {
                expect_as_whole(c, {i, j},
                                " cut at " + std::to_string(i) + " and " + std::to_string(j));
            }
        }
    }
}

TEST_P(Utf8StreamPath, ByteByByte) {
    for (const Case &c : cases()) {
        std::vector<size_t> cuts;
        for (size_t k = 1; k < c.utf8.size(); k++) {
            cuts.push_back(k);
        }
        expect_as_whole(c, cuts, " byte by byte");
    }
}

// Every good text of the table one after the other, in pieces of 1 to 7
// bytes cycling (so that each character meets cuts at each of its bytes),
// with a bad sequence put in at every position in a second pass.
TEST_P(Utf8StreamPath, LongTextInShortPiecesAndABadSequenceAnywhere) {
    Case all = {"all good texts", "", u"", true};
    for (const Case &c : cases()) {
        if (c.good) {
            all.utf8 += c.utf8;
            all.utf16 += c.utf16;
        }
    }
    for (size_t start = 1; start <= 7; start++) {
        std::vector<size_t> cuts;
        size_t step = start;
        for (size_t at = step; at < all.utf8.size(); at += step) {
            cuts.push_back(at);
            step = step % 7 + 1;
        }
        expect_as_whole(all, cuts, " pieces from " + std::to_string(start));
        for (size_t bad = 0; bad <= all.utf8.size(); bad++) {
            Case broken = {"with 0xC0 at a position", all.utf8, u"", false};
            broken.utf8.insert(bad, 1, '\xC0');
            expect_as_whole(broken, cuts, " at " + std::to_string(bad));
        }
    }
}

// Long texts are decoded a whole character (or four ASCII bytes) at a time
// while enough bytes are left: every case of the table set inside ASCII and
// Japanese, at every alignment of the ASCII before it, so that each good or
// bad sequence and each zero byte is met there and not only near a piece's
// end.
TEST_P(Utf8StreamPath, EveryCaseInsideALongerText) {
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC";
    const std::u16string japanese16 = u"\u65E5\u672C";
    for (const Case &c : cases()) {
        for (size_t lead = 0; lead <= 4; lead++) {
            Case inside = {c.name, "", u"", c.good};
            inside.utf8 = japanese + std::string(lead, 'a') + c.utf8 + "wxyz" + japanese + "tail";
            inside.utf16 =
                japanese16 + std::u16string(lead, u'a') + c.utf16 + u"wxyz" + japanese16 + u"tail";
            ASSERT_EQ(c.good ? 1 : 0, utf8_valid(inside.utf8.data(), (uint32_t)inside.utf8.size()))
                << c.name;
            std::string where = " inside, after " + std::to_string(lead) + " ASCII bytes";
            expect_as_whole(inside, {}, where);
            for (size_t k = 0; k <= inside.utf8.size(); k++) {
                expect_as_whole(inside, {k}, where + ", cut at " + std::to_string(k));
            }
        }
    }
}

TEST_P(Utf8StreamPath, NothingIsDecodedAfterTheTextWentBad) {
    Utf8Stream s;
    utf8_stream_begin(&s);
    uint16_t out[8];
    uint32_t units = 99;
    EXPECT_EQ(-1, utf8_stream_decode(&s, (const unsigned char *)"a\xFF", 2, out, &units));
    EXPECT_EQ(0u, units);
    EXPECT_EQ(-1, utf8_stream_decode(&s, (const unsigned char *)"abc", 3, out, &units));
    EXPECT_EQ(0u, units);
    EXPECT_EQ(-1, utf8_stream_end(&s));
}

// A vector path looks at 16 bytes at a time and takes ASCII runs and
// blocks of four three-byte characters whole. Each character kind starts at
// every offset from 0 to 33 (so that it ends a run exactly at a block's end,
// straddles a block's end, and, with the cut at every offset, a piece's end
// as well), between ASCII and a long Japanese run.
TEST_P(Utf8StreamPath, EveryCharacterAtEveryPlaceOfABlock) {
    struct Kind {
        const char *utf8;
        std::u16string utf16;
    };
    const std::vector<Kind> kinds = {
        {"\xC3\xA9", u"\u00E9"},
        {"\xE6\x97\xA5", u"\u65E5"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"\xED\x9F\xBF", u"\uD7FF"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xEE\x80\x80", u"\uE000"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    std::string run;
    std::u16string run16;
    for (int i = 0; i < 7; i++) {
        run += "\xE6\x97\xA5\xE6\x9C\xAC";
        run16 += u"\u65E5\u672C";
    }
    for (const Kind &kind : kinds) {
        for (size_t at = 0; at <= 33; at++) {
            Case c = {"block", "", u"", true};
            c.utf8 = std::string(at, 'x') + kind.utf8 + run + kind.utf8 + kind.utf8 +
                     std::string(17, 'y') + kind.utf8;
            c.utf16 = std::u16string(at, u'x') + kind.utf16 + run16 + kind.utf16 + kind.utf16 +
                      std::u16string(17, u'y') + kind.utf16;
            std::string where = std::string(" ") + kind.utf8 + " at " + std::to_string(at);
            expect_as_whole(c, {}, where);
            for (size_t k = 0; k <= c.utf8.size(); k++) {
                expect_as_whole(c, {k}, where + ", cut at " + std::to_string(k));
            }
        }
    }
}

// A byte that ends a good text put in place of each byte of an ASCII text
// and of a Japanese run (so at each position of a 16-byte block and of the
// four three-byte characters a vector path takes at once), and the
// overlong, surrogate and out-of-range forms at each character's place of
// a Japanese run: refused on every path, whole or cut anywhere.
TEST_P(Utf8StreamPath, ABadOrZeroByteAtEveryPlaceOfABlock) {
    std::string ascii(40, 'a');
    std::string japanese;
    for (int i = 0; i < 14; i++) {
        japanese += "\xE6\x97\xA5";
    }
    const char replacements[] = {'\0', '\x80', '\xC0', '\xC1', '\xF5', '\xFF'};
    for (const std::string &base : {ascii, japanese}) {
        for (size_t at = 0; at < base.size(); at++) {
            for (char r : replacements) {
                Case c = {"replaced", base, u"", false};
                c.utf8[at] = r;
                if (r == '\x80' && base == japanese && at % 3 != 0) {
                    continue; // a continuation byte in place of one is good
                }
                std::string where = " byte " + std::to_string((unsigned char)r) + " at " +
                                    std::to_string(at) +
                                    (base == ascii ? " of ASCII" : " of Japanese");
                ASSERT_EQ(0, utf8_valid(c.utf8.data(), (uint32_t)c.utf8.size())) << where;
                expect_as_whole(c, {}, where);
                for (size_t k = 0; k <= c.utf8.size(); k++) {
                    expect_as_whole(c, {k}, where + ", cut at " + std::to_string(k));
                }
            }
            if (base == japanese && at % 3 == 0) {
                for (const char *bad :
                     {"\xE0\x9F\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xED\xBF\xBF",
                      "\xE6\x97\x41", "\xE6\x41\x97", "\xE6\xC0\x97"}) {
                    Case c = {"bad character", base, u"", false};
                    c.utf8.replace(at, 3, bad);
                    std::string where = " bad character at " + std::to_string(at);
                    ASSERT_EQ(0, utf8_valid(c.utf8.data(), (uint32_t)c.utf8.size())) << where;
                    expect_as_whole(c, {}, where);
                    for (size_t k = 0; k <= c.utf8.size(); k++) {
                        expect_as_whole(c, {k}, where + ", cut at " + std::to_string(k));
                    }
                }
            }
        }
    }
}

// A long text of the pulled kind (ASCII runs, Japanese, emoji, CR LF) in
// pieces of the ring's odd sizes gives the same units on every path as on
// the portable loop.
TEST_P(Utf8StreamPath, ALongMixedTextAsTheRingHandsItOver) {
    Case c = {"long mixed text", "", u"", true};
    for (int line = 0; line < 400; line++) {
        std::string number = std::to_string(1000000 + line);
        c.utf8 += "<mark> \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 and ASCII, line " +
                  number + "\r\n";
        c.utf16 += u"<mark> \u65E5\u672C\u8A9E \U0001F600 and ASCII, line " +
                   std::u16string(number.begin(), number.end()) + u"\r\n";
    }
    std::vector<size_t> cuts;
    size_t step = 1;
    for (size_t at = 1; at < c.utf8.size(); at += step) {
        cuts.push_back(at);
        step = step * 7 % 1021 + 1;
    }
    expect_as_whole(c, cuts, " in pieces");
    expect_as_whole(c, {}, " whole");
}

INSTANTIATE_TEST_SUITE_P(Paths, Utf8StreamPath,
                         ::testing::Values(UTF8_PATH_PORTABLE, UTF8_PATH_SSE2, UTF8_PATH_SSSE3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == UTF8_PATH_PORTABLE ? "portable"
                                                : info.param == UTF8_PATH_SSE2   ? "sse2"
                                                                                 : "ssse3");
                         });

} // namespace
