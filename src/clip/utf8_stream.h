// A pulled text's UTF-8 made UTF-16 piece by piece, as its bytes arrive, so
// that the text is never held whole in both forms. A character split
// between two pieces is carried over to the next. It takes exactly what
// utf8_valid (net/frame.h) takes of the whole text, and gives the same units
// as a conversion of the whole.
#pragma once
#include <stdint.h>

struct Utf8Stream {
    uint32_t code; // the bits of the character being gathered
    uint32_t more; // its continuation bytes still to come
    uint32_t low;  // the range of the next one (the lead byte narrows the second)
    uint32_t high;
    int bad; // a malformed sequence or a zero byte came: final
};

// Starts a text.
void utf8_stream_begin(Utf8Stream *stream);

// Decodes the next `size` bytes into `out`, which has room for `size` + 1
// units (a character carried over from the piece before may end here and
// take two). Over the whole text the units never outnumber its bytes. 0 and
// *units set, or -1 once the text is not UTF-8 without a zero byte (nothing
// is decoded from then on).
int utf8_stream_decode(Utf8Stream *stream, const unsigned char *in, uint32_t size, uint16_t *out,
                       uint32_t *units);

// 0 when the text so far ends where a character ends, -1 when it is bad or
// stops inside a character.
int utf8_stream_end(const Utf8Stream *stream);

// The decoder's paths, each faster than the one before, all giving the same
// units and refusals: the portable loop; ASCII 16 bytes at a time (x86
// SSE2); three-byte characters four at a time besides (x86 SSSE3).
enum { UTF8_PATH_PORTABLE = 0, UTF8_PATH_SSE2 = 1, UTF8_PATH_SSSE3 = 2 };

// The fastest path this processor has (CPUID, asked once).
int utf8_stream_best_path();

// The path decoding uses from now on: `path`, or the best one if the
// processor lacks it (tests and benchmarks; the program keeps the best).
// Not while another thread decodes.
void utf8_stream_use_path(int path);

// The path in use.
int utf8_stream_path();
