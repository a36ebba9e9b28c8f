// Content SHA-256 against libcrypto's, on both paths, for every size of the
// shared table, whole and split.
#include "net/seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "seal_hash_cases.h"

namespace {

void libcrypto_sha256(const unsigned char *data, size_t size,
                      unsigned char digest[SEAL_HASH_SIZE]) {
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(data, size, digest, &n, EVP_sha256(), nullptr));
    ASSERT_EQ((unsigned)SEAL_HASH_SIZE, n);
}

TEST(SealHashPosix, MatchesLibcryptoOnEverySize) {
    expect_same_as(libcrypto_sha256);
}

} // namespace
