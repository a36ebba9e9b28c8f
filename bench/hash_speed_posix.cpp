// hash_speed's platform half on Linux: libcrypto and CLOCK_MONOTONIC.
#include "hash_speed.h"

#include <openssl/evp.h>
#include <time.h>

// Hashes in a single EVP_Digest call and gives clock readings as seconds in a double, with no
// state kept between calls.
const char *library_name() {
    return "libcrypto";
}

int library_sha256(const unsigned char *data, size_t size, unsigned char digest[32]) {
    unsigned int n = 0;
    // EVP_Digest returns 1 on success, mapped here to 0.
    return EVP_Digest(data, size, digest, &n, EVP_sha256(), nullptr) == 1 && n == 32 ? 0 : -1;
}

double seconds_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
