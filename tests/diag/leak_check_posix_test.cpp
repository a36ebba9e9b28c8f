// The native tests run under LeakSanitizer: a block nobody can reach any
// more is found. Without the sanitizer (a build without TAVLON_SANITIZE)
// there is nothing to show.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The only trace of the block is scrambled, so the checker sees none; the
// test unscrambles it afterwards and frees it, leaving nothing at exit.
volatile uintptr_t scrambled;
const uintptr_t SCRAMBLE = (uintptr_t)0x5A5A5A5A5A5A5A5Aull;

__attribute__((noinline)) void lose_a_block() {
    char *block = (char *)malloc(77);
    memset(block, 1, 77);
    scrambled = (uintptr_t)block ^ SCRAMBLE;
}

// What lose_a_block left in its frame is overwritten.
__attribute__((noinline)) void scrub_the_stack() {
    volatile char room[4096];
    for (size_t i = 0; i < sizeof room; i++) {
        room[i] = 0;
    }
}

TEST(LeakCheck, AnUnreachableBlockIsFound) {
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "a leak before this test";
    lose_a_block();
    scrub_the_stack();
    EXPECT_EQ(1, __lsan_do_recoverable_leak_check());
    free((void *)(scrambled ^ SCRAMBLE));
    scrambled = 0;
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check());
#else
    GTEST_SKIP() << "built without the sanitizers";
#endif
}

} // namespace
