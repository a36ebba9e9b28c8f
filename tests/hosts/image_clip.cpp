// image_clip: a Windows program that copies pictures and HTML the way other
// programs do, and says what the clipboard holds, so that tests on the
// virtual LAN can compare what one PC copied with what another pasted. Run
// inside a PC (same Wine prefix and display as the program under test).
// Output is UTF-8, one line per fact.
//
//   image_clip put-dib W H SEED KIND FORM
//       puts a CF_DIB (bottom-up BITMAPINFOHEADER) of W x H generated pixels:
//       KIND  screen  flat areas, bars and rows of text-like marks (a
//                     screenshot: PNG makes it small)
//             noise   every byte random (PNG cannot make it smaller)
//       FORM  argb    32 bits, alpha varying (translucent pixels)
//             xrgb    32 bits, alpha 0 everywhere (what Windows programs
//                     write for an opaque picture)
//             rgb24   24 bits
//       prints "pixels W H HASH" (the picture's pixel hash, see below)
//   image_clip put-dib W H SEED KIND FORM then-text TEXTHEX MS
//       the same, then MS milliseconds later copies the text (UTF-8, in hex)
//       as CF_UNICODETEXT: a user who copies again at once
//   image_clip put-png PATH [dib]
//       puts the file PATH (a Windows path; Z:\ is the Unix root) as the
//       registered "PNG", as browsers copy a picture, with a CF_DIB of the
//       same pixels beside it when "dib" is given; prints "pixels W H HASH"
//   image_clip put-html HTMLHEX TEXTHEX
//       puts "HTML Format" holding the fragment (UTF-8, in hex) and
//       CF_UNICODETEXT beside it (UTF-8, in hex); prints "copied"
//   image_clip dump
//       "formats NAME,NAME,..." (every format listed, in order), then for
//       each kind present:
//       "text BYTES SHA256"             CF_UNICODETEXT as UTF-8, up to its NUL
//       "html BYTES SHA256"             the fragment of "HTML Format"
//       "png BYTES SHA256 W H HASH"     the registered "PNG" (up to IEND) and
//                                       its decoded pixels' hash
//       "dib W H BPP HASH"              CF_DIB
//       "dibv5 W H BPP HASH"            CF_DIBV5
//   image_clip ansi N
//       "ansi BYTES HEX": the first N bytes of CF_TEXT (up to its NUL, never
//       past its block), as a program that reads CF_TEXT gets them (Windows
//       makes it of CF_UNICODETEXT in this program then)
//   image_clip bench W H KIND ROUNDS
//       times the conversions of a 32-bit CF_DIB (argb) of the picture:
//       "encode_ms MEDIAN MIN", "decode_ms MEDIAN MIN", "png_bytes N"
//
// The pixel hash is the SHA-256 of the picture's rows top to bottom, each
// pixel as B, G, R, A bytes, with alpha 255 for a picture without alpha (24
// bits, or 32 bits whose alpha is 0 everywhere), so that two PCs can be
// compared whatever layout each one's clipboard chose. From a PNG on Linux:
// `convert x.png -depth 8 rgba:-`, R and B swapped, then SHA-256.
// Exit codes: 0 done, 1 a call failed (or dump found an unreadable block),
// 2 usage.
#include <windows.h>
#include <bcrypt.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clip/image.h"
#include "host_console.h"

namespace {

typedef std::vector<unsigned char> Bytes;

int usage() {
    fprintf(stderr, "usage: image_clip put-dib W H SEED screen|noise argb|xrgb|rgb24 "
                    "[then-text TEXTHEX MS]\n"
                    "       image_clip put-png PATH [dib]\n"
                    "       image_clip put-html HTMLHEX TEXTHEX\n"
                    "       image_clip dump\n"
                    "       image_clip ansi N\n"
                    "       image_clip bench W H screen|noise ROUNDS\n");
    return 2;
}

void sha256_hex(const unsigned char *data, size_t size, char out[65]) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32] = {0};
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
        // In pieces: BCryptHashData takes a ULONG count.
        for (size_t at = 0; at < size; at += 1u << 30) {
            size_t n = std::min(size - at, (size_t)1 << 30);
            BCryptHashData(hash, (PUCHAR)data + at, (ULONG)n, 0);
        }
        BCryptFinishHash(hash, digest, sizeof digest, 0);
    }
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    for (int i = 0; i < 32; i++) {
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    }
}

// ---- generated pictures ----------------------------------------------------

