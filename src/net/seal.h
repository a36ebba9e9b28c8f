// The cryptography of sealed frames, from the platform's own library:
// AES-256-GCM (96-bit nonce, 128-bit tag, additional authenticated data),
// PBKDF2-HMAC-SHA256 and the system's random bytes. CNG (bcrypt.dll) on
// Windows, libcrypto elsewhere; both give the same bytes. SHA-256 of
// content is our own (net/seal_hash.cpp) on both.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { SEAL_KEY_SIZE = 32, SEAL_NONCE_SIZE = 12, SEAL_TAG_SIZE = 16 };

enum {
    SEAL_OK = 0,
    SEAL_ERR = -1,          // the library failed or refused the arguments
    SEAL_TAG_MISMATCH = -2, // seal_decrypt: the tag does not verify
};

// Largest text seal_encrypt and seal_decrypt take (bytes); a UDP datagram is far smaller.
enum { SEAL_MAX_TEXT = 0x7FFFFFFF };

// PBKDF2-HMAC-SHA256 of `secret` over `salt` with `iterations` rounds into
// key. May run on any thread and takes long by design (600,000 rounds: about
// a second). SEAL_OK, or SEAL_ERR with key zero-filled.
int seal_derive_key(const unsigned char *secret, size_t secret_size, const unsigned char *salt,
                    size_t salt_size, uint32_t iterations, unsigned char key[SEAL_KEY_SIZE]);

// Fills out with `size` bytes from the system's random generator. SEAL_OK,
// or SEAL_ERR (out is then zero-filled and must not be used as a nonce).
int seal_random(unsigned char *out, size_t size);

// AES-256-GCM encryption of `size` bytes of plain into cipher (same size; may
// be the same buffer) with the tag over `aad` and the ciphertext. SEAL_OK or
// SEAL_ERR. seal_encrypt and seal_decrypt run on one thread only (the GUI thread).
int seal_encrypt(const unsigned char key[SEAL_KEY_SIZE], const unsigned char nonce[SEAL_NONCE_SIZE],
                 const unsigned char *aad, size_t aad_size, const unsigned char *plain, size_t size,
                 unsigned char *cipher, unsigned char tag[SEAL_TAG_SIZE]);

// AES-256-GCM decryption and check. SEAL_OK with `size` bytes of plain;
// SEAL_TAG_MISMATCH or SEAL_ERR with plain zero-filled, so that no byte of
// an unverified text is ever left behind.
int seal_decrypt(const unsigned char key[SEAL_KEY_SIZE], const unsigned char nonce[SEAL_NONCE_SIZE],
                 const unsigned char *aad, size_t aad_size, const unsigned char *cipher,
                 size_t size, const unsigned char tag[SEAL_TAG_SIZE], unsigned char *plain);

enum { SEAL_HASH_SIZE = 32, SEAL_HASH_BLOCK = 64 };

// SHA-256, the check sum of a content part on the wire: our own code on
// both platforms, with the processor's SHA extensions where it has them
// (chosen at the first use). A checksum of content, not of a secret: it
// takes no care of timing. Plain data; any thread, one state per thread.
struct SealHash {
    uint32_t state[8];
    uint64_t length;                      // bytes hashed so far
    unsigned char block[SEAL_HASH_BLOCK]; // the bytes of an unfinished block
    uint32_t held;
};

// Starts a hash of an empty message.
void seal_hash_begin(SealHash *hash);

// Adds `size` bytes (any number, in pieces of any size).
void seal_hash_update(SealHash *hash, const unsigned char *data, size_t size);

// The digest of everything added; `hash` must be begun again before reuse.
void seal_hash_end(SealHash *hash, unsigned char digest[SEAL_HASH_SIZE]);

// SHA-256 of `size` bytes in one call. Any thread. SEAL_OK (it cannot
// fail; the result is kept for the callers that check it).
int seal_sha256(const unsigned char *data, size_t size, unsigned char digest[SEAL_HASH_SIZE]);

// 1 when the hashes run on the processor's SHA extensions, 0 on the
// portable code.
int seal_hash_accelerated();

// Tests and benchmarks: 0 makes every later hash run on the portable code,
// 1 lets the processor's extensions back in where it has them.
void seal_hash_allow_accelerated(int allow);

// The system's clock: milliseconds since 1970-01-01 00:00 UTC, for the
// sealed frames' time stamps and their 5-minute window.
uint64_t seal_wall_clock_ms();
