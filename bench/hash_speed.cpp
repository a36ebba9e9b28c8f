// hash_speed: how fast a content's SHA-256 goes in this program, on the
// processor's SHA extensions and on the portable code, beside the system
// library's (CNG under Wine for Tavlon.exe, libcrypto for the Linux
// program). Prints figures only (bench/hash_speed.py runs both builds):
//
//   hash_speed [MB [ROUNDS]]    default 16 MB, 7 rounds: the median of each
//
// Every path's digest of the same bytes is compared too; a difference is
// printed and ends the run with 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hash_speed.h"
#include "net/seal.h"

namespace {

double median_seconds(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median seconds of `rounds` hashes of `data` by ours (allow: the
// extensions let in or not), or by the library (allow < 0).
double time_path(int allow, const std::vector<unsigned char> &data, int rounds,
                 unsigned char digest[SEAL_HASH_SIZE]) {
    std::vector<double> took;
    for (int i = 0; i < rounds; i++) {
        double start = seconds_now();
        if (allow < 0) {
            if (library_sha256(data.data(), data.size(), digest) != 0) {
                return -1;
            }
        } else {
            seal_hash_allow_accelerated(allow);
            seal_sha256(data.data(), data.size(), digest);
        }
        took.push_back(seconds_now() - start);
    }
    seal_hash_allow_accelerated(1);
    return median_seconds(took);
}

} // namespace

int main(int argc, char **argv) {
    size_t mb = argc > 1 ? (size_t)atoi(argv[1]) : 16;
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    if (mb == 0 || rounds <= 0) {
        fprintf(stderr, "usage: hash_speed [MB [ROUNDS]]\n");
        return 2;
    }
    std::vector<unsigned char> data(mb << 20);
    uint32_t x = 12345;
    for (unsigned char &b : data) {
        x = x * 1664525u + 1013904223u;
        b = (unsigned char)(x >> 24);
    }
    unsigned char ours_ni[SEAL_HASH_SIZE], ours_portable[SEAL_HASH_SIZE], library[SEAL_HASH_SIZE];
    seal_hash_allow_accelerated(1);
    int has_ni = seal_hash_accelerated();
    double ni = has_ni ? time_path(1, data, rounds, ours_ni) : -1;
    double portable = time_path(0, data, rounds, ours_portable);
    double lib = time_path(-1, data, rounds, library);
    double bytes = (double)data.size();
    printf("%zu MB, median of %d:\n", mb, rounds);
    if (has_ni) {
        printf("  ours, SHA extensions: %7.1f ms  %7.0f MB/s\n", ni * 1000, bytes / ni / 1e6);
    } else {
        printf("  ours, SHA extensions: not on this processor\n");
    }
    printf("  ours, portable:       %7.1f ms  %7.0f MB/s\n", portable * 1000,
           bytes / portable / 1e6);
    if (lib < 0) {
        printf("  %s: failed\n", library_name());
        return 1;
    }
    printf("  %-20s  %7.1f ms  %7.0f MB/s\n", (std::string(library_name()) + ":").c_str(),
           lib * 1000, bytes / lib / 1e6);
    int same = memcmp(ours_portable, library, SEAL_HASH_SIZE) == 0 &&
               (!has_ni || memcmp(ours_ni, library, SEAL_HASH_SIZE) == 0);
    if (!same) {
        printf("  digests differ\n");
        return 1;
    }
    return 0;
}
