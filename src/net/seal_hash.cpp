// SHA-256 (FIPS 180-4) of content parts, incremental: a receiver hashes
// each chunk as it arrives, so that the check at a part's end only
// compares. The compression runs on whole 64-byte blocks, straight from the
// caller's bytes where they are whole; only a block split between two
// updates is gathered in the state. Blocks go to the processor's SHA
// extensions when it has them (net/seal_hash_x86.cpp), else to the
// portable rounds below: the same digest either way.
#include "net/seal.h"

#include <string.h>

#include <atomic>

#include "net/seal_hash_x86.h"

namespace {

const uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

int accelerated_allowed = 1;

enum { EXTENSIONS_UNKNOWN, EXTENSIONS_PRESENT, EXTENSIONS_ABSENT };
std::atomic<int> extensions(EXTENSIONS_UNKNOWN);

uint32_t rotr(uint32_t x, int n) {
    return x >> n | x << (32 - n);
}

uint32_t be_get32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

void portable_blocks(uint32_t state[8], const unsigned char *data, size_t blocks) {
    for (; blocks > 0; blocks--, data += SEAL_HASH_BLOCK) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            w[i] = be_get32(data + 4 * i);
        }
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ w[i - 15] >> 3;
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ w[i - 2] >> 10;
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          SEAL_HASH_K[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// A test may turn the extensions off meanwhile.
void run_blocks(uint32_t state[8], const unsigned char *data, size_t blocks) {
    if (seal_hash_accelerated()) {
        sha_ni_blocks(state, data, blocks);
    } else {
        portable_blocks(state, data, blocks);
    }
}

} // namespace

const uint32_t SEAL_HASH_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void seal_hash_begin(SealHash *hash) {
    memcpy(hash->state, INITIAL, sizeof INITIAL);
    hash->length = 0;
    hash->held = 0;
}

void seal_hash_update(SealHash *hash, const unsigned char *data, size_t size) {
    if (size == 0) {
        return;
    }
    hash->length += size;
    if (hash->held > 0) {
        size_t take = SEAL_HASH_BLOCK - hash->held;
        if (take > size) {
            take = size;
        }
        memcpy(hash->block + hash->held, data, take);
        hash->held += (uint32_t)take;
        data += take;
        size -= take;
        if (hash->held < SEAL_HASH_BLOCK) {
            return;
        }
        run_blocks(hash->state, hash->block, 1);
        hash->held = 0;
    }
    size_t whole = size / SEAL_HASH_BLOCK;
    if (whole > 0) {
        run_blocks(hash->state, data, whole);
        data += whole * SEAL_HASH_BLOCK;
        size -= whole * SEAL_HASH_BLOCK;
    }
    if (size > 0) {
        memcpy(hash->block, data, size);
        hash->held = (uint32_t)size;
    }
}

void seal_hash_end(SealHash *hash, unsigned char digest[SEAL_HASH_SIZE]) {
    // The padding: one 0x80 byte, zeros up to 56 bytes into a block, then
    // the message's length in bits, big-endian (a second block when fewer
    // than 9 bytes of the last one are left).
    uint64_t bits = hash->length * 8;
    unsigned char *b = hash->block;
    uint32_t n = hash->held;
    b[n++] = 0x80;
    if (n > SEAL_HASH_BLOCK - 8) {
        memset(b + n, 0, SEAL_HASH_BLOCK - n);
        run_blocks(hash->state, b, 1);
        n = 0;
    }
    memset(b + n, 0, SEAL_HASH_BLOCK - 8 - n);
    for (int i = 0; i < 8; i++) {
        b[SEAL_HASH_BLOCK - 1 - i] = (unsigned char)(bits >> (8 * i) & 0xFF);
    }
    run_blocks(hash->state, b, 1);
    for (int i = 0; i < 8; i++) {
        digest[4 * i] = (unsigned char)(hash->state[i] >> 24);
        digest[4 * i + 1] = (unsigned char)(hash->state[i] >> 16 & 0xFF);
        digest[4 * i + 2] = (unsigned char)(hash->state[i] >> 8 & 0xFF);
        digest[4 * i + 3] = (unsigned char)(hash->state[i] & 0xFF);
    }
    hash->held = 0;
}

int seal_sha256(const unsigned char *data, size_t size, unsigned char digest[SEAL_HASH_SIZE]) {
    SealHash hash;
    seal_hash_begin(&hash);
    seal_hash_update(&hash, data, size);
    seal_hash_end(&hash, digest);
    return SEAL_OK;
}

// CPUID is asked at the first use. Two threads hashing at once may both
// ask; they store the same answer. (A guarded local static would do the
// same but brings the C++ run-time's guard and terminate machinery into the
// statically linked program, about 85 KB.)
int seal_hash_accelerated() {
    int known = extensions.load(std::memory_order_relaxed);
    if (known == EXTENSIONS_UNKNOWN) {
        known = sha_ni_available() ? EXTENSIONS_PRESENT : EXTENSIONS_ABSENT;
        extensions.store(known, std::memory_order_relaxed);
    }
    return accelerated_allowed && known == EXTENSIONS_PRESENT;
}

void seal_hash_allow_accelerated(int allow) {
    accelerated_allowed = allow != 0;
}
