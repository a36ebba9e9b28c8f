// Number fields of the settings dialog: reading a typed text and the unsigned
// 32-bit arithmetic of the corner buttons. Portable; no OS calls.
#pragma once
#include <stdint.h>

// Bytes read from one field, terminator included: at most 127 bytes count.
enum { NUMBER_FIELD_BUFFER_SIZE = 128 };

// Reads a field's text as atoi would, without its overflow: leading white
// space, then one optional sign, then decimal digits up to the first other
// byte, accumulating modulo 2^32. A text without digits gives 0.
uint32_t parse_number_field(const char *text);

// Milliseconds typed into a time field as ticks of 100 ms: the signed value
// divided by 100, truncating toward zero (150 -> 1, 99 -> 0).
int32_t field_ms_to_ticks(uint32_t typed);

// Ticks of a time setting as the milliseconds shown in its field (mod 2^32).
uint32_t ticks_to_field_ms(int32_t ticks);

// The corner buttons, in the order of their control ids.
enum WindowCorner { CORNER_TOP_LEFT, CORNER_BOTTOM_LEFT, CORNER_TOP_RIGHT, CORNER_BOTTOM_RIGHT };

struct CornerPosition {
    int32_t x;
    int32_t y;
};

// The window position that puts a window of the typed size into `corner`:
// left and top are the screen's origin, right and bottom the work area's
// edges; the differences wrap modulo 2^32 and so may come out negative.
CornerPosition corner_position(WindowCorner corner, int32_t work_right, int32_t work_bottom,
                               uint32_t size_x, uint32_t size_y);
