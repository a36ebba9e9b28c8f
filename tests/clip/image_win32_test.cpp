// DIB to PNG and back through WIC under Wine: every DIB layout the
// clipboard's programs write comes back with the same pixels (alpha kept,
// an all-zero alpha opaque), PNGs another encoder made decode to their
// pixels, and what must be refused is refused before anything is decoded.
#include "clip/image.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "diag/fault.h"
#include "png_fixtures.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A picture as the tests mean it: top-down rows of B, G, R, A bytes.
struct Picture {
    uint32_t width;
    uint32_t height;
    Bytes bgra;
};

// Deterministic pixels; `levels` 2 keeps every channel at 0 or 255 (what
// 16-bit and paletted DIBs hold exactly), `alpha` false leaves alpha 255.
Picture make_picture(uint32_t width, uint32_t height, uint32_t seed, int levels, bool alpha) {
    Picture p = {width, height, Bytes((size_t)width * height * 4)};
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < p.bgra.size(); i++) {
        state = state * 1103515245u + 12345u;
        unsigned value = (state >> 16) & 0xff;
        if (levels == 2) {
            value = value & 0x80 ? 255 : 0;
        }
        p.bgra[i] = (unsigned char)value;
        if (i % 4 == 3 && !alpha) {
            p.bgra[i] = 255;
        }
    }
    return p;
}

void put16(Bytes &b, size_t at, uint32_t v) {
    b[at] = (unsigned char)v;
    b[at + 1] = (unsigned char)(v >> 8);
}

