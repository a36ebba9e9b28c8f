// The sealed frames' cryptography against bytes computed by another
// implementation (tests/net/make_seal_vectors.py): the platform's library
// must give exactly these, or a Windows PC and a Linux PC of one group could
// not read each other.
#include "net/seal.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "seal_hash_cases.h"
#include "seal_vectors.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes hex(const char *text) {
    Bytes out;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        unsigned value = 0;
        sscanf(text + i, "%2x", &value);
        out.push_back((unsigned char)value);
    }
    return out;
}

// A pointer that is never null, also for an empty byte string.
unsigned char *at(Bytes &b) {
    static unsigned char none[1];
    return b.empty() ? none : b.data();
}

struct Case {
    Bytes key, nonce, aad, plain, cipher, tag;
};

Case load(const GcmVector &v) {
    return Case{hex(v.key), hex(v.nonce), hex(v.aad), hex(v.plain), hex(v.cipher), hex(v.tag)};
}

// Decrypts with one byte of one part flipped; returns the status and checks
// that no byte of the unverified text was left in the output.
int open_altered(Case c, Bytes Case::*part, size_t at_byte, unsigned char bit) {
    (c.*part)[at_byte] ^= bit;
    Bytes plain(c.cipher.size(), 0xEE);
    int status = seal_decrypt(c.key.data(), c.nonce.data(), at(c.aad), c.aad.size(), at(c.cipher),
                              c.cipher.size(), c.tag.data(), at(plain));
    EXPECT_EQ(plain, Bytes(c.cipher.size(), 0)) << "unverified bytes left behind";
    return status;
}

TEST(SealEncrypt, GivesTheReferenceCiphertextAndTag) {
    for (const GcmVector &v : GCM_VECTORS) {
        SCOPED_TRACE(v.name);
        Case c = load(v);
        Bytes cipher(c.plain.size(), 0xEE);
        Bytes tag(SEAL_TAG_SIZE, 0xEE);
        ASSERT_EQ(seal_encrypt(c.key.data(), c.nonce.data(), at(c.aad), c.aad.size(), at(c.plain),
                               c.plain.size(), at(cipher), tag.data()),
                  SEAL_OK);
        EXPECT_EQ(cipher, c.cipher);
        EXPECT_EQ(tag, c.tag);
    }
}

TEST(SealDecrypt, OpensTheReferenceFrames) {
    for (const GcmVector &v : GCM_VECTORS) {
        SCOPED_TRACE(v.name);
        Case c = load(v);
        Bytes plain(c.cipher.size(), 0xEE);
        ASSERT_EQ(seal_decrypt(c.key.data(), c.nonce.data(), at(c.aad), c.aad.size(), at(c.cipher),
                               c.cipher.size(), c.tag.data(), at(plain)),
                  SEAL_OK);
        EXPECT_EQ(plain, c.plain);
    }
}

TEST(SealEncrypt, WorksInPlace) {
    Case c = load(GCM_VECTORS[5]);
    ASSERT_GT(c.plain.size(), 1000u);
    Bytes buffer = c.plain;
    Bytes tag(SEAL_TAG_SIZE);
    ASSERT_EQ(seal_encrypt(c.key.data(), c.nonce.data(), at(c.aad), c.aad.size(), buffer.data(),
                           buffer.size(), buffer.data(), tag.data()),
              SEAL_OK);
    EXPECT_EQ(buffer, c.cipher);
    ASSERT_EQ(seal_decrypt(c.key.data(), c.nonce.data(), at(c.aad), c.aad.size(), buffer.data(),
                           buffer.size(), tag.data(), buffer.data()),
              SEAL_OK);
    EXPECT_EQ(buffer, c.plain);
}

// One flipped bit anywhere a frame carries (header, nonce, ciphertext, tag),
// or the wrong key, and nothing is opened.
TEST(SealDecrypt, RefusesEveryAlteredPart) {
    Case c = load(GCM_VECTORS[5]);
    struct Alteration {
        const char *what;
        Bytes Case::*part;
        size_t at_byte;
        unsigned char bit;
    };
    const Alteration alterations[] = {
        {"header kind", &Case::aad, 5, 0x01},
        {"header sequence", &Case::aad, 16, 0x80},
        {"header time stamp", &Case::aad, 27, 0x10},
        {"nonce", &Case::nonce, 11, 0x01},
        {"first ciphertext byte", &Case::cipher, 0, 0x01},
        {"middle ciphertext byte", &Case::cipher, 1500, 0x40},
        {"last ciphertext byte", &Case::cipher, 2999, 0x80},
        {"first tag byte", &Case::tag, 0, 0x01},
        {"last tag byte", &Case::tag, 15, 0x80},
        {"key", &Case::key, 31, 0x01},
    };
    for (const Alteration &a : alterations) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(open_altered(c, a.part, a.at_byte, a.bit), SEAL_TAG_MISMATCH);
    }
}

