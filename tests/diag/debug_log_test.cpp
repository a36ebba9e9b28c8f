// Debug log: the time-stamp prefix, the switch, the reset at start-up and
// the file kept open across switching. Each case runs in a temporary
// current directory, where "log.txt" is written.
#include "diag/debug_log.h"
#include "diag/debug_log_seam.h"

#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Milliseconds handed to the log as its clock. SetUp puts it back to 0, so a test that never sets
// it expects the prefix "   0:00:00.000 ".
uint32_t fake_tick = 0;

uint32_t fake_tick_source() {
    return fake_tick;
}

const std::string EOL = test_fs::TEXT_EOL;

// Gives each test a directory of its own and a restarted log on the fake clock. The order matters:
// the directory changes before the log restarts, because "log.txt" is a relative name, and
// TearDown returns home before it removes the directory, since Windows refuses to remove a current
// directory.
class DebugLog : public ::testing::Test {
  protected:
    void SetUp() override {
        home = test_fs::current_dir();
        dir = test_fs::make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(test_fs::change_dir(dir));
        debug_log_test_restart();
        debug_log_set_tick_source(fake_tick_source);
        fake_tick = 0;
    }

    void TearDown() override {
        debug_log_test_restart();
        debug_log_set_tick_source(nullptr);
        test_fs::change_dir(home);
        test_fs::remove_tree(dir);
    }

    // The log is still open while this reads it: every line must be flushed.
    std::string log_contents() {
        std::string bytes;
        EXPECT_TRUE(test_fs::read_file("log.txt", &bytes));
        return bytes;
    }

    std::string home;
    std::string dir;
};

struct PrefixCase {
    uint32_t tick;
    // The hours are padded with spaces to four places, so the prefix keeps its width up to the
    // largest tick, and one space parts it from the text.
    const char *prefix;
};

TEST_F(DebugLog, EachLineStartsWithTheTickCountAsHoursMinutesSecondsMilliseconds) {
    // The largest tick worked through: 4294967295 ms is 1193 h (4294800000) with 167295 left,
    // which is 2 min (120000), 47 s (47000) and 295 ms.
    const PrefixCase cases[] = {
        {0, "   0:00:00.000 "},           {3723456, "   1:02:03.456 "}, // 1 h 2 min 3 s 456 ms
        {3599999, "   0:59:59.999 "},                                   // not rounded up
        {90000000, "  25:00:00.000 "},    // hours are not taken modulo 24
        {0xFFFFFFFFu, "1193:02:47.295 "}, // the last tick before the wrap
    };
    for (const PrefixCase &c : cases) {
        SCOPED_TRACE(c.prefix);
        // After a restart the next line empties the file again. Without it the lines of earlier
        // cases would still be there and the comparison of the whole file would fail from the
        // second case on.
        debug_log_test_restart();
        fake_tick = c.tick;
        debug_log("line %d\n", 1);
        EXPECT_EQ(log_contents(), std::string(c.prefix) + "line 1" + EOL);
    }
}

TEST_F(DebugLog, TheTickCountWrapsBackToZeroHours) {
    fake_tick = 0xFFFFFFFFu;
    debug_log("before\n");
    // Unsigned arithmetic wraps 0xFFFFFFFF + 1 to 0. The second line then carries an earlier time
    // than the first, and both must still be written.
    fake_tick += 1;
    debug_log("after\n");
    EXPECT_EQ(log_contents(), "1193:02:47.295 before" + EOL + "   0:00:00.000 after" + EOL);
}

TEST_F(DebugLog, SwitchedOffFromTheStartNoFileIsCreated) {
    debug_log_enable(0);
    // The reset has to respect the switch: called while the log is off, it may neither create nor
    // empty a file.
    debug_log_reset();
    debug_log("nothing %u\n", 1u);
    EXPECT_FALSE(test_fs::file_exists("log.txt"));
}

TEST_F(DebugLog, SwitchedOffFromTheStartAnOldFileIsNotTouched) {
    ASSERT_TRUE(test_fs::write_file("log.txt", "from an earlier run\n"));
    debug_log_enable(0);
    debug_log_reset();
    debug_log("nothing\n");
    EXPECT_EQ(log_contents(), "from an earlier run\n");
}

TEST_F(DebugLog, ResetAtStartUpEmptiesTheFileEvenWithoutALine) {
    ASSERT_TRUE(test_fs::write_file("log.txt", "from an earlier run\n"));
    debug_log_enable(1);
    debug_log_reset();
    EXPECT_EQ(log_contents(), "");
    debug_log("first\n");
    EXPECT_EQ(log_contents(), "   0:00:00.000 first" + EOL);
}

