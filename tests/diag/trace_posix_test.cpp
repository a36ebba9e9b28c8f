// The benchmarks' timestamps: off without TAVLON_TRACE, every mark written
// in order with its name and a monotonic time when on, also beyond what
// memory holds at once, and off again when the file cannot be made.
#include "diag/trace.h"

#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Uses the monotonic clock because the times in the file are compared directly with these values;
// another clock would have a different origin.
uint64_t now_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

struct Line {
    std::string name;
    uint64_t ns;
};

// A file that cannot be read gives an empty list, and reading ends at the first line that is not a
// name followed by a number. Callers therefore check the number of lines first, which exposes
// both.
std::vector<Line> read_lines(const std::string &path) {
    std::string bytes;
    std::vector<Line> lines;
    if (!test_fs::read_file(path, &bytes))
        return lines;
    std::istringstream in(bytes);
    Line line;
    while (in >> line.name >> line.ns)
        lines.push_back(line);
    return lines;
}

class Trace : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = test_fs::make_temp_dir();
        ASSERT_FALSE(dir.empty());
        path = dir + "trace.txt";
    }
    // Also runs when an assertion ended the test early with the trace still on. After a test that
    // stopped it already, this is a second stop in a row. The variable is removed so that it does
    // not reach the next test.
    void TearDown() override {
        trace_stop();
        unsetenv("TAVLON_TRACE");
        test_fs::remove_tree(dir);
    }
    std::string dir, path;
};

TEST_F(Trace, OffWithoutTheVariableOrWithItEmpty) {
    for (const char *value : {(const char *)nullptr, ""}) {
        if (value == nullptr)
            unsetenv("TAVLON_TRACE");
        else
            setenv("TAVLON_TRACE", value, 1);
        // Being switched off is no error: the start returns 0, unlike the -1 for a file that
        // cannot be made.
        EXPECT_EQ(trace_start(), 0);
        trace_mark(TRACE_OWNER_CHANGED);
        trace_stop();
        EXPECT_FALSE(test_fs::file_exists(path));
    }
}

TEST_F(Trace, EveryMarkInOrderWithItsNameAndTime) {
    setenv("TAVLON_TRACE", path.c_str(), 1);
    ASSERT_EQ(trace_start(), 0);
    const TracePoint points[] = {TRACE_OWNER_CHANGED, TRACE_TEXT_READ, TRACE_SENDING,
                                 TRACE_RECEIVED,      TRACE_OWNED,     TRACE_SERVED};
    uint64_t before = now_ns();
    for (TracePoint p : points)
        trace_mark(p);
    uint64_t after = now_ns();
    trace_stop();
    trace_mark(TRACE_SENDING); // after the stop: not written
    std::vector<Line> lines = read_lines(path);
    ASSERT_EQ(lines.size(), sizeof points / sizeof points[0]);
    const char *names[] = {"owner_changed", "text_read", "sending", "received", "owned", "served"};
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].name, names[i]);
        EXPECT_EQ(lines[i].name, trace_point_name(points[i]));
        // The times form a chain from before, through each mark, to after. Equal neighbours are
        // allowed, since two marks may read the same clock value.
        EXPECT_GE(lines[i].ns, i == 0 ? before : lines[i - 1].ns);
        EXPECT_LE(lines[i].ns, after);
    }
}

TEST_F(Trace, MarksBeyondWhatMemoryHoldsAreAllWritten) {
    setenv("TAVLON_TRACE", path.c_str(), 1);
    ASSERT_EQ(trace_start(), 0);
    const int count = 10000;
    // The names alternate, so a mark lost, doubled or swapped where the memory is written out
    // shows up at its index, and not only in the total.
    for (int i = 0; i < count; i++)
        trace_mark(i % 2 ? TRACE_SENDING : TRACE_RECEIVED);
    trace_stop();
    std::vector<Line> lines = read_lines(path);
    ASSERT_EQ(lines.size(), (size_t)count);
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(lines[i].name, i % 2 ? "sending" : "received") << i;
        if (i > 0) {
            ASSERT_GE(lines[i].ns, lines[i - 1].ns) << i;
        }
    }
}

TEST_F(Trace, AFileThatCannotBeMadeLeavesTheMarksOff) {
    // The directories in this path do not exist, so the file cannot be created.
    std::string missing = dir + "no/such/dir/trace.txt";
    setenv("TAVLON_TRACE", missing.c_str(), 1);
    EXPECT_EQ(trace_start(), -1);
    // Marking and stopping must be harmless after a failed start, and must leave nothing behind
    // that hinders the next one.
    trace_mark(TRACE_SENDING);
    trace_stop();
    EXPECT_FALSE(test_fs::file_exists(missing));
    // A later start with a good path works.
    setenv("TAVLON_TRACE", path.c_str(), 1);
    ASSERT_EQ(trace_start(), 0);
    trace_mark(TRACE_OWNED);
    trace_stop();
    ASSERT_EQ(read_lines(path).size(), 1u);
}

} // namespace
