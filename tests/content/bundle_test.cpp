// A copy's parts: what is present, what is owned, what a move leaves behind.
#include "content/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A part counts as present once set, even with zero bytes, so presence cannot be read from the
// size: the total here is 3 + 0 = 3 with two parts present.
TEST(Bundle, PartsArePresentOnceSetEvenWhenEmpty) {
    ContentBundle b = {};
    EXPECT_FALSE(bundle_has(&b, CONTENT_TEXT));
    ASSERT_EQ(0, bundle_set(&b, CONTENT_TEXT, "abc", 3));
    ASSERT_EQ(0, bundle_set(&b, CONTENT_HTML, "", 0));
    EXPECT_TRUE(bundle_has(&b, CONTENT_TEXT));
    EXPECT_TRUE(bundle_has(&b, CONTENT_HTML));
    EXPECT_FALSE(bundle_has(&b, CONTENT_IMAGE));
    EXPECT_EQ(3u, bundle_total(&b));
    EXPECT_EQ(0, memcmp(b.part[CONTENT_TEXT].data, "abc", 3));
    bundle_free(&b);
    EXPECT_FALSE(bundle_has(&b, CONTENT_TEXT));
    EXPECT_EQ(0u, bundle_total(&b));
}

TEST(Bundle, KindsOutOfRangeAreRefusedAndAdoptedBlocksFreed) {
    ContentBundle b = {};
    // Kind 0 is refused like the negative one, and CONTENT_KINDS + 1 is the first value past the
    // upper end.
    const int kinds[] = {0, -1, CONTENT_KINDS + 1, 100};
    for (int kind : kinds) {
        EXPECT_EQ(-1, bundle_set(&b, kind, "x", 1)) << kind;
        // The leak checker sees the block if adopt does not free it.
        EXPECT_EQ(-1, bundle_adopt(&b, kind, (unsigned char *)malloc(4), 4)) << kind;
        EXPECT_FALSE(bundle_has(&b, kind)) << kind;
    }
    EXPECT_EQ(0u, bundle_total(&b));
}

TEST(Bundle, SettingAgainReplacesAndMoveEmptiesTheSource) {
    ContentBundle a = {}, b = {};
    ASSERT_EQ(0, bundle_set(&a, CONTENT_IMAGE, "old", 3));
    unsigned char *png = (unsigned char *)malloc(5);
    memcpy(png, "\x89PNG\r", 5);
    // Adopting takes over the malloc block itself, as the equal pointers show, so the test must
    // not free png.
    ASSERT_EQ(0, bundle_adopt(&a, CONTENT_IMAGE, png, 5));
    EXPECT_EQ(png, a.part[CONTENT_IMAGE].data);
    // The destination starts with a part of its own, which the move must drop: the total
    // afterwards is 5, not 5 + 4.
    ASSERT_EQ(0, bundle_set(&b, CONTENT_TEXT, "gone", 4));
    bundle_move(&b, &a);
    EXPECT_FALSE(bundle_has(&a, CONTENT_IMAGE));
    EXPECT_FALSE(bundle_has(&b, CONTENT_TEXT));
    EXPECT_EQ(png, b.part[CONTENT_IMAGE].data);
    EXPECT_EQ(5u, bundle_total(&b));
    // A move onto itself must keep the parts; freeing the destination or emptying the source
    // unconditionally would lose png.
    bundle_move(&b, &b);
    EXPECT_EQ(png, b.part[CONTENT_IMAGE].data);
    bundle_free(&b);
}

} // namespace
