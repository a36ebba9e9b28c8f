/*
 * Collects time-stamped marks in a fixed array and writes them out as text lines when it fills or
 * the trace stops. The file descriptor doubles as the on switch: while it is negative, marking and
 * stopping return at once.
 */
#include "diag/trace.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

enum {
    // Marks held in memory before they are written out.
    TRACE_CAPACITY = 4096,
    // One line: a name and up to 20 digits.
    LINE_SIZE = 48,
};

struct Mark {
    uint8_t point;
    uint64_t ns;
};

const char *const POINT_NAMES[TRACE_POINT_COUNT] = {
    "owner_changed", "text_read", "sending", "received", "owned", "served",
};

int trace_fd = -1;
Mark marks[TRACE_CAPACITY];
int mark_count;

void flush_marks() {
    // Static because its 196,608 bytes are a lot for a stack.
    static char text[TRACE_CAPACITY * LINE_SIZE];
    size_t used = 0;
    for (int i = 0; i < mark_count; i++) {
        int n = snprintf(text + used, sizeof text - used, "%s %llu\n", POINT_NAMES[marks[i].point],
                         (unsigned long long)marks[i].ns);
        if (n > 0 && (size_t)n < sizeof text - used)
            used += (size_t)n;
    }
    // Emptied before writing, so a failed write loses this batch but the array has room again.
    mark_count = 0;
    // write may take only part of the text, so the loop continues from what was accepted.
    for (size_t done = 0; done < used;) {
        ssize_t n = write(trace_fd, text + done, used - done);
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

} // namespace

const char *trace_point_name(TracePoint point) {
    return point >= 0 && point < TRACE_POINT_COUNT ? POINT_NAMES[point] : "";
}

int trace_start() {
    const char *path = getenv("TAVLON_TRACE");
    if (path == nullptr || path[0] == '\0')
        return 0;
    trace_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    mark_count = 0;
    return trace_fd >= 0 ? 0 : -1;
}

void trace_mark(TracePoint point) {
    if (trace_fd < 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    marks[mark_count].point = (uint8_t)point;
    marks[mark_count].ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    // Flushing at the last slot keeps mark_count below TRACE_CAPACITY, so the next mark's index is
    // valid.
    if (++mark_count == TRACE_CAPACITY)
        flush_marks();
}

void trace_stop() {
    if (trace_fd < 0)
        return;
    flush_marks();
    close(trace_fd);
    trace_fd = -1;
}
