// The sealed frames' cryptography over OpenSSL's libcrypto (EVP AES-256-GCM,
// PKCS5_PBKDF2_HMAC, RAND_bytes). Every call is self-contained, so any of
// them may run on any thread.
#include "net/seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <time.h>

namespace {

// EVP takes no null pointer for an empty input.
const unsigned char empty_block[1] = {0};

// The size passed beside the pointer is not changed, so a null pointer is valid only with size 0.
const unsigned char *bytes_of(const unsigned char *p) {
    return p != nullptr ? p : empty_block;
}

// The context with key and nonce set, or null.
EVP_CIPHER_CTX *gcm_context(const unsigned char *key, const unsigned char *nonce, int encrypt) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return nullptr;
    }
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded, since the length decides how many nonce bytes are read.
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, SEAL_NONCE_SIZE, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Runs the aad and then the text through ctx; 1 when every byte came out.
int run(EVP_CIPHER_CTX *ctx, const unsigned char *aad, size_t aad_size, const unsigned char *in,
        size_t size, unsigned char *out) {
    int n = 0;
    // A null output marks these bytes as authenticated only; they must go in before the text.
    if (aad_size > 0 && EVP_CipherUpdate(ctx, nullptr, &n, aad, (int)aad_size) != 1) {
        return 0;
    }
    // GCM works as a stream, without padding, so each input byte yields one output byte at once.
    if (size > 0 && (EVP_CipherUpdate(ctx, out, &n, in, (int)size) != 1 || (size_t)n != size)) {
        return 0;
    }
    return 1;
}

// memset with an empty text would be handed a null pointer.
void wipe(unsigned char *p, size_t size) {
    if (size > 0) {
        memset(p, 0, size);
    }
}

} // namespace

int seal_derive_key(const unsigned char *secret, size_t secret_size, const unsigned char *salt,
                    size_t salt_size, uint32_t iterations, unsigned char key[SEAL_KEY_SIZE]) {
    // Zeroed first, so that a refused argument also leaves a zero key rather than old bytes.
    memset(key, 0, SEAL_KEY_SIZE);
    // The sizes and the round count are narrowed to int below; 0x7FFFFFFF is the largest count
    // that fits.
    if (secret_size > SEAL_MAX_TEXT || salt_size > SEAL_MAX_TEXT || iterations == 0 ||
        iterations > 0x7FFFFFFFu) {
        return SEAL_ERR;
    }
    if (PKCS5_PBKDF2_HMAC((const char *)bytes_of(secret), (int)secret_size, bytes_of(salt),
                          (int)salt_size, (int)iterations, EVP_sha256(), SEAL_KEY_SIZE, key) != 1) {
        memset(key, 0, SEAL_KEY_SIZE);
        return SEAL_ERR;
    }
    return SEAL_OK;
}

int seal_random(unsigned char *out, size_t size) {
    if (size > SEAL_MAX_TEXT) {
        return SEAL_ERR;
    }
    if (size > 0 && RAND_bytes(out, (int)size) != 1) {
        wipe(out, size);
        return SEAL_ERR;
    }
    return SEAL_OK;
}

int seal_encrypt(const unsigned char key[SEAL_KEY_SIZE], const unsigned char nonce[SEAL_NONCE_SIZE],
                 const unsigned char *aad, size_t aad_size, const unsigned char *plain, size_t size,
                 unsigned char *cipher, unsigned char tag[SEAL_TAG_SIZE]) {
    if (size > SEAL_MAX_TEXT || aad_size > SEAL_MAX_TEXT) {
        return SEAL_ERR;
    }
    EVP_CIPHER_CTX *ctx = gcm_context(key, nonce, 1);
    if (ctx == nullptr) {
        return SEAL_ERR;
    }
    int n = 0;
    // The tag exists only after the final step, so the chain stops at the first failure and never
    // reads it early.
    int done = run(ctx, aad, aad_size, plain, size, cipher) &&
               EVP_CipherFinal_ex(ctx, cipher + size, &n) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, SEAL_TAG_SIZE, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!done) {
        memset(tag, 0, SEAL_TAG_SIZE);
        return SEAL_ERR;
    }
    return SEAL_OK;
}

int seal_decrypt(const unsigned char key[SEAL_KEY_SIZE], const unsigned char nonce[SEAL_NONCE_SIZE],
                 const unsigned char *aad, size_t aad_size, const unsigned char *cipher,
                 size_t size, const unsigned char tag[SEAL_TAG_SIZE], unsigned char *plain) {
    if (size > SEAL_MAX_TEXT || aad_size > SEAL_MAX_TEXT) {
        return SEAL_ERR;
    }
    EVP_CIPHER_CTX *ctx = gcm_context(key, nonce, 0);
    if (ctx == nullptr) {
        wipe(plain, size);
        return SEAL_ERR;
    }
    // Stays SEAL_ERR unless the tag check itself is reached: open_frame reports a mismatch as
    // SEALED_FORGED but a library failure as SEALED_FAILED, and sealed_outcome counts only the
    // former.
    int result = SEAL_ERR;
    // open_frame passes the same buffer as cipher and plain; the tag lies just behind those size
    // bytes, so decrypting in place leaves it intact for this call.
    if (run(ctx, aad, aad_size, cipher, size, plain) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, SEAL_TAG_SIZE, (void *)tag) == 1) {
        int n = 0;
        // GCM's final step is the tag check; it writes no byte.
        result = EVP_CipherFinal_ex(ctx, plain + size, &n) == 1 ? SEAL_OK : SEAL_TAG_MISMATCH;
    }
    EVP_CIPHER_CTX_free(ctx);
    // The text was written out before its tag was checked, so unverified bytes must be cleared. In
    // place, this erases the ciphertext too.
    if (result != SEAL_OK) {
        wipe(plain, size);
    }
    return result;
}

uint64_t seal_wall_clock_ms() {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return 0;
    }
    // Widened before multiplying to keep 64 bits; the part below a millisecond is cut off: 5 s and
    // 250,999,999 ns give 5250.
    return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}
