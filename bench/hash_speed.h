// The platform half of bench/hash_speed.cpp: the system library's SHA-256
// (CNG on Windows, libcrypto on Linux) and a precise clock.
#pragma once
#include <stddef.h>

// The library's name, as printed.
const char *library_name();

// SHA-256 of `size` bytes by the library; 0, or -1 when it failed.
int library_sha256(const unsigned char *data, size_t size, unsigned char digest[32]);

// Seconds of a monotonic clock.
double seconds_now();
