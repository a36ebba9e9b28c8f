// Processors without x86 vector units: the portable loop of
// clip/utf8_stream.cpp does all the work.
#include "clip/utf8_stream_x86.h"

int utf8_vector_level() {
    return 0;
}

uint32_t utf8_sse2_run(const unsigned char *, uint32_t, uint32_t i, uint16_t *, uint32_t *) {
    return i;
}

uint32_t utf8_ssse3_run(const unsigned char *, uint32_t, uint32_t i, uint16_t *, uint32_t *) {
    return i;
}
