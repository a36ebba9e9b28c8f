// hash_speed's platform half on Windows: CNG and QueryPerformanceCounter.
#include "hash_speed.h"

#include <windows.h>

#include <bcrypt.h>

// Hashes through a CNG provider and hash object opened and released within each call, so a timed
// round includes that setup; clock readings are the performance counter divided by its frequency.
const char *library_name() {
    return "CNG (bcrypt.dll)";
}

int library_sha256(const unsigned char *data, size_t size, unsigned char digest[32]) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        return -1;
    }
    // The chain stops at the first step that fails, so hash may still be null at the cleanup
    // below.
    int done = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
               BCryptHashData(hash, (PUCHAR)data, (ULONG)size, 0) == 0 &&
               BCryptFinishHash(hash, digest, 32, 0) == 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    return done ? 0 : -1;
}

double seconds_now() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}
