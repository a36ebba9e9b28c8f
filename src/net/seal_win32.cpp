// The sealed frames' cryptography over CNG (bcrypt.dll, part of Windows
// since Vista: nothing is shipped beside the program).
//
// Opening an algorithm provider costs far more than a frame's encryption,
// so the AES-GCM provider is opened on first use and kept, and so is the key
// object of the last key used: a group's key changes only with its
// passphrase. Both are used by the thread that seals and opens frames and
// by the pull's worker, which opens a sealed answer's chunks: a lock keeps
// each encryption or decryption, with the key object it uses, to one thread
// at a time.
// The derivation opens its own HMAC provider on each call: it runs on a
// worker thread, once per passphrase.
//
// Under Wine CNG's AES comes from GnuTLS (libgnutls30:i386); without it
// BCryptGenerateSymmetricKey fails and every call here gives SEAL_ERR.
//
// bcrypt.dll is bound at the first call that needs it (diag/late_dll.h), not
// imported: only sealed mode uses it, and under Wine loading it brings
// GnuTLS and its libraries in too (about 1.8 MiB resident for the life of
// the program). Every other call below comes after a provider was opened,
// so the table is bound by then.
//
// Every call with a failure path asks the fault seam (diag/fault.h) first.
#include "net/seal.h"

#include <windows.h>

#include <bcrypt.h>
#include <string.h>

#include "diag/fault.h"
#include "diag/late_dll.h"