uint32_t next_random(uint32_t *state) {
    *state = *state * 1103515245u + 12345u;
    return *state >> 16;
}

// Top-down B, G, R, A rows of a generated picture (alpha 255 unless
// `translucent`).
Bytes make_picture(uint32_t width, uint32_t height, uint32_t seed, bool noise, bool translucent) {
    Bytes bgra((size_t)width * height * 4);
    uint32_t state = seed * 2654435761u + 7;
    if (noise) {
        for (size_t i = 0; i < bgra.size(); i++) {
            bgra[i] = (unsigned char)next_random(&state);
        }
    } else {
        // A desktop: background, a window with a title bar and a side
        // panel, text rows of dark marks 12 pixels high.
        const unsigned char desk[3] = {(unsigned char)(0x80 + seed % 64), 0x60, 0x30};
        uint32_t left = width / 10, top = height / 10, right = width - width / 10,
                 bottom = height - height / 8;
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                unsigned char *p = &bgra[((size_t)y * width + x) * 4];
                bool in_window = x >= left && x < right && y >= top && y < bottom;
                if (!in_window) {
                    memcpy(p, desk, 3);
                } else if (y < top + 30) {
                    p[0] = 0xd0, p[1] = 0x78, p[2] = 0x00; // title bar
                } else if (x < left + width / 6) {
                    p[0] = p[1] = p[2] = 0xf0; // side panel
                } else {
                    p[0] = p[1] = p[2] = 0xff; // page
                }
                p[3] = 255;
            }
        }
        for (uint32_t row = top + 40; row + 12 < bottom; row += 18) {
            uint32_t x = left + width / 6 + 10;
            while (x + 8 < right - 10) {
                uint32_t word = 2 + next_random(&state) % 9;
                for (uint32_t c = 0; c < word && x + 8 < right - 10; c++, x += 8) {
                    uint32_t glyph = next_random(&state);
                    for (uint32_t gy = 0; gy < 12; gy++) {
                        for (uint32_t gx = 0; gx < 6; gx++) {
                            if ((glyph >> ((gy * 6 + gx) % 24)) & 1) {
                                unsigned char *p = &bgra[((size_t)(row + gy) * width + x + gx) * 4];
                                p[0] = p[1] = p[2] = 0x20;
                            }
                        }
                    }
                }
                x += 8;
            }
        }
    }
    for (size_t i = 3; i < bgra.size(); i += 4) {
        bgra[i] = translucent ? (unsigned char)(noise ? bgra[i] : 64 + (i / 4) % 192) : 255;
    }
    return bgra;
}

// The CF_DIB of top-down `bgra`: 32 bits (alpha as given, or 0 everywhere
// when `zero_alpha`) or 24 bits.
Bytes make_dib(const Bytes &bgra, uint32_t width, uint32_t height, unsigned bpp, bool zero_alpha) {
    uint32_t stride = (width * bpp + 31) / 32 * 4;
    Bytes dib(sizeof(BITMAPINFOHEADER) + (size_t)stride * height, 0);
    BITMAPINFOHEADER header;
    memset(&header, 0, sizeof header);
    header.biSize = sizeof header;
    header.biWidth = (LONG)width;
    header.biHeight = (LONG)height;
    header.biPlanes = 1;
    header.biBitCount = (WORD)bpp;
    header.biCompression = BI_RGB;
    header.biSizeImage = stride * height;
    memcpy(dib.data(), &header, sizeof header);
    for (uint32_t y = 0; y < height; y++) {
        unsigned char *row = &dib[sizeof header + (size_t)stride * (height - 1 - y)];
        for (uint32_t x = 0; x < width; x++) {
            const unsigned char *p = &bgra[((size_t)y * width + x) * 4];
            memcpy(row + x * (bpp / 8), p, bpp / 8);
            if (bpp == 32 && zero_alpha) {
                row[x * 4 + 3] = 0;
            }
        }
    }
    return dib;
}

// ---- reading DIBs, independently of the program's own reader ---------------

