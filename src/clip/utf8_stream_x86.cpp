// The pulled text's decoder on SSE2 and SSSE3. The functions carry their
// instruction sets as target attributes, so the rest of the program is
// built for any x86 processor and this code runs only where CPUID said it
// may.
//
// A block of 16 bytes is looked at whole. ASCII without a zero byte is
// widened to 16 units at once; a block that begins with four three-byte
// characters (Japanese, Chinese, most of the BMP) is checked against the
// lead and continuation patterns and Table 3-7's narrowed second bytes (E0:
// A0..BF, ED: 80..9F) and gathered with one shuffle into four units. Any
// other byte is left to the portable loop, one character, and the block
// after it is looked at again.
#include "clip/utf8_stream_x86.h"

#include <cpuid.h>
#include <immintrin.h>

#define SSE2_TARGET __attribute__((target("sse2")))
#define SSSE3_TARGET __attribute__((target("sse2,ssse3")))

int utf8_vector_level() {
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return 0;
    }
    if ((d & (1u << 26)) == 0) { // EDX bit 26: SSE2
        return 0;
    }
    return (c & (1u << 9)) != 0 ? 2 : 1; // ECX bit 9: SSSE3
}

namespace {

// Bits set for each byte of `v` at or above 0x80 or zero: the bytes an
// ASCII run stops at.
SSE2_TARGET inline int not_ascii(__m128i v) {
    return _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_setzero_si128())));
}

SSE2_TARGET inline void widen(__m128i v, uint16_t *out) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128((__m128i *)(out + 8), _mm_unpackhi_epi8(v, zero));
}

// Of the ASCII at the block's start: widens the whole block (the units
// past the run are written over later) and returns the run's length, 0
// when the first byte is not ASCII.
SSE2_TARGET inline uint32_t ascii_run(__m128i v, uint16_t *out) {
    int stop = not_ascii(v);
    if (stop == 0) {
        widen(v, out);
        return 16;
    }
    uint32_t run = (uint32_t)__builtin_ctz((unsigned)stop);
    if (run > 0) {
        widen(v, out);
    }
    return run;
}

// 1 when the block's first 12 bytes are four good three-byte characters.
SSSE3_TARGET inline int four_three_byte(__m128i v) {
    // Leads 1110xxxx at 0, 3, 6, 9; continuations 10xxxxxx at the others
    // of the first 12; the last four bytes are not looked at.
    const __m128i mask = _mm_setr_epi8((char)0xF0, (char)0xC0, (char)0xC0, (char)0xF0, (char)0xC0,
                                       (char)0xC0, (char)0xF0, (char)0xC0, (char)0xC0, (char)0xF0,
                                       (char)0xC0, (char)0xC0, 0, 0, 0, 0);
    const __m128i want = _mm_setr_epi8((char)0xE0, (char)0x80, (char)0x80, (char)0xE0, (char)0x80,
                                       (char)0x80, (char)0xE0, (char)0x80, (char)0x80, (char)0xE0,
                                       (char)0x80, (char)0x80, 0, 0, 0, 0);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, mask), want)) != 0xFFFF) {
        return 0;
    }
    // Each lead's second byte beside it: E0 wants A0..BF (no overlong
    // form), ED 80..9F (no surrogate). Only the lead places count.
    const __m128i leads = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 0);
    __m128i second = _mm_srli_si128(v, 1);
    __m128i below_a0 = _mm_cmpeq_epi8(_mm_min_epu8(second, _mm_set1_epi8((char)0x9F)), second);
    __m128i e0 = _mm_cmpeq_epi8(v, _mm_set1_epi8((char)0xE0));
    __m128i ed = _mm_cmpeq_epi8(v, _mm_set1_epi8((char)0xED));
    __m128i bad = _mm_or_si128(_mm_and_si128(e0, below_a0), _mm_andnot_si128(below_a0, ed));
    return _mm_movemask_epi8(_mm_and_si128(bad, leads)) == 0;
}

// The four characters of a block four_three_byte() took, as four units.
SSSE3_TARGET inline void gather_three_byte(__m128i v, uint16_t *out) {
    // Lane j (32 bits) holds the third byte, the second, the lead, zero.
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    __m128i t = _mm_shuffle_epi8(v, order);
    __m128i third = _mm_and_si128(t, _mm_set1_epi32(0x3F));
    __m128i second = _mm_and_si128(_mm_srli_epi32(t, 2), _mm_set1_epi32(0x0FC0));
    __m128i lead = _mm_and_si128(_mm_srli_epi32(t, 4), _mm_set1_epi32(0xF000));
    __m128i units = _mm_or_si128(_mm_or_si128(third, second), lead);
    // The low 16 bits of each lane, side by side.
    const __m128i low_halves =
        _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    _mm_storel_epi64((__m128i *)out, _mm_shuffle_epi8(units, low_halves));
}

} // namespace

SSE2_TARGET uint32_t utf8_sse2_run(const unsigned char *in, uint32_t size, uint32_t i,
                                   uint16_t *out, uint32_t *n) {
    uint32_t k = *n;
    while (size - i >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(in + i));
        uint32_t run = ascii_run(v, out + k);
        if (run == 0) {
            break;
        }
        i += run;
        k += run;
    }
    *n = k;
    return i;
}

SSSE3_TARGET uint32_t utf8_ssse3_run(const unsigned char *in, uint32_t size, uint32_t i,
                                     uint16_t *out, uint32_t *n) {
    uint32_t k = *n;
    while (size - i >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(in + i));
        uint32_t run = ascii_run(v, out + k);
        if (run > 0) {
            i += run;
            k += run;
            continue;
        }
        if (!four_three_byte(v)) {
            break;
        }
        gather_three_byte(v, out + k);
        i += 12;
        k += 4;
    }
    *n = k;
    return i;
}
