// Content SHA-256 against CNG's (bcrypt.dll), on both paths, for every size
// of the shared table, whole and split: the 32-bit build's code, checked
// against the system's.
#include "net/seal.h"

#include <windows.h>

#include <bcrypt.h>
#include <gtest/gtest.h>

#include "seal_hash_cases.h"

namespace {

void cng_sha256(const unsigned char *data, size_t size, unsigned char digest[SEAL_HASH_SIZE]) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(0, BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    ASSERT_EQ(0, BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    ASSERT_EQ(0, BCryptHashData(hash, (PUCHAR)data, (ULONG)size, 0));
    ASSERT_EQ(0, BCryptFinishHash(hash, digest, SEAL_HASH_SIZE, 0));
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
}

TEST(SealHashWin32, MatchesCngOnEverySize) {
    expect_same_as(cng_sha256);
}

} // namespace