namespace {

// STATUS_AUTH_TAG_MISMATCH; ntstatus.h clashes with windows.h's own codes.
const NTSTATUS AUTH_TAG_MISMATCH = (NTSTATUS)0xC000A002L;
const NTSTATUS INJECTED_FAILURE = (NTSTATUS)0xC0000001L; // STATUS_UNSUCCESSFUL

enum {
    OPEN_PROVIDER,
    SET_PROPERTY,
    CLOSE_PROVIDER,
    GENERATE_KEY,
    DESTROY_KEY,
    DERIVE_KEY,
    GEN_RANDOM,
    ENCRYPT,
    DECRYPT,
    CNG_CALLS
};
const char *const CNG_NAMES[CNG_CALLS] = {"BCryptOpenAlgorithmProvider",
                                          "BCryptSetProperty",
                                          "BCryptCloseAlgorithmProvider",
                                          "BCryptGenerateSymmetricKey",
                                          "BCryptDestroyKey",
                                          "BCryptDeriveKeyPBKDF2",
                                          "BCryptGenRandom",
                                          "BCryptEncrypt",
                                          "BCryptDecrypt"};
LateEntry cng_entries[CNG_CALLS];
LateDll cng = {"bcrypt.dll", "LoadLibrary", CNG_NAMES, CNG_CALLS, cng_entries, 0};

// The bound entry point `call`, typed as the SDK declares the function
// (decltype reads the declaration only: nothing is imported).
#define CNG(function, call) ((decltype(&function))cng_entries[call])

const NTSTATUS DLL_NOT_FOUND = (NTSTATUS)0xC0000135L; // STATUS_DLL_NOT_FOUND

SRWLOCK crypt_lock = SRWLOCK_INIT;
BCRYPT_ALG_HANDLE aes_gcm;
BCRYPT_KEY_HANDLE key_object;
unsigned char key_object_bytes[SEAL_KEY_SIZE];

bool ok(NTSTATUS status) {
    return status >= 0;
}

// A planned failure looks like the library refusing the call.
bool injected(const char *name) {
    int err;
    return fault_hit(name, &err) != 0;
}

NTSTATUS os_open_provider(BCRYPT_ALG_HANDLE *alg, LPCWSTR id, ULONG flags) {
    if (injected("BCryptOpenAlgorithmProvider")) {
        return INJECTED_FAILURE;
    }
    if (late_dll_bind(&cng) != 0) {
        return DLL_NOT_FOUND;
    }
    return CNG(BCryptOpenAlgorithmProvider, OPEN_PROVIDER)(alg, id, nullptr, flags);
}

// The AES provider in GCM mode, opened once.
BCRYPT_ALG_HANDLE gcm_provider() {
    if (aes_gcm != nullptr) {
        return aes_gcm;
    }
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!ok(os_open_provider(&alg, BCRYPT_AES_ALGORITHM, 0))) {
        return nullptr;
    }
    if (!ok(CNG(BCryptSetProperty, SET_PROPERTY)(alg, BCRYPT_CHAINING_MODE,
                                                 (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                                 sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
        CNG(BCryptCloseAlgorithmProvider, CLOSE_PROVIDER)(alg, 0);
        return nullptr;
    }
    aes_gcm = alg;
    return aes_gcm;
}

// The key object for `key`, made again only when the key changed.
BCRYPT_KEY_HANDLE key_for(const unsigned char key[SEAL_KEY_SIZE]) {
    if (key_object != nullptr && memcmp(key_object_bytes, key, SEAL_KEY_SIZE) == 0) {
        return key_object;
    }
    BCRYPT_ALG_HANDLE alg = gcm_provider();
    if (alg == nullptr) {
        return nullptr;
    }
    if (key_object != nullptr) {
        CNG(BCryptDestroyKey, DESTROY_KEY)(key_object);
        key_object = nullptr;
    }
    if (injected("BCryptGenerateSymmetricKey")) {
        return nullptr;
    }
    BCRYPT_KEY_HANDLE made = nullptr;
    if (!ok(CNG(BCryptGenerateSymmetricKey, GENERATE_KEY)(alg, &made, nullptr, 0, (PUCHAR)key,
                                                          SEAL_KEY_SIZE, 0))) {
        return nullptr;
    }
    memcpy(key_object_bytes, key, SEAL_KEY_SIZE);
    key_object = made;
    return key_object;
}

// CNG takes the buffers as non-const and may not like null pointers even
// for zero lengths; an empty text or aad points here instead.
unsigned char empty_block[1];

PUCHAR bytes_of(const unsigned char *p) {
    return p != nullptr ? (PUCHAR)p : empty_block;
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO mode_info(const unsigned char *nonce,
                                                const unsigned char *aad, size_t aad_size,
                                                const unsigned char *tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = (PUCHAR)nonce;
    info.cbNonce = SEAL_NONCE_SIZE;
    info.pbAuthData = bytes_of(aad);
    info.cbAuthData = (ULONG)aad_size;
    info.pbTag = (PUCHAR)tag;
    info.cbTag = SEAL_TAG_SIZE;
    return info;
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
    memset(key, 0, SEAL_KEY_SIZE);
    if (secret_size > SEAL_MAX_TEXT || salt_size > SEAL_MAX_TEXT || iterations == 0) {
        return SEAL_ERR;
    }
    BCRYPT_ALG_HANDLE hmac = nullptr;
    if (!ok(os_open_provider(&hmac, BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
        return SEAL_ERR;
    }
    NTSTATUS status = injected("BCryptDeriveKeyPBKDF2")
                          ? INJECTED_FAILURE
                          : CNG(BCryptDeriveKeyPBKDF2, DERIVE_KEY)(
                                hmac, bytes_of(secret), (ULONG)secret_size, bytes_of(salt),
                                (ULONG)salt_size, iterations, key, SEAL_KEY_SIZE, 0);
    CNG(BCryptCloseAlgorithmProvider, CLOSE_PROVIDER)(hmac, 0);
    if (!ok(status)) {
        memset(key, 0, SEAL_KEY_SIZE);
        return SEAL_ERR;
    }
    return SEAL_OK;
}

int seal_random(unsigned char *out, size_t size) {
    if (size > SEAL_MAX_TEXT) {
        return SEAL_ERR;
    }
    if (injected("BCryptGenRandom") || late_dll_bind(&cng) != 0 ||
        !ok(CNG(BCryptGenRandom, GEN_RANDOM)(nullptr, bytes_of(out), (ULONG)size,
                                             BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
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
    AcquireSRWLockExclusive(&crypt_lock);
    BCRYPT_KEY_HANDLE k = key_for(key);
    if (k == nullptr) {
        ReleaseSRWLockExclusive(&crypt_lock);
        return SEAL_ERR;
    }
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = mode_info(nonce, aad, aad_size, tag);
    ULONG written = 0;
    NTSTATUS status =
        injected("BCryptEncrypt")
            ? INJECTED_FAILURE
            : CNG(BCryptEncrypt, ENCRYPT)(k, bytes_of(plain), (ULONG)size, &info, nullptr, 0,
                                          bytes_of(cipher), (ULONG)size, &written, 0);
    ReleaseSRWLockExclusive(&crypt_lock);
    if (!ok(status) || written != size) {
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
    AcquireSRWLockExclusive(&crypt_lock);
    BCRYPT_KEY_HANDLE k = key_for(key);
    if (k == nullptr) {
        ReleaseSRWLockExclusive(&crypt_lock);
        wipe(plain, size);
        return SEAL_ERR;
    }
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = mode_info(nonce, aad, aad_size, tag);
    ULONG written = 0;
    NTSTATUS status =
        injected("BCryptDecrypt")
            ? INJECTED_FAILURE
            : CNG(BCryptDecrypt, DECRYPT)(k, bytes_of(cipher), (ULONG)size, &info, nullptr, 0,
                                          bytes_of(plain), (ULONG)size, &written, 0);
    ReleaseSRWLockExclusive(&crypt_lock);
    if (status == AUTH_TAG_MISMATCH) {
        wipe(plain, size);
        return SEAL_TAG_MISMATCH;
    }
    if (!ok(status) || written != size) {
        wipe(plain, size);
        return SEAL_ERR;
    }
    return SEAL_OK;
}

uint64_t seal_wall_clock_ms() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 100 ns steps since 1601-01-01; 11,644,473,600 s lie between the two epochs.
    uint64_t steps = (uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime;
    return steps / 10000 - 11644473600000ULL;
}
