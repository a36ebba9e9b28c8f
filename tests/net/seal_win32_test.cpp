// CNG refusing a call: nothing usable is left behind. A zero-filled nonce
// or key is what the callers check for, so the failure must give exactly
// that and the status that says so.
#include "net/seal.h"

#include <gtest/gtest.h>
#include <string.h>

#include "diag/fault.h"
#include "net/seal_frame.h"

namespace {

class SealFaults : public ::testing::Test {
  protected:
    void TearDown() override {
        fault_reset();
    }
};

bool all_zero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST_F(SealFaults, RandomRefusedGivesErrorAndZeros) {
    unsigned char nonce[SEAL_NONCE_SIZE];
    memset(nonce, 0xEE, sizeof nonce);
    fault_arm("BCryptGenRandom", 1, 0, 1);
    EXPECT_EQ(seal_random(nonce, sizeof nonce), SEAL_ERR);
    EXPECT_TRUE(all_zero(nonce, sizeof nonce));
    EXPECT_EQ(seal_random(nonce, sizeof nonce), SEAL_OK);
    EXPECT_FALSE(all_zero(nonce, sizeof nonce));
}

TEST_F(SealFaults, DerivationRefusedGivesErrorAndZeroKey) {
    const unsigned char secret[] = "Tavlon";
    unsigned char key[SEAL_KEY_SIZE];
    for (const char *call : {"BCryptOpenAlgorithmProvider", "BCryptDeriveKeyPBKDF2"}) {
        SCOPED_TRACE(call);
        memset(key, 0xEE, sizeof key);
        fault_arm(call, 1, 0, 1);
        EXPECT_EQ(seal_derive_key(secret, 6, secret, 6, 10, key), SEAL_ERR);
        EXPECT_TRUE(all_zero(key, sizeof key));
        fault_reset();
    }
}

// A failure that is not a tag mismatch is told apart from one, and leaves no
// plaintext either.
TEST_F(SealFaults, DecryptionRefusedIsAnErrorNotAMismatch) {
    unsigned char key[SEAL_KEY_SIZE] = {1};
    unsigned char nonce[SEAL_NONCE_SIZE] = {2};
    unsigned char plain[5] = {'h', 'e', 'l', 'l', 'o'};
    unsigned char cipher[5];
    unsigned char tag[SEAL_TAG_SIZE];
    ASSERT_EQ(seal_encrypt(key, nonce, nullptr, 0, plain, 5, cipher, tag), SEAL_OK);
    memset(plain, 0xEE, sizeof plain);
    fault_arm("BCryptDecrypt", 1, 0, 1);
    EXPECT_EQ(seal_decrypt(key, nonce, nullptr, 0, cipher, 5, tag, plain), SEAL_ERR);
    EXPECT_TRUE(all_zero(plain, sizeof plain));
    EXPECT_EQ(seal_decrypt(key, nonce, nullptr, 0, cipher, 5, tag, plain), SEAL_OK);
    EXPECT_EQ(memcmp(plain, "hello", 5), 0);
}

// Without random bytes there is no nonce, and a frame with a predictable
// one must not go out: nothing is built.
TEST_F(SealFaults, NoFrameWithoutARandomNonce) {
    const unsigned char key[SEAL_KEY_SIZE] = {3};
    unsigned char frame[FRAME_SEALED_OVERHEAD + 5];
    FrameHeader header = {};
    for (const char *call : {"BCryptGenRandom", "BCryptEncrypt"}) {
        SCOPED_TRACE(call);
        fault_arm(call, 1, 0, 1);
        EXPECT_EQ(build_sealed_frame(frame, sizeof frame, &header, key, "hello", 5), 0u);
        fault_reset();
    }
    EXPECT_EQ(build_sealed_frame(frame, sizeof frame, &header, key, "hello", 5), sizeof frame);
}

} // namespace
