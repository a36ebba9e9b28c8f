// The pulled text's decoder on the processor's vector units (x86 SSE2 and
// SSSE3), for clip/utf8_stream.cpp: the one module that calls it. On other
// processors clip/utf8_stream_generic.cpp stands in (no vector path).
#pragma once
#include <stdint.h>

// 2 when this processor has SSSE3 (and so SSE2), 1 when SSE2 alone, else 0
// (CPUID).
int utf8_vector_level();

// From `in[i]` on, while at least 16 bytes are left and the text is the
// kind the path takes whole, decodes into `out` from `*n` on: runs of ASCII
// without a zero byte 16 bytes at a time (SSE2), and, on SSSE3, runs of
// three-byte characters four at a time as well. Returns the byte where it
// stopped (a byte it does not take, or fewer than 16 left) with *n moved on;
// the caller decides that byte. Every byte it takes is good UTF-8 of
// whole characters. It may write up to 16 units past *n, within the room
// the caller's piece has (`size` + 1 units from the piece's start).
// Only at the level utf8_vector_level() gave, or below.
uint32_t utf8_sse2_run(const unsigned char *in, uint32_t size, uint32_t i, uint16_t *out,
                       uint32_t *n);
uint32_t utf8_ssse3_run(const unsigned char *in, uint32_t size, uint32_t i, uint16_t *out,
                        uint32_t *n);