// The pixel hash of a DIB block, in `hash`; its width, height and bits a
// pixel. 0, or -1 for a layout this helper does not read (it reads what
// Windows and Wine put on clipboards: 24 and 32 bits, BI_RGB or BI_BITFIELDS
// with byte-aligned masks).
int dib_pixel_hash(const unsigned char *dib, size_t size, uint32_t *width, uint32_t *height,
                   unsigned *bpp, char hash[65]) {
    BITMAPINFOHEADER h;
    if (size < sizeof h) {
        return -1;
    }
    memcpy(&h, dib, sizeof h);
    if (h.biWidth <= 0 || h.biHeight == 0 || (h.biBitCount != 24 && h.biBitCount != 32)) {
        return -1;
    }
    uint32_t masks[4] = {0xff0000, 0xff00, 0xff, h.biBitCount == 32 ? 0xff000000u : 0};
    size_t offset = h.biSize + 4 * (size_t)h.biClrUsed;
    if (h.biCompression == BI_BITFIELDS) {
        const unsigned char *at = dib + sizeof h;
        if (h.biSize == sizeof h) {
            offset += 12;
        } else if (h.biSize >= 56) {
            memcpy(&masks[3], dib + 52, 4);
        }
        if (offset > size) {
            return -1;
        }
        memcpy(masks, at, 12);
    } else if (h.biCompression != BI_RGB) {
        return -1;
    }
    int shifts[4];
    for (int i = 0; i < 4; i++) {
        shifts[i] = -1;
        for (int s = 0; s <= 24; s += 8) {
            if (masks[i] == 0xffu << s) {
                shifts[i] = s;
            }
        }
        if (shifts[i] < 0 && !(i == 3 && masks[i] == 0)) {
            return -1;
        }
    }
    uint32_t w = (uint32_t)h.biWidth;
    uint32_t rows = h.biHeight < 0 ? (uint32_t)-h.biHeight : (uint32_t)h.biHeight;
    size_t stride = ((size_t)w * h.biBitCount + 31) / 32 * 4;
    if (offset + stride * rows > size) {
        return -1;
    }
    Bytes bgra((size_t)w * rows * 4);
    bool any_alpha = false;
    for (uint32_t y = 0; y < rows; y++) {
        const unsigned char *row = dib + offset + stride * (h.biHeight < 0 ? y : rows - 1 - y);
        for (uint32_t x = 0; x < w; x++) {
            unsigned char *p = &bgra[((size_t)y * w + x) * 4];
            if (h.biBitCount == 24) {
                memcpy(p, row + 3 * x, 3);
                p[3] = 255;
                continue;
            }
            uint32_t v;
            memcpy(&v, row + 4 * x, 4);
            p[0] = (unsigned char)(v >> shifts[2]);
            p[1] = (unsigned char)(v >> shifts[1]);
            p[2] = (unsigned char)(v >> shifts[0]);
            p[3] = masks[3] != 0 ? (unsigned char)(v >> shifts[3]) : 255;
            any_alpha = any_alpha || (masks[3] != 0 && p[3] != 0);
        }
    }
    if (h.biBitCount == 32 && !any_alpha) {
        for (size_t i = 3; i < bgra.size(); i += 4) {
            bgra[i] = 255;
        }
    }
    sha256_hex(bgra.data(), bgra.size(), hash);
    *width = w;
    *height = rows;
    *bpp = h.biBitCount;
    return 0;
}

// ---- the clipboard ---------------------------------------------------------

