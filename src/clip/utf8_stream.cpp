// UTF-8 to UTF-16 in pieces. The lead byte's rules are those of Unicode's
// Table 3-7 (as utf8_valid applies them): E0, ED, F0 and F4 narrow the
// second byte's range, which rules out overlong forms, surrogates and code
// points above U+10FFFF.
#include "clip/utf8_stream.h"

#include <string.h>

#include "clip/utf8_stream_x86.h"

namespace {

const int PATH_UNKNOWN = -1;

// The best path, asked of CPUID at the first decode; the one in use. Two
// threads starting at once may both ask; they store the same answer.
volatile int best_path = PATH_UNKNOWN;
volatile int chosen_path = PATH_UNKNOWN;

int path_in_use() {
    int path = chosen_path;
    if (path == PATH_UNKNOWN) {
        path = utf8_stream_best_path();
        chosen_path = path;
    }
    return path;
}

// Whole characters while at least four bytes are left, without the state
// the byte loop keeps between pieces: ASCII four bytes at a time, every other
// character in one step. It stops at the first byte it does not take as
// good (a bad one, or too few left); the byte loop then decides that byte
// from the same place, so both take and refuse exactly the same texts.
// With a vector path, a block of 16 bytes goes to it first, and what it
// does not take comes here one step.
uint32_t decode_whole(const unsigned char *in, uint32_t size, uint32_t i, uint16_t *out,
                      uint32_t *n, int path) {
    uint32_t k = *n;
    while (size - i >= 4) {
        // Only where the block begins with what the path takes whole
        // (ASCII; on SSSE3 a three-byte lead too): elsewhere the call
        // would only find it out.
        uint32_t lead = in[i];
        if (path != UTF8_PATH_PORTABLE && size - i >= 16 &&
            (lead < 0x80 || (path == UTF8_PATH_SSSE3 && (lead & 0xF0) == 0xE0))) {
            i = path == UTF8_PATH_SSSE3 ? utf8_ssse3_run(in, size, i, out, &k)
                                        : utf8_sse2_run(in, size, i, out, &k);
            if (size - i < 4) {
                break;
            }
        }
        uint32_t c = in[i];
        if (c < 0x80) {
            uint32_t w;
            memcpy(&w, in + i, 4);
            // No byte at or above 0x80 and no zero byte among the four.
            if (((w | ((w - 0x01010101u) & ~w)) & 0x80808080u) == 0) {
                out[k] = (uint16_t)in[i];
                out[k + 1] = (uint16_t)in[i + 1];
                out[k + 2] = (uint16_t)in[i + 2];
                out[k + 3] = (uint16_t)in[i + 3];
                k += 4;
                i += 4;
                continue;
            }
            if (c == 0) {
                break;
            }
            out[k++] = (uint16_t)c;
            i++;
            continue;
        }
        uint32_t c1 = in[i + 1];
        if (c >= 0xC2 && c <= 0xDF) {
            if ((c1 & 0xC0) != 0x80) {
                break;
            }
            out[k++] = (uint16_t)((c & 0x1F) << 6 | (c1 & 0x3F));
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            uint32_t c2 = in[i + 2];
            uint32_t low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
            if (c1 < low || c1 > high || (c2 & 0xC0) != 0x80) {
                break;
            }
            out[k++] = (uint16_t)((c & 0x0F) << 12 | (c1 & 0x3F) << 6 | (c2 & 0x3F));
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            uint32_t c2 = in[i + 2], c3 = in[i + 3];
            uint32_t low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
            if (c1 < low || c1 > high || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) {
                break;
            }
            uint32_t code =
                ((c & 0x07) << 18 | (c1 & 0x3F) << 12 | (c2 & 0x3F) << 6 | (c3 & 0x3F)) - 0x10000;
            out[k++] = (uint16_t)(0xD800 | code >> 10);
            out[k++] = (uint16_t)(0xDC00 | (code & 0x3FF));
            i += 4;
        } else {
            break;
        }
    }
    *n = k;
    return i;
}

} // namespace

void utf8_stream_begin(Utf8Stream *stream) {
    memset(stream, 0, sizeof *stream);
}

int utf8_stream_decode(Utf8Stream *stream, const unsigned char *in, uint32_t size, uint16_t *out,
                       uint32_t *units) {
    *units = 0;
    if (stream->bad) {
        return -1;
    }
    uint32_t code = stream->code, more = stream->more, low = stream->low, high = stream->high;
    uint32_t n = 0;
    const int path = path_in_use();
    for (uint32_t i = 0; i < size; i++) {
        if (more == 0 && size - i >= 4) {
            i = decode_whole(in, size, i, out, &n, path);
            if (i >= size) {
                break;
            }
        }
        uint32_t c = in[i];
        if (more == 0) {
            // Most of a text is ASCII: its run is copied without the rest.
            if (c - 1u < 0x7Fu) {
                out[n++] = (uint16_t)c;
                continue;
            }
            low = 0x80;
            high = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                more = 1;
                code = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                more = 2;
                code = c & 0x0F;
                low = c == 0xE0 ? 0xA0 : low;
                high = c == 0xED ? 0x9F : high;
            } else if (c >= 0xF0 && c <= 0xF4) {
                more = 3;
                code = c & 0x07;
                low = c == 0xF0 ? 0x90 : low;
                high = c == 0xF4 ? 0x8F : high;
            } else {
                stream->bad = 1; // a zero byte, a continuation byte, C0, C1 or F5..FF
                return -1;
            }
            continue;
        }
        if (c < low || c > high) {
            stream->bad = 1;
            return -1;
        }
        code = code << 6 | (c & 0x3F);
        low = 0x80;
        high = 0xBF;
        if (--more > 0) {
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out[n++] = (uint16_t)(0xD800 | code >> 10);
            out[n++] = (uint16_t)(0xDC00 | (code & 0x3FF));
        } else {
            out[n++] = (uint16_t)code;
        }
    }
    stream->code = code;
    stream->more = more;
    stream->low = low;
    stream->high = high;
    *units = n;
    return 0;
}

int utf8_stream_end(const Utf8Stream *stream) {
    return stream->bad || stream->more != 0 ? -1 : 0;
}

int utf8_stream_best_path() {
    int best = best_path;
    if (best == PATH_UNKNOWN) {
        int level = utf8_vector_level();
        best = level >= 2 ? UTF8_PATH_SSSE3 : level == 1 ? UTF8_PATH_SSE2 : UTF8_PATH_PORTABLE;
        best_path = best;
    }
    return best;
}

void utf8_stream_use_path(int path) {
    int best = utf8_stream_best_path();
    chosen_path = path >= UTF8_PATH_PORTABLE && path <= best ? path : best;
}

int utf8_stream_path() {
    return path_in_use();
}