TEST_F(DebugLog, TheFirstLineEmptiesAnOldFile) {
    // The log switched on later (from the settings dialog), with no reset.
    ASSERT_TRUE(test_fs::write_file("log.txt", "from an earlier run\n"));
    // A line dropped while the log is off does not count as the first one. The old file is emptied
    // by the first line really written, here at 1000 ms, or 0:00:01.000.
    debug_log_enable(0);
    debug_log("nothing\n");
    debug_log_enable(1);
    fake_tick = 1000;
    debug_log("first\n");
    EXPECT_EQ(log_contents(), "   0:00:01.000 first" + EOL);
}

TEST_F(DebugLog, OffAndOnAgainContinuesTheSameFile) {
    debug_log("one\n");
    // Emptying happens once after a restart, not at each switching on, so "one" must survive and
    // only "hidden" is missing.
    debug_log_enable(0);
    debug_log("hidden\n");
    debug_log_enable(1);
    debug_log("two\n");
    EXPECT_EQ(log_contents(), "   0:00:00.000 one" + EOL + "   0:00:00.000 two" + EOL);
}

TEST_F(DebugLog, AnArgumentWithLineBreaksSpreadsOverLinesWithOneTimeStamp) {
    // The stamp belongs to the call, not to the line: three lines come out, and the second and
    // third start without a prefix.
    debug_log("text=%s\n", "first\nsecond\nthird");
    EXPECT_EQ(log_contents(), "   0:00:00.000 text=first" + EOL + "second" + EOL + "third" + EOL);
}

TEST_F(DebugLog, AnArgumentIsWrittenAsItIsNeverAsAFormat) {
    // The argument holds conversions of its own. Passed through formatting a second time, %s and
    // %n would reach for arguments that were never given.
    debug_log("%s\n", "100% %s %n %d");
    EXPECT_EQ(log_contents(), "   0:00:00.000 100% %s %n %d" + EOL);
}

TEST_F(DebugLog, TheSystemsMessageFormsAreExpanded) {
    debug_log("remaining=%u sent=%d %s\n", 4294967295u, -1, "x");
    EXPECT_EQ(log_contents(), "   0:00:00.000 remaining=4294967295 sent=-1 x" + EOL);
}

TEST_F(DebugLog, AFailedOpenWritesNothingAndTheNextLineTriesAgain) {
    // A directory of that name makes the open fail.
    ASSERT_TRUE(test_fs::make_dir("log.txt"));
    // A failed open must not be remembered as a file already opened, and the lost line is not kept
    // for later: only "kept" appears once the name is free.
    debug_log("lost\n");
    ASSERT_TRUE(test_fs::remove_dir("log.txt"));
    debug_log("kept\n");
    EXPECT_EQ(log_contents(), "   0:00:00.000 kept" + EOL);
}

TEST_F(DebugLog, TheSystemTickIsUsedWhenNoSourceIsSet) {
    debug_log_set_tick_source(nullptr);
    debug_log("real\n");
    std::string line = log_contents();
    // The real tick is unknown, so only the shape is checked: hours in four places, minutes and
    // seconds from 00 to 59, three digits of milliseconds.
    EXPECT_TRUE(std::regex_match(line, std::regex("[ 0-9]{3}[0-9]:[0-5][0-9]:[0-5][0-9]\\."
                                                  "[0-9]{3} real\r?\n")))
        << line;
}

// The Linux program keeps its log in its state directory.
TEST_F(DebugLog, ANamedFileTakesTheLinesAndTheResetInsteadOfLogTxt) {
    std::string named = dir + "state-log.txt";
    ASSERT_TRUE(test_fs::write_file(named, "old run\n"));
    ASSERT_EQ(debug_log_set_file(named.c_str()), 0);
    debug_log_reset();
    std::string bytes;
    ASSERT_TRUE(test_fs::read_file(named, &bytes));
    EXPECT_EQ(bytes, "");
    debug_log("named %s\n", "line");
    ASSERT_TRUE(test_fs::read_file(named, &bytes));
    EXPECT_EQ(bytes, "   0:00:00.000 named line" + EOL);
    EXPECT_FALSE(test_fs::read_file("log.txt", &bytes)) << "log.txt was written too";

    // A name of LOG_PATH_SIZE characters, the terminator not counted, is refused with -1. The
    // earlier name stays in force, even through the restart that follows.
    std::string too_long(LOG_PATH_SIZE, 'x');
    EXPECT_EQ(debug_log_set_file(too_long.c_str()), -1);
    debug_log_test_restart();
    debug_log("still %s\n", "named");
    ASSERT_TRUE(test_fs::read_file(named, &bytes));
    EXPECT_EQ(bytes, "   0:00:00.000 still named" + EOL);
    // The chosen name outlives a restart, so it is put back here; otherwise the following tests
    // would look for "log.txt" while the log wrote elsewhere.
    EXPECT_EQ(debug_log_set_file("log.txt"), 0);
}

} // namespace