void put32(Bytes &b, size_t at, uint32_t v) {
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

uint32_t get32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// How a test DIB is laid out.
struct Layout {
    const char *name;
    uint32_t header;      // 40, 108 or 124
    unsigned bpp;         // 1, 8, 16, 24 or 32
    uint32_t compression; // BI_RGB or BI_BITFIELDS
    bool top_down;
    uint32_t masks[4]; // red, green, blue, alpha (BI_BITFIELDS; 16-bit BI_RGB's 5:5:5)
};

// Channel value `v` (0..255) placed in `mask`, scaled to its width.
uint32_t place(unsigned v, uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (!((mask >> shift) & 1)) {
        shift++;
    }
    uint32_t max = mask >> shift;
    return (v * max / 255) << shift;
}

// The DIB block of `p` in `layout`. Paletted layouts take their colours
// from the picture (at most 2^bpp of them).
Bytes make_dib(const Picture &p, const Layout &layout) {
    uint32_t stride = (p.width * layout.bpp + 31) / 32 * 4;
    std::vector<uint32_t> palette;
    if (layout.bpp <= 8) {
        for (size_t i = 0; i < p.bgra.size(); i += 4) {
            uint32_t colour = get32(&p.bgra[i]) & 0xffffff;
            bool known = false;
            for (uint32_t c : palette) {
                known = known || c == colour;
            }
            if (!known) {
                palette.push_back(colour);
            }
        }
    }
    bool masks_after = layout.compression == BI_BITFIELDS && layout.header == 40;
    size_t offset = layout.header + (masks_after ? 12 : 0) + palette.size() * 4;
    Bytes dib(offset + (size_t)stride * p.height, 0);
    put32(dib, 0, layout.header);
    put32(dib, 4, p.width);
    put32(dib, 8, layout.top_down ? (uint32_t) - (int32_t)p.height : p.height);
    put16(dib, 12, 1);
    put16(dib, 14, layout.bpp);
    put32(dib, 16, layout.compression);
    put32(dib, 20, stride * p.height);
    put32(dib, 32, (uint32_t)palette.size());
    if (layout.compression == BI_BITFIELDS) {
        for (int i = 0; i < (masks_after ? 3 : 4); i++) {
            put32(dib, 40 + 4 * i, layout.masks[i]);
        }
    }
    if (layout.header >= 108) {
        put32(dib, 56, 0x73524742); // LCS_sRGB
    }
    for (size_t i = 0; i < palette.size(); i++) {
        put32(dib, layout.header + 4 * i, palette[i]);
    }
    for (uint32_t y = 0; y < p.height; y++) {
        size_t row = offset + (size_t)stride * (layout.top_down ? y : p.height - 1 - y);
        for (uint32_t x = 0; x < p.width; x++) {
            const unsigned char *px = &p.bgra[((size_t)y * p.width + x) * 4];
            if (layout.bpp <= 8) {
                uint32_t colour = get32(px) & 0xffffff;
                unsigned index = 0;
                while (palette[index] != colour) {
                    index++;
                }
                unsigned bit = x * layout.bpp;
                dib[row + bit / 8] |= (unsigned char)(index << (8 - layout.bpp - bit % 8));
            } else if (layout.bpp == 24) {
                memcpy(&dib[row + 3 * x], px, 3);
            } else if (layout.compression == BI_RGB && layout.bpp == 32) {
                memcpy(&dib[row + 4 * x], px, 4);
            } else {
                uint32_t v = place(px[2], layout.masks[0]) | place(px[1], layout.masks[1]) |
                             place(px[0], layout.masks[2]) | place(px[3], layout.masks[3]);
                if (layout.bpp == 16) {
                    put16(dib, row + 2 * x, v);
                } else {
                    put32(dib, row + 4 * x, v);
                }
            }
        }
    }
    return dib;
}

// The top-down BGRA pixels of a CF_DIB that image_dib_from_png made,
// after checking its header is the one promised.
Bytes pixels_of_made_dib(const unsigned char *dib, uint32_t size, uint32_t width, uint32_t height) {
    EXPECT_EQ(40u, get32(dib));
    EXPECT_EQ(width, get32(dib + 4));
    EXPECT_EQ(height, get32(dib + 8)); // positive: bottom-up
    EXPECT_EQ(1u, get32(dib + 12) & 0xffff);
    EXPECT_EQ(32u, get32(dib + 12) >> 16);
    EXPECT_EQ((uint32_t)BI_RGB, get32(dib + 16));
    EXPECT_EQ(40 + width * height * 4, size);
    Bytes out((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; y++) {
        memcpy(&out[(size_t)y * width * 4], dib + 40 + (size_t)(height - 1 - y) * width * 4,
               width * 4);
    }
    return out;
}

struct RoundTrip {
    Layout layout;
    int levels;      // 2: channels 0 or 255 only
    bool alpha;      // the picture has alpha other than 255
    bool zero_alpha; // alpha written as 0 everywhere (Windows programs' opaque)
    bool alpha_kept; // the PNG has an alpha channel
};

TEST(ImageCodec, DibLayoutsComeBackWithTheirPixels) {
    const uint32_t RGB_MASKS[4] = {0xff0000, 0xff00, 0xff, 0};
    const RoundTrip cases[] = {
        {{"32-bit bottom-up, alpha", 40, 32, BI_RGB, false, {}}, 256, true, false, true},
        {{"32-bit, alpha all zero", 40, 32, BI_RGB, false, {}}, 256, false, true, false},
        {{"32-bit top-down, alpha", 40, 32, BI_RGB, true, {}}, 256, true, false, true},
        {{"32-bit opaque (alpha 255)", 40, 32, BI_RGB, false, {}}, 256, false, false, false},
        {{"24-bit, padded rows", 40, 24, BI_RGB, false, {}}, 256, false, false, false},
        {{"24-bit top-down", 40, 24, BI_RGB, true, {}}, 256, false, false, false},
        {{"BI_BITFIELDS after the header, 8:8:8",
          40,
          32,
          BI_BITFIELDS,
          false,
          {RGB_MASKS[0], RGB_MASKS[1], RGB_MASKS[2], 0}},
         256,
         false,
         false,
         false},
        {{"BI_BITFIELDS, red in the low byte",
          40,
          32,
          BI_BITFIELDS,
          false,
          {0xff, 0xff00, 0xff0000, 0}},
         256,
         false,
         false,
         false},
        {{"16-bit 5:6:5 BI_BITFIELDS", 40, 16, BI_BITFIELDS, false, {0xf800, 0x07e0, 0x001f, 0}},
         2,
         false,
         false,
         false},
        {{"16-bit BI_RGB (5:5:5)", 40, 16, BI_RGB, false, {0x7c00, 0x03e0, 0x001f, 0}},
         2,
         false,
         false,
         false},
        {{"V5 header, BI_BITFIELDS with alpha",
          124,
          32,
          BI_BITFIELDS,
          false,
          {0xff0000, 0xff00, 0xff, 0xff000000}},
         256,
         true,
         false,
         true},
        {{"V5 header, BI_RGB with alpha", 124, 32, BI_RGB, false, {}}, 256, true, false, true},
        {{"V4 header top-down, BI_BITFIELDS",
          108,
          32,
          BI_BITFIELDS,
          true,
          {0xff0000, 0xff00, 0xff, 0xff000000}},
         256,
         true,
         false,
         true},
        {{"8-bit paletted", 40, 8, BI_RGB, false, {}}, 2, false, false, false},
        {{"1-bit, width not a multiple of 8", 40, 1, BI_RGB, false, {}}, 2, false, false, false},
    };
    int seed = 1;
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.layout.name);
        // Odd sizes, so rows need padding and a swapped row order shows.
        Picture picture = make_picture(13, 7, seed++, c.levels, c.alpha);
        if (c.layout.bpp == 1) {
            // Two colours at most.
            for (size_t i = 0; i < picture.bgra.size(); i += 4) {
                memset(&picture.bgra[i], picture.bgra[i] ? 255 : 0, 3);
            }
        } else if (c.layout.bpp == 8) {
            picture = make_picture(13, 7, seed, 2, false);
        }
        Picture written = picture;
        if (c.zero_alpha) {
            for (size_t i = 3; i < written.bgra.size(); i += 4) {
                written.bgra[i] = 0;
            }
        }
        Bytes dib = make_dib(written, c.layout);

        unsigned char *png = nullptr;
        uint32_t png_size = 0;
        ASSERT_EQ(0, image_png_from_dib(dib.data(), (uint32_t)dib.size(), &png, &png_size));
        uint32_t w = 0, h = 0;
        ASSERT_EQ(0, image_png_size(png, png_size, &w, &h));
        EXPECT_EQ(13u, w);
        EXPECT_EQ(7u, h);
        EXPECT_EQ(c.alpha_kept ? 6 : 2, png[25]) << "PNG colour type";

        unsigned char *back = nullptr;
        uint32_t back_size = 0;
        ASSERT_EQ(0, image_dib_from_png(png, png_size, 1000, &back, &back_size));
        free(png);
        Bytes pixels = pixels_of_made_dib(back, back_size, 13, 7);
        free(back);
        EXPECT_TRUE(pixels == picture.bgra);
    }
}

