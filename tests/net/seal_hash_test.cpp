// Content SHA-256 on both of its paths (the processor's SHA extensions and
// the portable rounds): the standard's digests, whole and in pieces, and the
// two paths giving the same digest for every size and every split.
#include "net/seal.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "seal_hash_cases.h"

namespace {

typedef std::vector<unsigned char> Bytes;

std::string hex(const unsigned char *p, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

std::string whole(const unsigned char *data, size_t size) {
    unsigned char digest[SEAL_HASH_SIZE];
    EXPECT_EQ(SEAL_OK, seal_sha256(data, size, digest));
    return hex(digest, sizeof digest);
}

std::string in_pieces(const unsigned char *data, size_t size, size_t first) {
    unsigned char digest[SEAL_HASH_SIZE];
    hash_in_pieces(data, size, first, digest);
    return hex(digest, sizeof digest);
}

// Each test runs on the portable code, then on the extensions (skipped,
// and said so, where the processor has none).
class SealHashPaths : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        seal_hash_allow_accelerated(GetParam());
        if (GetParam() && !seal_hash_accelerated()) {
            GTEST_SKIP() << "this processor has no SHA extensions";
        }
        ASSERT_EQ(GetParam(), seal_hash_accelerated());
    }
    void TearDown() override {
        seal_hash_allow_accelerated(1);
    }
};

INSTANTIATE_TEST_SUITE_P(Both, SealHashPaths, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param ? std::string("SHA_extensions")
                                            : std::string("portable");
                         });

TEST_P(SealHashPaths, GivesTheStandardDigestsWholeAndInPieces) {
    for (const HashVector &c : hash_vectors()) {
        const unsigned char *m = (const unsigned char *)c.message.data();
        EXPECT_EQ(c.digest, whole(m, c.message.size())) << c.message.size();
        for (size_t first = 0; first < 3; first++) {
            EXPECT_EQ(c.digest, in_pieces(m, c.message.size(), first))
                << c.message.size() << " bytes, pieces from " << first;
        }
        // One byte at a time: every byte goes through the gathered block.
        SealHash h;
        seal_hash_begin(&h);
        for (size_t i = 0; i < c.message.size(); i++) {
            seal_hash_update(&h, m + i, 1);
        }
        unsigned char digest[SEAL_HASH_SIZE];
        seal_hash_end(&h, digest);
        EXPECT_EQ(c.digest, hex(digest, sizeof digest)) << c.message.size() << " bytes singly";
    }
}

// A state begun again after its end hashes a new message from scratch.
TEST_P(SealHashPaths, BegunAgainForgetsTheMessageBefore) {
    SealHash h;
    unsigned char digest[SEAL_HASH_SIZE];
    seal_hash_begin(&h);
    seal_hash_update(&h, (const unsigned char *)"some earlier text of 37 bytes or so..", 37);
    seal_hash_end(&h, digest);
    seal_hash_begin(&h);
    seal_hash_update(&h, (const unsigned char *)"abc", 3);
    seal_hash_end(&h, digest);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              hex(digest, sizeof digest));
}

// Whatever the path and however the message is cut, one digest per message.
TEST(SealHash, BothPathsAgreeOnEverySizeAndSplit) {
    seal_hash_allow_accelerated(1);
    if (!seal_hash_accelerated()) {
        GTEST_SKIP() << "this processor has no SHA extensions: one path only";
    }
    for (size_t size : HASH_SIZES) {
        Bytes m = hash_message(size);
        const unsigned char *p = m.empty() ? nullptr : m.data();
        seal_hash_allow_accelerated(0);
        std::string portable = whole(p, size);
        std::string portable_split = in_pieces(p, size, size % 5);
        seal_hash_allow_accelerated(1);
        EXPECT_EQ(portable, whole(p, size)) << size;
        EXPECT_EQ(portable, in_pieces(p, size, size % 3)) << size;
        EXPECT_EQ(portable, portable_split) << size;
    }
}

} // namespace
