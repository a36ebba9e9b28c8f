// Texts between the X clipboard (UTF-8, LF) and the classic datagram (CP932
// bytes, CR LF), as the Windows program's clipboard holds them.
#include "clip/ansi_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string to_ansi(const std::string &utf8, size_t capacity = 256) {
    std::string out(capacity, '\xEE');
    size_t n = ansi_from_utf8(utf8.data(), utf8.size(), &out[0], capacity);
    EXPECT_LT(n, capacity);
    EXPECT_EQ(out[n], '\0') << "not terminated";
    return out.substr(0, n);
}

std::string to_utf8(const std::string &ansi, size_t capacity = 256) {
    std::string out(capacity, '\xEE');
    size_t n = utf8_from_ansi(ansi.data(), ansi.size(), &out[0], capacity);
    EXPECT_LT(n, capacity);
    EXPECT_EQ(out[n], '\0') << "not terminated";
    return out.substr(0, n);
}

struct Case {
    const char *name;
    std::string utf8;
    std::string ansi;
};

// Both directions give these back exactly.
const Case ROUND_TRIPS[] = {
    {"ascii", "Tavlon 123 ~", "Tavlon 123 ~"},
    {"kanji and kana", "日本語のテキスト",
     "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67"},
    {"half-width katakana", "ｱｲｳ", "\xB1\xB2\xB3"},
    {"line ends", "one\ntwo\n\nfour", "one\r\ntwo\r\n\r\nfour"},
    {"fullwidth tilde", "\xEF\xBD\x9E", "\x81\x60"},
    {"backslash and tilde stay ASCII", "C:\\dir ~x", "C:\\dir ~x"},
    // NEC and IBM rows: the code Windows writes for each character.
    {"roman numeral small one (IBM row)", "\xE2\x85\xB0", "\xFA\x40"},
    {"circled digit one (NEC row 13)", "\xE2\x91\xA0", "\x87\x40"},
    {"approximately equal (JIS row 2, not NEC 13)", "\xE2\x89\x92", "\x81\xE0"},
    {"private use of 0xA0 and 0xFD", "\xEF\xA3\xB0\xEF\xA3\xB1", "\xA0\xFD"},
};

TEST(AnsiText, RoundTrips) {
    for (const Case &c : ROUND_TRIPS) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_ansi(c.utf8), c.ansi);
        EXPECT_EQ(to_utf8(c.ansi), c.utf8);
    }
}

TEST(AnsiText, WhatCp932LacksBecomesAQuestionMark) {
    const Case cases[] = {
        {"emoji, one mark per character", "a\xF0\x9F\x98\x80z", "a?z"},
        {"latin letter with accent", "caf\xC3\xA9", "caf?"},
        {"hangul", "\xED\x95\x9C", "?"},
        // glibc writes the bytes of a look-alike that reads back as another
        // character; such a character counts as missing.
        {"wave dash (JIS form)", "\xE3\x80\x9C", "?"},
        {"minus sign (JIS form)", "\xE2\x88\x92", "?"},
        {"invalid byte", "a\xFFz", "a?z"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"surrogate half", "\xED\xA0\x80", "???"},
        {"cut sequence at the end", "a\xE6\x97", "a??"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_ansi(c.utf8), c.ansi);
    }
}