HWND owner_window() {
    // SetClipboardData needs an owner: after OpenClipboard(NULL) an
    // EmptyClipboard leaves none, and the data is refused.
    return CreateWindowExA(0, "STATIC", "image_clip", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

int open_clipboard(HWND owner) {
    // Another program (the one under test, reading the last copy) may hold it.
    for (int i = 0; i < 100; i++) {
        if (OpenClipboard(owner)) {
            return 0;
        }
        Sleep(20);
    }
    fprintf(stderr, "image_clip: the clipboard stays busy\n");
    return -1;
}

int put_block(UINT format, const void *data, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    void *p = block != nullptr ? GlobalLock(block) : nullptr;
    if (p == nullptr) {
        fprintf(stderr, "image_clip: no memory for %lu bytes\n", (unsigned long)size);
        return -1;
    }
    memcpy(p, data, size);
    GlobalUnlock(block);
    if (SetClipboardData(format, block) == nullptr) {
        fprintf(stderr, "image_clip: SetClipboardData(%u) failed: %lu\n", format, GetLastError());
        GlobalFree(block);
        return -1;
    }
    return 0;
}

int put_dib(int argc, char **argv) {
    if (argc < 7) {
        return usage();
    }
    uint32_t width = (uint32_t)atoi(argv[2]), height = (uint32_t)atoi(argv[3]);
    uint32_t seed = (uint32_t)strtoul(argv[4], nullptr, 10);
    bool noise = strcmp(argv[5], "noise") == 0;
    const char *form = argv[6];
    bool argb = strcmp(form, "argb") == 0, xrgb = strcmp(form, "xrgb") == 0;
    if (width == 0 || height == 0 || (!noise && strcmp(argv[5], "screen") != 0) ||
        (!argb && !xrgb && strcmp(form, "rgb24") != 0)) {
        return usage();
    }
    Bytes bgra = make_picture(width, height, seed, noise, argb);
    Bytes dib = make_dib(bgra, width, height, argb || xrgb ? 32 : 24, xrgb);
    // Hashed before the copy: the clipboard's owner is this program's window,
    // and Wine's OpenClipboard in the program under test waits for the owner
    // to answer a message, which this thread would only do once it ended.
    char hash[65];
    sha256_hex(bgra.data(), bgra.size(), hash);
    HWND owner = owner_window();
    if (open_clipboard(owner) != 0) {
        return 1;
    }
    int failed = !EmptyClipboard() || put_block(CF_DIB, dib.data(), dib.size()) != 0;
    CloseClipboard();
    if (failed) {
        return 1;
    }
    if (argc >= 10 && strcmp(argv[7], "then-text") == 0) {
        static char text[TEXT_SIZE];
        if (decode_hex(argv[8], text, sizeof text) != 0) {
            return usage();
        }
        Sleep((DWORD)atoi(argv[9]));
        int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
        std::vector<wchar_t> wide(units > 0 ? units : 1);
        MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), (int)wide.size());
        if (open_clipboard(owner) != 0) {
            return 1;
        }
        failed = !EmptyClipboard() ||
                 put_block(CF_UNICODETEXT, wide.data(), wide.size() * sizeof(wchar_t)) != 0;
        CloseClipboard();
        if (failed) {
            return 1;
        }
    }
    printf("pixels %u %u %s\n", width, height, hash);
    return 0;
}

int put_png(int argc, char **argv) {
    if (argc < 3) {
        return usage();
    }
    FILE *file = fopen(argv[2], "rb");
    if (file == nullptr) {
        fprintf(stderr, "image_clip: cannot open %s\n", argv[2]);
        return 1;
    }
    Bytes png;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
        png.insert(png.end(), chunk, chunk + n);
    }
    fclose(file);
    unsigned char *dib = nullptr;
    uint32_t dib_size = 0;
    if (image_dib_from_png(png.data(), (uint32_t)png.size(), UINT64_MAX, &dib, &dib_size) != 0) {
        fprintf(stderr, "image_clip: %s is no PNG that decodes\n", argv[2]);
        return 1;
    }
    uint32_t w = 0, h = 0;
    unsigned bpp;
    char hash[65] = "-";
    dib_pixel_hash(dib, dib_size, &w, &h, &bpp, hash);
    bool with_dib = argc > 3 && strcmp(argv[3], "dib") == 0;
    HWND owner = owner_window();
    int failed = open_clipboard(owner) != 0;
    if (!failed) {
        failed = !EmptyClipboard() ||
                 put_block(RegisterClipboardFormatA("PNG"), png.data(), png.size()) != 0 ||
                 (with_dib && put_block(CF_DIB, dib, dib_size) != 0);
        CloseClipboard();
    }
    free(dib);
    if (failed) {
        return 1;
    }
    printf("pixels %u %u %s\n", w, h, hash);
    return 0;
}

int put_html(int argc, char **argv) {
    if (argc < 4) {
        return usage();
    }
    static char fragment[TEXT_SIZE], text[TEXT_SIZE];
    if (decode_hex(argv[2], fragment, sizeof fragment) != 0 ||
        decode_hex(argv[3], text, sizeof text) != 0) {
        return usage();
    }
    // Laid out as browsers write it: a header whose offsets are written
    // once their values are known, the document, the fragment inside.
    const char *before = "<html>\r\n<body>\r\n<!--StartFragment-->";
    const char *after = "<!--EndFragment-->\r\n</body>\r\n</html>";
    const char *format = "Version:0.9\r\nStartHTML:%08u\r\nEndHTML:%08u\r\n"
                         "StartFragment:%08u\r\nEndFragment:%08u\r\n";
    unsigned header = (unsigned)snprintf(nullptr, 0, format, 0u, 0u, 0u, 0u);
    unsigned start = header + (unsigned)strlen(before);
    unsigned end = start + (unsigned)strlen(fragment);
    unsigned total = end + (unsigned)strlen(after);
    std::vector<char> block(total + 1);
    snprintf(block.data(), block.size(), format, header, total, start, end);
    memcpy(&block[header], before, strlen(before));
    memcpy(&block[start], fragment, strlen(fragment));
    memcpy(&block[end], after, strlen(after) + 1);

    int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::vector<wchar_t> wide(units > 0 ? units : 1);
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), (int)wide.size());

    HWND owner = owner_window();
    if (open_clipboard(owner) != 0) {
        return 1;
    }
    int failed =
        !EmptyClipboard() ||
        put_block(RegisterClipboardFormatA("HTML Format"), block.data(), block.size()) != 0 ||
        put_block(CF_UNICODETEXT, wide.data(), wide.size() * sizeof(wchar_t)) != 0;
    CloseClipboard();
    if (failed) {
        return 1;
    }
    printf("copied\n");
    return 0;
}

