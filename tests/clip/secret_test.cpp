// Secret marks: which clipboard contents count as secret, and when a secret
// is sent all the same.
#include "clip/secret.h"

#include <gtest/gtest.h>

namespace {

// Three table tests cover how a clipboard text gets a mark and whether the mark stops it from
// being sent. secret_mark_of works from three format flags and the bytes of the history data,
// secret_mark_of_hint from the bytes of a hint text, and secret_may_send weighs a mark against a
// setting value. The tests share no state, so they can run in any order.
TEST(SecretMarkOf, ReadsEachMarkAsItsProgramMeansIt) {
    const unsigned char zero[4] = {0, 0, 0, 0};
    const unsigned char one[4] = {1, 0, 0, 0};
    const unsigned char high_byte[4] = {0, 0, 0, 1};
    // Only the first four bytes count: the sevens after them must not turn the zero DWORD into
    // permission to keep the text.
    const unsigned char zero_and_more[8] = {0, 0, 0, 0, 7, 7, 7, 7};
    const unsigned char short_zero[2] = {0, 0};
    struct Case {
        const char *what;
        int exclude, ignore, history;
        const unsigned char *data;
        size_t size;
        SecretMark mark;
    };
    // A history flag marks only when at least four bytes were read and all of the first four are
    // zero. With all three signs present, the exclude mark wins.
    const Case cases[] = {
        {"nothing", 0, 0, 0, nullptr, 0, SECRET_NONE},
        {"exclude format", 1, 0, 0, nullptr, 0, SECRET_EXCLUDE_FROM_MONITOR},
        {"viewer ignore format", 0, 1, 0, nullptr, 0, SECRET_VIEWER_IGNORE},
        {"history DWORD 0", 0, 0, 1, zero, 4, SECRET_NO_HISTORY},
        {"history DWORD 0 in a larger block", 0, 0, 1, zero_and_more, 8, SECRET_NO_HISTORY},
        {"history DWORD 1 allows keeping", 0, 0, 1, one, 4, SECRET_NONE},
        {"history DWORD with only its high byte set", 0, 0, 1, high_byte, 4, SECRET_NONE},
        {"history data shorter than a DWORD", 0, 0, 1, short_zero, 2, SECRET_NONE},
        {"history data unreadable", 0, 0, 1, nullptr, 0, SECRET_NONE},
        {"all three", 1, 1, 1, zero, 4, SECRET_EXCLUDE_FROM_MONITOR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(secret_mark_of(c.exclude, c.ignore, c.history, c.data, c.size), c.mark) << c.what;
    }
}

TEST(SecretMarkOfHint, OnlyTheWordSecretMarks) {
    struct Case {
        const char *what;
        const char *data; // null: no data read
        size_t size;
        SecretMark mark;
    };
    // The comparison goes by size: "secret\0" is passed as 7 bytes, so its trailing zero counts as
    // a byte and the text no longer matches.
    const Case cases[] = {
        {"secret", "secret", 6, SECRET_PASSWORD_HINT},
        {"accepted", "accepted", 8, SECRET_NONE},
        {"empty", "", 0, SECRET_NONE},
        {"no data", nullptr, 0, SECRET_NONE},
        {"secret with a trailing zero", "secret\0", 7, SECRET_NONE},
        {"Secret in another case", "Secret", 6, SECRET_NONE},
        {"a prefix of secret", "secre", 5, SECRET_NONE},
        {"secret and more", "secrets", 7, SECRET_NONE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(secret_mark_of_hint((const unsigned char *)c.data, c.size), c.mark) << c.what;
    }
    EXPECT_STREQ(secret_mark_name(SECRET_PASSWORD_HINT), "x-kde-passwordManagerHint");
}

TEST(SecretMaySend, OnlyOneSendsAMarkedText) {
    const SecretMark marks[] = {SECRET_EXCLUDE_FROM_MONITOR, SECRET_VIEWER_IGNORE,
                                SECRET_NO_HISTORY, SECRET_PASSWORD_HINT};
    for (SecretMark mark : marks) {
        SCOPED_TRACE(secret_mark_name(mark));
        EXPECT_EQ(secret_may_send(mark, 0), 0);
        // Exactly 1 lets a marked text out; the refusals of 2 and -1 rule out a plain nonzero
        // test.
        EXPECT_EQ(secret_may_send(mark, 1), 1);
        EXPECT_EQ(secret_may_send(mark, 2), 0);
        EXPECT_EQ(secret_may_send(mark, -1), 0);
    }
    EXPECT_EQ(secret_may_send(SECRET_NONE, 0), 1);
}

} // namespace