TEST(AnsiText, Cp932ThatIsNoCharacter) {
    const Case cases[] = {
        {"lone lead byte at the end", "a?", "a\x82"},
        // The lead byte stands alone; the byte after it is judged by itself.
        {"lead byte with a trail that pairs to nothing", "?A", "\x85\x41"},
        {"lead byte before a control", "?\n", "\x82\r\n"},
        {"lone CR stays", "a\rb", "a\rb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_utf8(c.ansi), c.utf8);
    }
}

TEST(AnsiText, CrLfIsNotDoubledAndStopsAtZero) {
    EXPECT_EQ(to_ansi("a\r\nb"), "a\r\nb");
    EXPECT_EQ(to_ansi(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(to_utf8(std::string("ab\0cd", 5)), "ab");
}

// A character that does not fit whole is left out, never cut in half.
TEST(AnsiText, CapacityCutsBetweenCharacters) {
    const struct {
        const char *name;
        std::string utf8;
        size_t capacity;
        std::string ansi;
    } cases[] = {
        {"double-byte character at the edge", "a日本", 4, "a\x93\xFA"},
        {"double-byte character one short", "a日本", 3, "a"},
        {"CR LF pair at the edge", "a\nb", 3, "a"},
        {"only the terminator", "abc", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_ansi(c.utf8, c.capacity), c.ansi);
    }
    EXPECT_EQ(to_utf8("\x93\xFA\x96\x7B", 6), "日");
    EXPECT_EQ(to_utf8("\x93\xFA\x96\x7B", 7), "日本");
    char none = 'x';
    EXPECT_EQ(ansi_from_utf8("abc", 3, &none, 0), 0u);
    EXPECT_EQ(none, 'x');
}

// The documented worst cases of the buffers the callers size.
TEST(AnsiText, WorstCaseSizesSuffice) {
    std::string lines(1000, '\n');
    std::string out(2 * lines.size() + 1, '\0');
    EXPECT_EQ(ansi_from_utf8(lines.data(), lines.size(), &out[0], out.size()), 2 * lines.size());
    std::string kana(1000, '\xB1'); // one byte each, three in UTF-8
    std::string back(3 * kana.size() + 1, '\0');
    EXPECT_EQ(utf8_from_ansi(kana.data(), kana.size(), &back[0], back.size()), 3 * kana.size());
}

} // namespace

namespace {

// A frame beside a classic datagram of N bytes carries the characters the
// datagram carries, one split by its byte cut included, and no more.
TEST(AnsiText, FrameCarriesWhatTheClassicDatagramCarries) {
    const struct {
        const char *name;
        std::string utf8;
        size_t classic_bytes;
        size_t frame_bytes;
    } cases[] = {
        {"all of it fits", "abc日本", 100, 9},
        {"cut between characters", "ab日本", 4, 5},
        {"cut splits a double-byte character: kept whole", "ab日本", 3, 5},
        {"line end counts as CR LF", "a\nb", 3, 2},
        {"line end split by the cut is kept", "a\nbc", 2, 2},
        {"emoji is one byte of ?, four of UTF-8", "\xF0\x9F\x98\x80xyz", 1, 4},
        {"emoji after the cut is left out", "ab\xF0\x9F\x98\x80", 2, 2},
        {"nothing", "abc", 0, 0},
        {"stops at a zero byte", std::string("ab\0cd", 5), 100, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_bytes_for_classic(c.utf8.data(), c.utf8.size(), c.classic_bytes),
                  c.frame_bytes);
    }
}

} // namespace

namespace {

TEST(AnsiText, LineEndsBetweenTheDisplayAndTheWire) {
    const struct {
        const char *name;
        std::string x;
        std::string wire;
    } cases[] = {
        {"none", "日本 😀", "日本 😀"},
        {"each LF", "a\nb\n\nc\n", "a\r\nb\r\n\r\nc\r\n"},
        {"a leading LF", "\nx", "\r\nx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(2 * c.x.size() + 1, '\0');
        out.resize(wire_line_ends(c.x.data(), c.x.size(), &out[0], out.size()));
        EXPECT_EQ(out, c.wire);
        std::string back(c.wire.size() + 1, '\0');
        back.resize(x_line_ends(c.wire.data(), c.wire.size(), &back[0], back.size()));
        EXPECT_EQ(back, c.x);
    }
    // A CR LF already there is not doubled; a lone CR stays either way.
    std::string out(16, '\0');
    out.resize(wire_line_ends("a\r\nb\rc", 6, &out[0], out.size()));
    EXPECT_EQ(out, "a\r\nb\rc");
    out.assign(16, '\0');
    out.resize(x_line_ends("a\rb\r", 4, &out[0], out.size()));
    EXPECT_EQ(out, "a\rb\r");
    // A line end that does not fit whole is left out.
    out.assign(3, '\0');
    out.resize(wire_line_ends("a\nb", 3, &out[0], out.size()));
    EXPECT_EQ(out, "a");
}

} // namespace
