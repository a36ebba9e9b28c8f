// Little-endian numbers in byte buffers, as every Tavlon wire writes them.
#pragma once
#include <stdint.h>

// Writes the low 16 bits of `value`, low byte first: 0x12345 becomes 45 23. Setting single bytes
// needs no alignment of `at` and gives the same result on any host.
inline void le_put16(unsigned char *at, uint32_t value) {
    at[0] = (unsigned char)(value & 0xFF);
    at[1] = (unsigned char)(value >> 8 & 0xFF);
}

inline void le_put32(unsigned char *at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        at[i] = (unsigned char)(value >> (8 * i) & 0xFF);
    }
}

inline void le_put64(unsigned char *at, uint64_t value) {
    le_put32(at, (uint32_t)value);
    le_put32(at + 4, (uint32_t)(value >> 32));
}

inline uint32_t le_get16(const unsigned char *at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8;
}

inline uint32_t le_get32(const unsigned char *at) {
    // Widened before the shift: as an int, a top byte from 0x80 would reach the sign bit.
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

inline uint64_t le_get64(const unsigned char *at) {
    return (uint64_t)le_get32(at) | (uint64_t)le_get32(at + 4) << 32;
}
