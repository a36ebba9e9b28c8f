// Number fields of the settings dialog: what a typed text is read as, and the
// corner buttons' arithmetic. Runs natively and under Wine.
#include <gtest/gtest.h>
#include <string.h>

#include "ui/number_field.h"

namespace {

// Checks the arithmetic behind numeric text fields: text to a 32-bit number, milliseconds to ticks
// of 100 ms and back, and the window position for a chosen corner. Parsing and corner placement
// run from tables, one gtest case per row, while the tick conversions and the buffer limit are
// plain tests. Field values are unsigned and a negative number travels as its two's complement, so
// several rows pin wraparound modulo 2^32 instead of an error.
struct ParseCase {
    const char *name;
    const char *text;
    uint32_t expected;
};

// The last row splits its literal because a hex escape takes in every hex digit after it, so the 5
// would otherwise join the escape. In the long row, 99999999999 - 23 x 2^32 = 1215752191.
const ParseCase parse_cases[] = {
    {"empty field is zero", "", 0},
    {"plain digits", "12345", 12345},
    {"leading zeros", "0000150", 150},
    {"leading blanks of every kind", " \t\r\n\v\f42", 42},
    {"plus sign", "+7", 7},
    {"minus ten wraps to its unsigned form", "-10", 4294967286u},
    {"minus zero", "-0", 0},
    {"stops at the first non-digit", "12ab34", 12},
    {"trailing blank stops it", "99 1", 99},
    {"letters only give zero", "Tavlon", 0},
    {"a sign without digits gives zero", "-", 0},
    {"two signs give zero", "--5", 0},
    {"blank after the sign gives zero", "- 5", 0},
    {"largest unsigned value", "4294967295", 4294967295u},
    {"2^32 wraps to zero", "4294967296", 0},
    {"long digit strings accumulate modulo 2^32", "99999999999", 1215752191u},
    {"double-byte digits are not digits", "\xef\xbc\x91", 0},
    {"high bytes do not count as blanks",
     "\xa0"
     "5",
     0},
};

class ParseNumberField : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseNumberField, ReadsAsTheDialogDoes) {
    const ParseCase &c = GetParam();
    EXPECT_EQ(parse_number_field(c.text), c.expected) << c.name;
}

// gtest numbers these rows by default, hence c.name in the failure message. The prefix keeps this
// suite apart from the plain ParseNumberField tests below.
INSTANTIATE_TEST_SUITE_P(Cases, ParseNumberField, ::testing::ValuesIn(parse_cases));

TEST(ParseNumberField, MinusOneTypedIsTheAllOnesPattern) {
    // A position of -1 must survive the round trip through "%u" and back.
    EXPECT_EQ((int32_t)parse_number_field("4294967295"), -1);
    EXPECT_EQ((int32_t)parse_number_field("-1"), -1);
}

TEST(ParseNumberField, OnlyTheBufferedBytesCount) {
    // The dialog reads at most 127 bytes of a field; digits past them are
    // never seen, so a field of 127 zeros then "7" reads as 0.
    char text[NUMBER_FIELD_BUFFER_SIZE + 1];
    memset(text, '0', NUMBER_FIELD_BUFFER_SIZE - 1);
    text[NUMBER_FIELD_BUFFER_SIZE - 1] = '\0';
    EXPECT_EQ(parse_number_field(text), 0u);
    // Replaces the last zero before the terminator, so the length is unchanged and the final byte
    // that fits is shown to count.
    text[NUMBER_FIELD_BUFFER_SIZE - 2] = '7';
    EXPECT_EQ(parse_number_field(text), 7u);
}

struct TicksCase {
    uint32_t typed;
    int32_t ticks;
};

// The typed value is divided as signed: 0u - 150u is -150 and gives -1, where rounding down would
// give -2. 2147483648 is the first value read as negative.
TEST(FieldMsToTicks, TruncatesTowardZero) {
    const TicksCase cases[] = {
        {0, 0},
        {99, 0},
        {100, 1},
        {150, 1},
        {199, 1},
        {200, 2},
        {1000, 10},
        {0u - 150u, -1},
        {0u - 99u, 0},
        {2147483647u, 21474836},
        {2147483648u, -21474836},
    };
    for (const TicksCase &c : cases) {
        EXPECT_EQ(field_ms_to_ticks(c.typed), c.ticks) << c.typed;
    }
}

TEST(TicksToFieldMs, MultipliesInUnsigned32Bits) {
    EXPECT_EQ(ticks_to_field_ms(10), 1000u);
    EXPECT_EQ(ticks_to_field_ms(2), 200u);
    EXPECT_EQ(ticks_to_field_ms(0), 0u);
    // Wraps to 4294967196, which field_ms_to_ticks reads as -100 and turns back into -1.
    EXPECT_EQ(ticks_to_field_ms(-1), 0u - 100u);
    // 50,000,000 ticks x 100 passes 2^32 and wraps.
    EXPECT_EQ(ticks_to_field_ms(50000000), 705032704u);
}

struct CornerCase {
    const char *name;
    WindowCorner corner;
    int32_t right, bottom;
    uint32_t size_x, size_y;
    int32_t x, y;
};

// Right and bottom corners subtract the typed size from the edge: 1024 - 200 = 824, 738 - 50 =
// 688. A size of 4294967295 acts as -1, hence 1025.
const CornerCase corner_cases[] = {
    {"top left is the screen origin", CORNER_TOP_LEFT, 1024, 738, 200, 50, 0, 0},
    {"bottom left", CORNER_BOTTOM_LEFT, 1024, 738, 200, 50, 0, 688},
    {"top right", CORNER_TOP_RIGHT, 1024, 738, 200, 50, 824, 0},
    {"bottom right", CORNER_BOTTOM_RIGHT, 1024, 738, 200, 50, 824, 688},
    {"empty width puts x on the right edge", CORNER_TOP_RIGHT, 1024, 738, 0, 50, 1024, 0},
    {"empty height puts y on the bottom edge", CORNER_BOTTOM_LEFT, 1024, 738, 200, 0, 0, 738},
    {"wider than the work area goes negative", CORNER_BOTTOM_RIGHT, 1024, 738, 1100, 800, -76, -62},
    {"a huge typed size wraps", CORNER_TOP_RIGHT, 1024, 738, 4294967295u, 0, 1025, 0},
    {"negative sizes typed move right of the edge", CORNER_BOTTOM_RIGHT, 1024, 738, 0u - 10u,
     0u - 20u, 1034, 758},
};

class CornerPositionTest : public ::testing::TestWithParam<CornerCase> {};

TEST_P(CornerPositionTest, PlacesTheTypedSize) {
    const CornerCase &c = GetParam();
    CornerPosition at = corner_position(c.corner, c.right, c.bottom, c.size_x, c.size_y);
    EXPECT_EQ(at.x, c.x) << c.name;
    EXPECT_EQ(at.y, c.y) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CornerPositionTest, ::testing::ValuesIn(corner_cases));

} // namespace
