// The C run-times' atoi saturates (glibc) or overflows into undefined
// behaviour on long digit strings, and msvcrt's differs again; the dialog
// wants the same wrap-around result on every platform, so it parses itself.
#include "ui/number_field.h"

namespace {

// The "C" locale's white space, as isspace sees it; isspace itself depends on
// the locale and must not be given a negative char.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

uint32_t parse_number_field(const char *text) {
    const char *p = text;
    while (is_blank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10u + (uint32_t)(*p - '0');
        ++p;
    }
    return negative ? 0u - value : value;
}

int32_t field_ms_to_ticks(uint32_t typed) {
    return (int32_t)typed / 100;
}

uint32_t ticks_to_field_ms(int32_t ticks) {
    return (uint32_t)ticks * 100u;
}

CornerPosition corner_position(WindowCorner corner, int32_t work_right, int32_t work_bottom,
                               uint32_t size_x, uint32_t size_y) {
    uint32_t right = (uint32_t)work_right - size_x;
    uint32_t bottom = (uint32_t)work_bottom - size_y;
    CornerPosition at = {0, 0};
    if (corner == CORNER_TOP_RIGHT || corner == CORNER_BOTTOM_RIGHT) {
        at.x = (int32_t)right;
    }
    if (corner == CORNER_BOTTOM_LEFT || corner == CORNER_BOTTOM_RIGHT) {
        at.y = (int32_t)bottom;
    }
    return at;
}
