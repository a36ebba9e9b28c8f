// The SHA-256 compression on the processor's SHA extensions (x86 SHA-NI),
// for net/seal_hash.cpp: the one module that calls it. On other processors
// net/seal_hash_generic.cpp stands in (none available).
#pragma once
#include <stddef.h>
#include <stdint.h>

// The 64 round constants (net/seal_hash.cpp).
extern const uint32_t SEAL_HASH_K[64];

// 1 when this processor has the SHA extensions and SSSE3 / SSE4.1 beside
// them (CPUID), else 0.
int sha_ni_available();

// Runs `blocks` whole 64-byte blocks of `data` through `state` (the eight
// words A..H). Only when sha_ni_available() said 1.
void sha_ni_blocks(uint32_t state[8], const unsigned char *data, size_t blocks);
