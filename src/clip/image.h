// Images on the clipboard: PNG as the wire carries it, the DIB blocks
// (CF_DIB, CF_DIBV5) Windows programs put on the clipboard. The conversions
// run with WIC (Windows only) and take a while for a large picture: call them
// off the window's thread. Every result is a malloc'd block the caller frees.
#pragma once
#include <stdint.h>

// The size a PNG says it has: signature, then an IHDR chunk of 13 bytes
// whose CRC, width, height (1 .. 2^31 - 1), bit depth, colour type,
// compression, filter and interlace method are valid. 0 and *width,
// *height, or -1. Reads only the first 33 bytes (within `size`).
int image_png_size(const unsigned char *png, uint32_t size, uint32_t *width, uint32_t *height);

// Pixels at most in a picture that is written to a clipboard: a program
// that pastes it has to decode that many (a 256 MB BGRA copy).
const uint64_t IMAGE_PIXELS_MAX = 1ull << 26;

// 1 when the PNG's header is valid and claims at most IMAGE_PIXELS_MAX
// pixels, else 0: a received picture is written only then, and judged
// before anything of it is decoded. *width, *height: what the header
// claims (0 x 0 when it is invalid).
int image_png_writable(const unsigned char *png, uint32_t size, uint32_t *width, uint32_t *height);

// The bytes of a PNG up to the end of its IEND chunk (a clipboard block may
// carry padding after it); `size` when the chunks run out before an IEND, 0
// when it is no PNG (image_png_size fails). Walks chunk headers only.
uint32_t image_png_length(const unsigned char *png, uint32_t size);

// The PNG of a CF_DIB or CF_DIBV5 block: a BITMAPINFOHEADER or a V4/V5
// header, BI_RGB or BI_BITFIELDS, 16, 24 or 32 bits a pixel (and 1, 4 or 8
// with a colour table), top-down or bottom-up. A 32-bit picture whose alpha
// is zero everywhere is opaque (Windows programs leave that byte 0); any
// other alpha is kept. 0 and *png, *png_size, or -1 for a malformed or
// unsupported block, more than 2^26 pixels, no memory or WIC failing.
// Initialises COM on the calling thread as needed; any thread.
int image_png_from_dib(const unsigned char *dib, uint32_t size, unsigned char **png,
                       uint32_t *png_size);

// The CF_DIB block of a PNG: BITMAPINFOHEADER, 32 bits a pixel, BI_RGB,
// bottom-up, alpha in each pixel's fourth byte (255 for a PNG without
// alpha). -1 before anything is decoded when the PNG's header is invalid or
// claims more than `max_pixels` pixels; -1 too for a PNG that does not
// decode (truncated, say), no memory or WIC failing. Any thread.
int image_dib_from_png(const unsigned char *png, uint32_t size, uint64_t max_pixels,
                       unsigned char **dib, uint32_t *dib_size);
