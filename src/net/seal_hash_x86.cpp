// SHA-256 blocks on the SHA extensions. The instructions keep the eight
// words in two registers, ABEF and CDGH; SHA256RNDS2 runs two rounds, and
// SHA256MSG1 / SHA256MSG2 build the message schedule four words at a time.
// The functions carry their instruction sets as target attributes, so the
// rest of the program is built for any x86 processor and this code runs
// only where CPUID said it may.
#include "net/seal_hash_x86.h"

#include <cpuid.h>
#include <immintrin.h>

#define SHA_NI_TARGET __attribute__((target("sha,ssse3,sse4.1")))

int sha_ni_available() {
    unsigned int a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &a, &b, &c, &d)) {
        return 0;
    }
    const unsigned int ssse3 = 1u << 9, sse41 = 1u << 19;
    if ((c & ssse3) == 0 || (c & sse41) == 0) {
        return 0;
    }
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0; // EBX bit 29: SHA
}

SHA_NI_TARGET void sha_ni_blocks(uint32_t state[8], const unsigned char *data, size_t blocks) {
    // The message words are big-endian: byte-swap each 32-bit lane.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128((const __m128i *)&state[0]);
    __m128i hgfe = _mm_loadu_si128((const __m128i *)&state[4]);
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; blocks--, data += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; i++) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), swap);
        }
        // Group g holds message words 4g..4g+3; w[g % 4] is replaced by
        // group g + 4 once its rounds have run.
        for (int g = 0; g < 16; g++) {
            __m128i m = w[g & 3];
            __m128i k = _mm_add_epi32(m, _mm_loadu_si128((const __m128i *)&SEAL_HASH_K[4 * g]));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            // The first two rounds leave the new ABEF in `cdgh` (and the old
            // ABEF is the new CDGH); the next two put both back in place.
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
            if (g < 12) {
                __m128i w9_12 = _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4);
                __m128i next = _mm_add_epi32(_mm_sha256msg1_epu32(m, w[(g + 1) & 3]), w9_12);
                w[g & 3] = _mm_sha256msg2_epu32(next, w[(g + 3) & 3]);
            }
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128((__m128i *)&state[0], _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128((__m128i *)&state[4], _mm_alignr_epi8(dchg, feba, 8));
}
