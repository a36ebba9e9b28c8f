// Processors without the x86 SHA extensions: the portable rounds of
// net/seal_hash.cpp do all the work.
#include "net/seal_hash_x86.h"

int sha_ni_available() {
    return 0;
}

void sha_ni_blocks(uint32_t *, const unsigned char *, size_t) {}