void format_name(UINT format, char *name, size_t size) {
    static const struct {
        UINT format;
        const char *name;
    } standard[] = {{CF_TEXT, "CF_TEXT"},
                    {CF_BITMAP, "CF_BITMAP"},
                    {CF_OEMTEXT, "CF_OEMTEXT"},
                    {CF_DIB, "CF_DIB"},
                    {CF_UNICODETEXT, "CF_UNICODETEXT"},
                    {CF_LOCALE, "CF_LOCALE"},
                    {CF_DIBV5, "CF_DIBV5"},
                    {CF_ENHMETAFILE, "CF_ENHMETAFILE"},
                    {CF_METAFILEPICT, "CF_METAFILEPICT"},
                    {CF_PALETTE, "CF_PALETTE"}};
    for (const auto &row : standard) {
        if (row.format == format) {
            snprintf(name, size, "%s", row.name);
            return;
        }
    }
    if (GetClipboardFormatNameA(format, name, (int)size) <= 0) {
        snprintf(name, size, "#%u", format);
    }
}

// The clipboard's block of `format`, copied, or false.
bool clipboard_bytes(UINT format, Bytes *out) {
    HANDLE data = IsClipboardFormatAvailable(format) ? GetClipboardData(format) : nullptr;
    const unsigned char *p = data != nullptr ? (const unsigned char *)GlobalLock(data) : nullptr;
    if (p == nullptr) {
        return false;
    }
    out->assign(p, p + GlobalSize(data));
    GlobalUnlock(data);
    return true;
}

// The value of "NAME:" in a CF_HTML header, or -1.
long html_offset(const Bytes &block, const char *name) {
    std::string text((const char *)block.data(), block.size());
    size_t at = text.find(name);
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + strlen(name), nullptr, 10);
}

int dump() {
    HWND owner = owner_window();
    if (open_clipboard(owner) != 0) {
        return 1;
    }
    int status = 0;
    std::string names;
    for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
        char name[128];
        format_name(f, name, sizeof name);
        names += (names.empty() ? "" : ",") + std::string(name);
    }
    printf("formats %s\n", names.c_str());
    char hash[65];
    Bytes block;
    if (clipboard_bytes(CF_UNICODETEXT, &block)) {
        const wchar_t *text = (const wchar_t *)block.data();
        int units = (int)wcsnlen(text, block.size() / 2);
        int bytes = units > 0
                        ? WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr)
                        : 0;
        Bytes utf8(bytes > 0 ? bytes : 1);
        if (bytes > 0) {
            WideCharToMultiByte(CP_UTF8, 0, text, units, (char *)utf8.data(), bytes, nullptr,
                                nullptr);
        }
        sha256_hex(utf8.data(), (size_t)bytes, hash);
        printf("text %d %s\n", bytes, hash);
    }
    if (clipboard_bytes(RegisterClipboardFormatA("HTML Format"), &block)) {
        long start = html_offset(block, "StartFragment:"), end = html_offset(block, "EndFragment:");
        if (start < 0 || end < start || (size_t)end > block.size()) {
            printf("html unreadable\n");
            status = 1;
        } else {
            sha256_hex(block.data() + start, (size_t)(end - start), hash);
            printf("html %ld %s\n", end - start, hash);
        }
    }
    if (clipboard_bytes(RegisterClipboardFormatA("PNG"), &block)) {
        uint32_t length = image_png_length(block.data(), (uint32_t)block.size());
        uint32_t w = 0, h = 0, dib_size = 0;
        unsigned char *dib = nullptr;
        char pixels[65] = "-";
        unsigned bpp;
        if (length > 0 &&
            image_dib_from_png(block.data(), length, UINT64_MAX, &dib, &dib_size) == 0) {
            dib_pixel_hash(dib, dib_size, &w, &h, &bpp, pixels);
            free(dib);
        } else {
            status = 1;
        }
        sha256_hex(block.data(), length, hash);
        printf("png %u %s %u %u %s\n", length, hash, w, h, pixels);
    }
    const struct {
        UINT format;
        const char *word;
    } dibs[] = {{CF_DIB, "dib"}, {CF_DIBV5, "dibv5"}};
    for (const auto &d : dibs) {
        if (clipboard_bytes(d.format, &block)) {
            uint32_t w, h;
            unsigned bpp;
            if (dib_pixel_hash(block.data(), block.size(), &w, &h, &bpp, hash) == 0) {
                printf("%s %u %u %u %s\n", d.word, w, h, bpp, hash);
            } else {
                printf("%s unreadable\n", d.word);
                status = 1;
            }
        }
    }
    CloseClipboard();
    return status;
}

