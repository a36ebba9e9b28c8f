// Message sizes and bytes that the SHA-256 tests share: every place the
// padding changes (55 / 56 bytes leave room for the length or not, 63 / 64 /
// 65 around a block), several blocks, and a content-sized message.
#pragma once
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "net/seal.h"

const size_t HASH_SIZES[] = {0,
                             1,
                             55,
                             56,
                             63,
                             64,
                             65,
                             100,
                             119,
                             120,
                             127,
                             128,
                             129,
                             1000,
                             4096 + 13,
                             65536,
                             65537,
                             3 * 65536 + 17,
                             (1 << 20) + 5};

// Pieces of a split message, used in turn: odd sizes that cross blocks at
// every offset.
const size_t HASH_PIECES[] = {1, 3, 7, 61, 64, 65, 127, 4097};

// `size` bytes of a fixed pseudo-random sequence (differs per size).
inline std::vector<unsigned char> hash_message(size_t size) {
    std::vector<unsigned char> out(size);
    uint32_t x = 0x9E3779B9u ^ (uint32_t)size;
    for (size_t i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        out[i] = (unsigned char)(x >> 24);
    }
    return out;
}

// FIPS 180-2's examples (the two multi-block ones too) and the empty message.
struct HashVector {
    std::string message;
    const char *digest;
};
inline std::vector<HashVector> hash_vectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

// The digest of `size` bytes through begin / update / end, cut into
// HASH_PIECES in turn from piece `first` on.
inline void hash_in_pieces(const unsigned char *data, size_t size, size_t first,
                           unsigned char digest[SEAL_HASH_SIZE]) {
    SealHash h;
    seal_hash_begin(&h);
    for (size_t at = 0, i = first; at < size; i++) {
        size_t n = HASH_PIECES[i % (sizeof HASH_PIECES / sizeof HASH_PIECES[0])];
        n = n < size - at ? n : size - at;
        seal_hash_update(&h, data + at, n);
        at += n;
    }
    seal_hash_end(&h, digest);
}

// Every size of HASH_SIZES, whole and in pieces, on the portable code and
// on the extensions, against the digest that `reference` (the platform's
// own library) gives.
typedef void (*HashReference)(const unsigned char *data, size_t size,
                              unsigned char digest[SEAL_HASH_SIZE]);
inline void expect_same_as(HashReference reference) {
    for (int allow = 0; allow <= 1; allow++) {
        seal_hash_allow_accelerated(allow);
        for (size_t size : HASH_SIZES) {
            std::vector<unsigned char> m = hash_message(size);
            static const unsigned char none[1] = {0};
            const unsigned char *p = m.empty() ? none : m.data();
            unsigned char expected[SEAL_HASH_SIZE], ours[SEAL_HASH_SIZE], split[SEAL_HASH_SIZE];
            reference(p, size, expected);
            ASSERT_EQ(SEAL_OK, seal_sha256(p, size, ours));
            hash_in_pieces(p, size, size, split);
            EXPECT_EQ(0, memcmp(expected, ours, SEAL_HASH_SIZE)) << size << " allow " << allow;
            EXPECT_EQ(0, memcmp(expected, split, SEAL_HASH_SIZE)) << size << " allow " << allow;
        }
    }
    seal_hash_allow_accelerated(1);
}
