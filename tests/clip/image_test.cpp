// What a PNG's header says, decided before anything is decoded.
#include "clip/image.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "png_fixtures.h"

namespace {

std::vector<unsigned char> rgba_fixture() {
    return std::vector<unsigned char>(PNG_RGBA_3X2, PNG_RGBA_3X2 + sizeof PNG_RGBA_3X2);
}

TEST(PngHeader, ValidHeadersGiveTheirSize) {
    uint32_t w = 0, h = 0;
    ASSERT_EQ(0, image_png_size(PNG_RGBA_3X2, sizeof PNG_RGBA_3X2, &w, &h));
    EXPECT_EQ(3u, w);
    EXPECT_EQ(2u, h);
    ASSERT_EQ(0, image_png_size(PNG_RGB_2X2, sizeof PNG_RGB_2X2, &w, &h));
    EXPECT_EQ(2u, w);
    // Only the header is read: a PNG cut after IHDR still tells its size.
    EXPECT_EQ(0, image_png_size(PNG_RGBA_3X2, 33, &w, &h));

    // The size a header claims, however large, as long as PNG allows it.
    std::vector<unsigned char> huge = rgba_fixture();
    png_put32(&huge[16], 100000);
    png_put32(&huge[20], 100000);
    png_fix_ihdr_crc(huge.data());
    ASSERT_EQ(0, image_png_size(huge.data(), 33, &w, &h));
    EXPECT_EQ(100000u, w);
    EXPECT_EQ(100000u, h);
}

TEST(PngHeader, InvalidHeadersAreRefused) {
    struct Case {
        const char *name;
        int at; // byte to change, -1 none
        unsigned char value;
        int fix_crc;   // rewrite the CRC after the change
        uint32_t size; // bytes handed over
    } cases[] = {
        {"shorter than signature + IHDR", -1, 0, 0, 32},
        {"signature", 1, 'Q', 0, sizeof PNG_RGBA_3X2},
        {"IHDR length 12", 11, 12, 0, sizeof PNG_RGBA_3X2},
        {"first chunk not IHDR", 15, 'X', 1, sizeof PNG_RGBA_3X2},
        {"IHDR CRC", 30, 0x00, 0, sizeof PNG_RGBA_3X2},
        {"width 0", 19, 0, 1, sizeof PNG_RGBA_3X2},
        {"height above 2^31 - 1", 20, 0x80, 1, sizeof PNG_RGBA_3X2},
        {"bit depth 3", 24, 3, 1, sizeof PNG_RGBA_3X2},
        {"RGBA at 4 bits", 24, 4, 1, sizeof PNG_RGBA_3X2},
        {"colour type 5", 25, 5, 1, sizeof PNG_RGBA_3X2},
        {"compression method 1", 26, 1, 1, sizeof PNG_RGBA_3X2},
        {"filter method 1", 27, 1, 1, sizeof PNG_RGBA_3X2},
        {"interlace method 2", 28, 2, 1, sizeof PNG_RGBA_3X2},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> png = rgba_fixture();
        if (c.at >= 0) {
            png[c.at] = c.value;
        }
        if (c.fix_crc) {
            png_fix_ihdr_crc(png.data());
        }
        uint32_t w = 7, h = 7;
        EXPECT_EQ(-1, image_png_size(png.data(), c.size, &w, &h)) << c.name;
        EXPECT_EQ(0u, image_png_length(png.data(), c.size)) << c.name;
    }
    uint32_t w, h;
    EXPECT_EQ(-1, image_png_size(nullptr, 100, &w, &h));
}

// What a receiver writes to its clipboard: a picture's size is judged from
// its header alone, up to 2^26 pixels whatever their shape.
TEST(PngHeader, OnlyAValidHeaderWithinThePixelLimitIsWritable) {
    struct Case {
        const char *name;
        uint32_t width, height; // 0 x 0: the fixture's own
        int corrupt;            // break the IHDR CRC
        int writable;
        uint32_t claimed_width, claimed_height;
    } cases[] = {
        {"a small picture", 0, 0, 0, 1, 3, 2},
        {"8192 x 8192, the limit", 8192, 8192, 0, 1, 8192, 8192},
        {"one row beyond the limit", 8192, 8193, 0, 0, 8192, 8193},
        {"one pixel high and very wide", 1u << 26, 1, 0, 1, 1u << 26, 1},
        {"100,000 x 100,000", 100000, 100000, 0, 0, 100000, 100000},
        {"a broken header claims nothing", 0, 0, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> png = rgba_fixture();
        if (c.width != 0) {
            png_put32(&png[16], c.width);
            png_put32(&png[20], c.height);
            png_fix_ihdr_crc(png.data());
        }
        if (c.corrupt) {
            png[30] ^= 0xff;
        }
        uint32_t w = 7, h = 7;
        EXPECT_EQ(c.writable, image_png_writable(png.data(), (uint32_t)png.size(), &w, &h))
            << c.name;
        EXPECT_EQ(c.claimed_width, w) << c.name;
        EXPECT_EQ(c.claimed_height, h) << c.name;
    }
}

TEST(PngHeader, LengthEndsAtIend) {
    std::vector<unsigned char> png = rgba_fixture();
    uint32_t exact = (uint32_t)png.size();
    EXPECT_EQ(exact, image_png_length(png.data(), exact));
    // A clipboard block rounded up past the PNG.
    png.resize(exact + 13, 0);
    EXPECT_EQ(exact, image_png_length(png.data(), (uint32_t)png.size()));
    // Cut before IEND: all of it, for the decoder to judge.
    EXPECT_EQ(exact - 5, image_png_length(png.data(), exact - 5));
    EXPECT_EQ(40u, image_png_length(png.data(), 40));
}

} // namespace
