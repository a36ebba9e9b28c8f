// The content lines of the status report, as the user reads them.
#include "content/copy_status.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Returns the whole report as a string, checking on each call that the returned length leaves out
// the terminating zero.
std::string format() {
    char out[512];
    size_t n = copy_status_format(out, sizeof out, "\n");
    EXPECT_EQ(n, strlen(out));
    return out;
}

// The caller owns the returned parts and must call bundle_free. The local string dies on return,
// so this relies on bundle_set copying the bytes.
ContentBundle bundle_of(int kind, uint32_t size) {
    ContentBundle b;
    memset(&b, 0, sizeof b);
    std::string data(size, 'x');
    bundle_set(&b, kind, data.data(), size);
    return b;
}

TEST(CopyStatus, NamesTheLastCopysKindAndSizeAndThePulls) {
    struct Case {
        const char *name;
        int direction;
        int kind;
        uint32_t bytes, width, height;
        int done, failed;
        const char *lines;
    } cases[] = {
        {"a text sent", COPY_SENT, CONTENT_TEXT, 1048576, 0, 0, 0, 0,
         "最後のコピー: 送信 テキスト (1048576 バイト)\n"},
        {"a picture received", COPY_RECEIVED, CONTENT_IMAGE, 175000, 1920, 1080, 1, 0,
         "最後のコピー: 受信 画像 1920x1080 (175000 バイト)\n取得 成功 1  失敗 0\n"},
        {"HTML received after a failure", COPY_RECEIVED, CONTENT_HTML, 40, 0, 0, 2, 1,
         "最後のコピー: 受信 HTML (40 バイト)\n取得 成功 2  失敗 1 (最後の失敗: the sender "
         "stopped)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The status outlives a call, so without this reset a row would also show the counts of
        // the rows before it.
        copy_status_reset();
        EXPECT_EQ(format(), "");
        // Pulls are recorded before the copy, yet the report puts the copy first. Two done and one
        // failed give 成功 2 失敗 1 with the failure's reason; with neither, the pull line is left
        // out.
        for (int i = 0; i < c.done; i++)
            copy_status_pull_done();
        for (int i = 0; i < c.failed; i++)
            copy_status_pull_failed("the sender stopped");
        ContentBundle b = bundle_of(c.kind, c.bytes);
        copy_status_copy(c.direction, &b, c.width, c.height);
        // Freed before formatting, so the report must not depend on the bundle's memory.
        bundle_free(&b);
        EXPECT_EQ(format(), c.lines);
    }
}

TEST(CopyStatus, SaysWhyACopyWasNotOfferedOrNotFetched) {
    copy_status_reset();
    copy_status_skipped(COPY_SENT, "17000000 バイト, 上限 16384 KB");
    EXPECT_EQ(format(), "提供しなかったコピー: 17000000 バイト, 上限 16384 KB\n");
    // The second skip replaces the first although its direction differs: one line remains, now
    // worded for a copy not fetched.
    copy_status_skipped(COPY_RECEIVED, "上限 1024 KB を超えた");
    EXPECT_EQ(format(), "取得しなかったコピー: 上限 1024 KB を超えた\n");
}

TEST(CopyStatus, AReportLargerThanItsBufferIsCutAndEnded) {
    copy_status_reset();
    ContentBundle b = bundle_of(CONTENT_TEXT, 5);
    copy_status_copy(COPY_SENT, &b, 0, 0);
    bundle_free(&b);
    // The label 最後のコピー alone takes 18 bytes in UTF-8, so 12 must cut it. The result is the length
    // written, not the length needed as with snprintf.
    char out[12];
    size_t n = copy_status_format(out, sizeof out, "\n");
    EXPECT_LT(n, sizeof out);
    EXPECT_EQ(n, strlen(out));
}

} // namespace