int ansi(int argc, char **argv) {
    if (argc < 3) {
        return usage();
    }
    size_t bound = (size_t)strtoul(argv[2], nullptr, 10);
    if (open_clipboard(owner_window()) != 0) {
        return 1;
    }
    HANDLE data = GetClipboardData(CF_TEXT);
    const char *text = data != nullptr ? (const char *)GlobalLock(data) : nullptr;
    int status = 1;
    if (text != nullptr) {
        size_t length = strnlen(text, GlobalSize(data));
        length = length < bound ? length : bound;
        printf("ansi %u ", (unsigned)length);
        for (size_t i = 0; i < length; i++) {
            printf("%02x", (unsigned char)text[i]);
        }
        printf("\n");
        GlobalUnlock(data);
        status = 0;
    }
    CloseClipboard();
    return status;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int bench(int argc, char **argv) {
    if (argc < 6) {
        return usage();
    }
    uint32_t width = (uint32_t)atoi(argv[2]), height = (uint32_t)atoi(argv[3]);
    bool noise = strcmp(argv[4], "noise") == 0;
    int rounds = atoi(argv[5]);
    if (width == 0 || height == 0 || rounds <= 0) {
        return usage();
    }
    Bytes bgra = make_picture(width, height, 1, noise, false);
    Bytes dib = make_dib(bgra, width, height, 32, true);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::vector<double> encode, decode;
    uint32_t png_size = 0;
    for (int i = 0; i < rounds; i++) {
        LARGE_INTEGER t0, t1, t2;
        unsigned char *png = nullptr, *back = nullptr;
        uint32_t back_size = 0;
        QueryPerformanceCounter(&t0);
        if (image_png_from_dib(dib.data(), (uint32_t)dib.size(), &png, &png_size) != 0) {
            fprintf(stderr, "image_clip: encoding failed\n");
            return 1;
        }
        QueryPerformanceCounter(&t1);
        if (image_dib_from_png(png, png_size, (uint64_t)width * height, &back, &back_size) != 0) {
            fprintf(stderr, "image_clip: decoding failed\n");
            return 1;
        }
        QueryPerformanceCounter(&t2);
        free(png);
        free(back);
        encode.push_back((double)(t1.QuadPart - t0.QuadPart) * 1000 / frequency.QuadPart);
        decode.push_back((double)(t2.QuadPart - t1.QuadPart) * 1000 / frequency.QuadPart);
    }
    printf("encode_ms %.1f %.1f\n", median(encode),
           *std::min_element(encode.begin(), encode.end()));
    printf("decode_ms %.1f %.1f\n", median(decode),
           *std::min_element(decode.begin(), decode.end()));
    printf("png_bytes %u\n", png_size);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return usage();
    }
    int status;
    if (strcmp(argv[1], "put-dib") == 0) {
        status = put_dib(argc, argv);
    } else if (strcmp(argv[1], "put-png") == 0) {
        status = put_png(argc, argv);
    } else if (strcmp(argv[1], "put-html") == 0) {
        status = put_html(argc, argv);
    } else if (strcmp(argv[1], "dump") == 0) {
        status = dump();
    } else if (strcmp(argv[1], "ansi") == 0) {
        status = ansi(argc, argv);
    } else if (strcmp(argv[1], "bench") == 0) {
        status = bench(argc, argv);
    } else {
        status = usage();
    }
    fflush(stdout);
    return status;
}
