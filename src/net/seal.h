// The cryptography of sealed frames, from the platform's own library:
// AES-256-GCM (96-bit nonce, 128-bit tag, additional authenticated data),
// PBKDF2-HMAC-SHA256 and the system's random bytes. CNG (bcrypt.dll) on
// Windows, libcrypto elsewhere; both give the same bytes.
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

enum { SEAL_HASH_SIZE = 32 };

// SHA-256 of `size` bytes (a content part's check sum on the wire). Any
// thread. SEAL_OK, or SEAL_ERR with digest zero-filled.
int seal_sha256(const unsigned char *data, size_t size, unsigned char digest[SEAL_HASH_SIZE]);

// The system's clock: milliseconds since 1970-01-01 00:00 UTC, for the
// sealed frames' time stamps and their 5-minute window.
uint64_t seal_wall_clock_ms();
