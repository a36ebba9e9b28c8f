// What is decided about a PNG without decoding it: its header and its end.
#include "clip/image.h"

#include <string.h>

namespace {

// Checks a PNG's signature and IHDR chunk and finds where its data ends, without touching the
// compressed pixels. image_png_size is the gate: the other two public functions call it first and
// go on only with a header it accepts. Nothing is allocated and no state is kept.
const unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, IHDR's length and type, its 13 bytes, its CRC.
enum { SIGNATURE_SIZE = 8, CHUNK_OVERHEAD = 12, IHDR_SIZE = 13, HEADER_END = 33 };
const uint32_t PNG_DIMENSION_MAX = 0x7fffffffu;

uint32_t read_be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint32_t crc32_of(const unsigned char *data, uint32_t length) {
    uint32_t crc = 0xffffffffu;
    for (uint32_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            // 0u - 1 is all ones and 0u - 0 is zero, so the polynomial is applied only when the
            // low bit is set.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xffffffffu;
}

// The bit depths PNG allows for each colour type.
int depth_allowed(unsigned colour_type, unsigned depth) {
    switch (colour_type) {
    case 0: // grey
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: // palette
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: // RGB
    case 4: // grey + alpha
    case 6: // RGBA
        return depth == 8 || depth == 16;
    default:
        return 0;
    }
}

} // namespace

int image_png_size(const unsigned char *png, uint32_t size, uint32_t *width, uint32_t *height) {
    // The size test comes first, so the fixed offsets read below stay inside the block.
    if (png == nullptr || size < HEADER_END || memcmp(png, PNG_SIGNATURE, SIGNATURE_SIZE) != 0 ||
        read_be32(png + SIGNATURE_SIZE) != IHDR_SIZE || memcmp(png + 12, "IHDR", 4) != 0) {
        return -1;
    }
    const unsigned char *ihdr = png + 16;
    // The CRC covers the chunk's type and data but not its length: 4 + 13 = 17 bytes from offset
    // 12, with the stored value at offset 29.
    if (crc32_of(png + 12, 4 + IHDR_SIZE) != read_be32(ihdr + IHDR_SIZE)) {
        return -1;
    }
    uint32_t w = read_be32(ihdr), h = read_be32(ihdr + 4);
    if (w == 0 || h == 0 || w > PNG_DIMENSION_MAX || h > PNG_DIMENSION_MAX ||
        !depth_allowed(ihdr[9], ihdr[8]) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) {
        return -1;
    }
    *width = w;
    *height = h;
    return 0;
}

int image_png_writable(const unsigned char *png, uint32_t size, uint32_t *width, uint32_t *height) {
    *width = *height = 0;
    if (image_png_size(png, size, width, height) != 0) {
        *width = *height = 0;
        return 0;
    }
    // Multiplied in 64 bits: 8192 x 8192 is exactly 2^26 and passes, 8193 x 8192 does not.
    return (uint64_t)*width * *height <= IMAGE_PIXELS_MAX;
}

uint32_t image_png_length(const unsigned char *png, uint32_t size) {
    uint32_t w, h;
    if (image_png_size(png, size, &w, &h) != 0) {
        return 0;
    }
    uint64_t at = SIGNATURE_SIZE;
    // The 64-bit position cannot wrap on a huge chunk length, and each step adds at least 12, so
    // the walk ends.
    while (at + CHUNK_OVERHEAD <= size) {
        uint64_t next = at + CHUNK_OVERHEAD + read_be32(png + at);
        if (memcmp(png + at + 4, "IEND", 4) == 0) {
            // An IEND at offset 100 with length 0 ends at 112, so a 116-byte block gives 112.
            return next <= size ? (uint32_t)next : size;
        }
        at = next;
    }
    return size;
}