TEST(ImageCodec, PngsOfAnotherEncoderDecodeToTheirPixels) {
    struct Case {
        const char *name;
        const unsigned char *png;
        uint32_t size;
        uint32_t width, height;
        unsigned char bgra[6][4]; // top-down
    } cases[] = {
        {"RGBA",
         PNG_RGBA_3X2,
         sizeof PNG_RGBA_3X2,
         3,
         2,
         {{0, 0, 255, 255},
          {0, 255, 0, 128},
          {255, 0, 0, 1},
          {255, 255, 255, 255},
          {0, 0, 0, 0},
          {128, 128, 128, 200}}},
        {"RGB, alpha 255",
         PNG_RGB_2X2,
         sizeof PNG_RGB_2X2,
         2,
         2,
         {{30, 20, 10, 255}, {60, 50, 40, 255}, {90, 80, 70, 255}, {120, 110, 100, 255}}},
        {"grey", PNG_GREY_2X1, sizeof PNG_GREY_2X1, 2, 1, {{0, 0, 0, 255}, {200, 200, 200, 255}}},
        {"palette with transparency",
         PNG_PALETTE_3X1,
         sizeof PNG_PALETTE_3X1,
         3,
         1,
         {{0, 0, 255, 255}, {0, 255, 0, 128}, {255, 0, 0, 255}}},
        {"16 bits a channel",
         PNG_RGBA16_1X1,
         sizeof PNG_RGBA16_1X1,
         1,
         1,
         {{0xff, 0xab, 0x12, 0x80}}},
    };
    for (const Case &c : cases) {
        unsigned char *dib = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(0, image_dib_from_png(c.png, c.size, 6, &dib, &size)) << c.name;
        Bytes pixels = pixels_of_made_dib(dib, size, c.width, c.height);
        free(dib);
        EXPECT_EQ(0, memcmp(pixels.data(), c.bgra, pixels.size())) << c.name;
    }
}

