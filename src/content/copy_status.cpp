// The content lines of the status report.
#include "content/copy_status.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Notes copy, pull and skip events in file-level variables and turns them into up to three report
// lines on request. Each new copy or skip overwrites the one before, while pulls are counted.
// copy_status_format leaves this state unchanged and appends through add, which tracks the length
// so that a full buffer cuts the text. The state has no lock, so callers must keep these calls
// from overlapping.
enum { REASON_SIZE = 120 };

struct LastCopy {
    int known;
    int direction;
    int kind; // the copy's main kind: the image, else HTML, else text
    uint64_t bytes;
    uint32_t width;
    uint32_t height;
};

LastCopy last_copy;
uint32_t pulls_done;
uint32_t pulls_failed;
char pull_reason_text[REASON_SIZE];
int skipped_known;
int skipped_direction;
char skipped_reason[REASON_SIZE];

const char *direction_name(int direction) {
    return direction == COPY_SENT ? "送信" : "受信";
}

const char *kind_name(int kind) {
    return kind == CONTENT_IMAGE ? "画像" : kind == CONTENT_HTML ? "HTML" : "テキスト";
}

// Appends to out at *used, bounded by capacity.
void add(char *out, size_t capacity, size_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

void add(char *out, size_t capacity, size_t *used, const char *format, ...) {
    if (*used >= capacity)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + *used, capacity - *used, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needed, even when it was cut. With capacity 10,
    // *used 6 and n 7, only 3 bytes fit before the terminator, so *used becomes 9 and later calls
    // add nothing.
    if (n > 0)
        *used += (size_t)n < capacity - *used ? (size_t)n : capacity - *used - 1;
}

} // namespace

void copy_status_copy(int direction, const ContentBundle *copy, uint32_t width, uint32_t height) {
    last_copy.known = 1;
    last_copy.direction = direction;
    last_copy.kind = bundle_has(copy, CONTENT_IMAGE)  ? CONTENT_IMAGE
                     : bundle_has(copy, CONTENT_HTML) ? CONTENT_HTML
                                                      : CONTENT_TEXT;
    // Counts all parts, not just the main kind: a 5000-byte image with a 300-byte text is shown as
    // an image of 5300 bytes.
    last_copy.bytes = bundle_total(copy);
    last_copy.width = width;
    last_copy.height = height;
}

void copy_status_pull_done() {
    pulls_done++;
}

void copy_status_pull_failed(const char *reason) {
    pulls_failed++;
    // The words are copied, so `reason` need not outlive the call; at most 119 bytes are kept.
    snprintf(pull_reason_text, sizeof pull_reason_text, "%s", reason != nullptr ? reason : "");
}

void copy_status_skipped(int direction, const char *reason) {
    skipped_known = 1;
    skipped_direction = direction;
    snprintf(skipped_reason, sizeof skipped_reason, "%s", reason != nullptr ? reason : "");
}

size_t copy_status_format(char *out, size_t capacity, const char *eol) {
    size_t used = 0;
    if (capacity == 0)
        return 0;
    out[0] = '\0';
    if (last_copy.known) {
        add(out, capacity, &used, "最後のコピー: %s %s", direction_name(last_copy.direction),
            kind_name(last_copy.kind));
        if (last_copy.kind == CONTENT_IMAGE)
            add(out, capacity, &used, " %ux%u", (unsigned)last_copy.width,
                (unsigned)last_copy.height);
        add(out, capacity, &used, " (%llu バイト)%s", (unsigned long long)last_copy.bytes, eol);
    }
    if (pulls_done != 0 || pulls_failed != 0) {
        add(out, capacity, &used, "取得 成功 %u  失敗 %u", (unsigned)pulls_done,
            (unsigned)pulls_failed);
        // A later success does not clear the reason, so it stays in the report until another
        // failure or a reset.
        if (pulls_failed != 0)
            add(out, capacity, &used, " (最後の失敗: %s)", pull_reason_text);
        add(out, capacity, &used, "%s", eol);
    }
    if (skipped_known)
        add(out, capacity, &used, "%s: %s%s",
            skipped_direction == COPY_SENT ? "提供しなかったコピー" : "取得しなかったコピー",
            skipped_reason, eol);
    return used;
}

void copy_status_reset() {
    memset(&last_copy, 0, sizeof last_copy);
    pulls_done = 0;
    pulls_failed = 0;
    pull_reason_text[0] = '\0';
    // This flag alone hides the skipped line, so skipped_direction can keep its old value.
    skipped_known = 0;
    skipped_reason[0] = '\0';
}