TEST(SealDecrypt, RefusesACutCiphertext) {
    Case c = load(GCM_VECTORS[4]);
    Bytes plain(c.cipher.size(), 0xEE);
    EXPECT_EQ(seal_decrypt(c.key.data(), c.nonce.data(), at(c.aad), c.aad.size(), c.cipher.data(),
                           c.cipher.size() - 1, c.tag.data(), plain.data()),
              SEAL_TAG_MISMATCH);
    EXPECT_EQ(Bytes(plain.begin(), plain.end() - 1), Bytes(c.cipher.size() - 1, 0));
}

// The library keeps per-key state; a change of key must be a change of key.
TEST(SealEncrypt, FollowsEachChangeOfKey) {
    const int order[] = {4, 5, 4, 6, 5};
    for (int i : order) {
        SCOPED_TRACE(GCM_VECTORS[i].name);
        Case c = load(GCM_VECTORS[i]);
        Bytes cipher(c.plain.size());
        Bytes tag(SEAL_TAG_SIZE);
        ASSERT_EQ(seal_encrypt(c.key.data(), c.nonce.data(), at(c.aad), c.aad.size(), at(c.plain),
                               c.plain.size(), at(cipher), tag.data()),
                  SEAL_OK);
        EXPECT_EQ(tag, c.tag);
    }
}

TEST(SealDeriveKey, GivesTheReferenceKeys) {
    for (const Pbkdf2Vector &v : PBKDF2_VECTORS) {
        SCOPED_TRACE(v.name);
        Bytes secret = hex(v.secret);
        Bytes salt = hex(v.salt);
        unsigned char key[SEAL_KEY_SIZE];
        ASSERT_EQ(
            seal_derive_key(at(secret), secret.size(), at(salt), salt.size(), v.iterations, key),
            SEAL_OK);
        EXPECT_EQ(Bytes(key, key + SEAL_KEY_SIZE), hex(v.key));
    }
}

TEST(SealDeriveKey, RefusesZeroRounds) {
    unsigned char key[SEAL_KEY_SIZE];
    memset(key, 0xEE, sizeof key);
    const unsigned char secret[] = "Tavlon";
    EXPECT_EQ(seal_derive_key(secret, 6, secret, 6, 0, key), SEAL_ERR);
    EXPECT_EQ(Bytes(key, key + SEAL_KEY_SIZE), Bytes(SEAL_KEY_SIZE, 0));
}

TEST(SealRandom, DrawsDifferentNonZeroBytes) {
    unsigned char first[SEAL_NONCE_SIZE];
    unsigned char second[SEAL_NONCE_SIZE];
    ASSERT_EQ(seal_random(first, sizeof first), SEAL_OK);
    ASSERT_EQ(seal_random(second, sizeof second), SEAL_OK);
    // A 96-bit draw repeats, or comes out all zero, once in 2^96.
    EXPECT_NE(Bytes(first, first + sizeof first), Bytes(second, second + sizeof second));
    EXPECT_NE(Bytes(first, first + sizeof first), Bytes(sizeof first, 0));
    EXPECT_EQ(seal_random(first, 0), SEAL_OK);
}

} // namespace

namespace {

// The time stamps of two PCs are compared across platforms: the clock must
// count from 1970 in milliseconds, as the C library's time() does.
TEST(SealWallClock, CountsMillisecondsSince1970) {
    uint64_t before = (uint64_t)time(nullptr);
    uint64_t ms = seal_wall_clock_ms();
    uint64_t after = (uint64_t)time(nullptr);
    EXPECT_GE(ms, before * 1000);
    // time() reads the kernel's coarse clock, which may still show the last
    // second when the precise one has passed into the next: a second of slack.
    EXPECT_LT(ms, (after + 2) * 1000);
}

} // namespace

namespace {

// FIPS 180-2's examples and the empty message through the one-shot call:
// a content's check sum must be the same in both programs.
TEST(SealSha256, GivesTheStandardDigests) {
    for (const HashVector &c : hash_vectors()) {
        unsigned char digest[SEAL_HASH_SIZE];
        ASSERT_EQ(SEAL_OK,
                  seal_sha256((const unsigned char *)c.message.data(), c.message.size(), digest));
        EXPECT_EQ(hex(c.digest), Bytes(digest, digest + SEAL_HASH_SIZE)) << c.message.size();
    }
}

} // namespace