TEST(ImageCodec, LargeOddPicturesSurviveBothWays) {
    // Noise, so that no row looks like another; heights that end in a part
    // of a strip of rows, bottom-up and top-down.
    struct Case {
        Layout layout;
        bool alpha; // else opaque: a PNG of three bytes a pixel and back
        uint32_t width, height;
    } cases[] = {
        {{"32-bit with alpha", 40, 32, BI_RGB, false, {}}, true, 641, 363},
        {{"32-bit opaque", 40, 32, BI_RGB, false, {}}, false, 641, 363},
        {{"32-bit opaque top-down", 40, 32, BI_RGB, true, {}}, false, 97, 33},
        {{"24-bit", 40, 24, BI_RGB, false, {}}, false, 333, 17},
    };
    for (const Case &c : cases) {
        Picture picture = make_picture(c.width, c.height, 99, 256, c.alpha);
        Bytes dib = make_dib(picture, c.layout);
        unsigned char *png = nullptr, *back = nullptr;
        uint32_t png_size = 0, back_size = 0;
        ASSERT_EQ(0, image_png_from_dib(dib.data(), (uint32_t)dib.size(), &png, &png_size))
            << c.layout.name;
        ASSERT_EQ(
            0, image_dib_from_png(png, png_size, (uint64_t)c.width * c.height, &back, &back_size))
            << c.layout.name;
        free(png);
        EXPECT_TRUE(pixels_of_made_dib(back, back_size, c.width, c.height) == picture.bgra)
            << c.layout.name;
        free(back);
    }
}

TEST(ImageCodec, MalformedDibsAreRefused) {
    Picture picture = make_picture(4, 3, 5, 256, false);
    Layout layout = {"24-bit", 40, 24, BI_RGB, false, {}};
    const Bytes good = make_dib(picture, layout);
    const size_t NONE = (size_t)-1;
    struct Case {
        const char *name;
        size_t at; // byte offset of the 32-bit field to change, or NONE
        uint32_t value;
        size_t size; // bytes handed over
    } cases[] = {
        {"shorter than a header", NONE, 0, 39},
        {"core header (12 bytes)", 0, 12, good.size()},
        {"header longer than the block", 0, 4096, good.size()},
        {"width 0", 4, 0, good.size()},
        {"negative width", 4, (uint32_t)-4, good.size()},
        {"height 0", 8, 0, good.size()},
        {"height INT32_MIN", 8, 0x80000000u, good.size()},
        {"planes 2, 24 bits", 12, 2 | 24u << 16, good.size()},
        {"15 bits a pixel", 12, 1 | 15u << 16, good.size()},
        {"RLE8", 16, BI_RLE8, good.size()},
        {"BI_BITFIELDS at 24 bits", 16, BI_BITFIELDS, good.size()},
        {"pixels cut by a byte", NONE, 0, good.size() - 1},
        {"a colour table past the end", 32, 200, good.size()},
        {"more than 2^26 pixels in a small block", 4, 100000, good.size()},
    };
    for (const Case &c : cases) {
        Bytes dib = good;
        if (c.at != NONE) {
            put32(dib, c.at, c.value);
        }
        dib.resize(c.size);
        unsigned char *png = nullptr;
        uint32_t png_size = 0;
        EXPECT_EQ(-1, image_png_from_dib(dib.data(), (uint32_t)dib.size(), &png, &png_size))
            << c.name;
    }
    // BI_BITFIELDS whose masks would lie past the block.
    Layout fields = {"bitfields", 40, 32, BI_BITFIELDS, false, {0xff0000, 0xff00, 0xff, 0}};
    Bytes masked = make_dib(make_picture(1, 1, 1, 256, false), fields);
    masked.resize(40 + 8);
    unsigned char *png = nullptr;
    uint32_t png_size = 0;
    EXPECT_EQ(-1, image_png_from_dib(masked.data(), (uint32_t)masked.size(), &png, &png_size));
}

TEST(ImageCodec, PngsThatCannotBeTakenAreRefused) {
    fault_reset();
    // Counted, never failed: shows whether WIC was reached at all.
    ASSERT_EQ(0, fault_arm("CoCreateInstance", 1000000, 0, 1));
    Bytes huge(PNG_RGBA_3X2, PNG_RGBA_3X2 + sizeof PNG_RGBA_3X2);
    png_put32(&huge[16], 100000);
    png_put32(&huge[20], 100000);
    png_fix_ihdr_crc(huge.data());
    unsigned char *dib = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(-1, image_dib_from_png(huge.data(), (uint32_t)huge.size(), 16u << 20, &dib, &size));
    // Even a limit that would allow it: 4e10 bytes do not fit a block.
    EXPECT_EQ(-1, image_dib_from_png(huge.data(), (uint32_t)huge.size(), UINT64_MAX, &dib, &size));
    // One pixel over the limit.
    EXPECT_EQ(-1, image_dib_from_png(PNG_RGBA_3X2, sizeof PNG_RGBA_3X2, 5, &dib, &size));
    EXPECT_EQ(-1, image_dib_from_png(PNG_RGBA_3X2, 20, 6, &dib, &size)) << "no whole IHDR";
    EXPECT_EQ(0, fault_calls("CoCreateInstance")) << "refused before decoding";

    // Exactly at the limit it is taken.
    ASSERT_EQ(0, image_dib_from_png(PNG_RGBA_3X2, sizeof PNG_RGBA_3X2, 6, &dib, &size));
    free(dib);
    EXPECT_EQ(1, fault_calls("CoCreateInstance"));

    // The header is whole but the picture is not: the decoder refuses.
    const uint32_t cuts[] = {40, 50, 60};
    for (uint32_t cut : cuts) {
        EXPECT_EQ(-1, image_dib_from_png(PNG_RGBA_3X2, cut, 6, &dib, &size)) << cut;
    }
    Bytes broken(PNG_RGBA_3X2, PNG_RGBA_3X2 + sizeof PNG_RGBA_3X2);
    broken[45] ^= 0x55; // compressed data
    EXPECT_EQ(-1, image_dib_from_png(broken.data(), (uint32_t)broken.size(), 6, &dib, &size));
    fault_reset();
}

TEST(ImageCodec, WicMissingFailsBothWays) {
    fault_reset();
    ASSERT_EQ(0, fault_arm("CoCreateInstance", 1, E_OUTOFMEMORY, 2));
    Layout layout = {"32-bit", 40, 32, BI_RGB, false, {}};
    Bytes dib = make_dib(make_picture(3, 3, 3, 256, true), layout);
    unsigned char *out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(-1, image_png_from_dib(dib.data(), (uint32_t)dib.size(), &out, &size));
    EXPECT_EQ(-1, image_dib_from_png(PNG_RGBA_3X2, sizeof PNG_RGBA_3X2, 6, &out, &size));
    // The plan has run out: the next call works.
    ASSERT_EQ(0, image_png_from_dib(dib.data(), (uint32_t)dib.size(), &out, &size));
    free(out);
    fault_reset();
}

// A worker thread: converts once, then reports how it left COM.
struct ThreadRun {
    bool single_threaded; // enter a single-threaded apartment first
    int result;
    HRESULT after; // CoInitializeEx once the conversion returned
};

DWORD WINAPI convert_on_thread(void *param) {
    ThreadRun *run = (ThreadRun *)param;
    if (run->single_threaded) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
    unsigned char *dib = nullptr;
    uint32_t size = 0;
    run->result = image_dib_from_png(PNG_RGBA_3X2, sizeof PNG_RGBA_3X2, 6, &dib, &size);
    free(dib);
    run->after = CoInitializeEx(nullptr, run->single_threaded ? COINIT_APARTMENTTHREADED
                                                              : COINIT_MULTITHREADED);
    if (SUCCEEDED(run->after)) {
        CoUninitialize();
    }
    if (run->single_threaded) {
        CoUninitialize();
    }
    return 0;
}

TEST(ImageCodec, AnyThreadWorksAndKeepsItsComState) {
    ThreadRun runs[] = {{false, -2, E_FAIL}, {true, -2, E_FAIL}};
    for (ThreadRun &run : runs) {
        HANDLE thread = CreateThread(nullptr, 0, convert_on_thread, &run, 0, nullptr);
        ASSERT_NE(nullptr, thread);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_EQ(0, run.result) << run.single_threaded;
    }
    // A thread without COM is left without it (initialising it afresh gives
    // S_OK); one in an apartment stays in it (S_FALSE: already initialised).
    EXPECT_EQ(S_OK, runs[0].after);
    EXPECT_EQ(S_FALSE, runs[1].after);
}

} // namespace
