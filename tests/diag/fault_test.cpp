/*
 * Checks the plans that make a named call fail on demand: a test arms a name with a first call, an
 * error code and a count, and each hit then reports whether that call fails. The plans outlast a
 * single test, so every test resets them before and after.
 */
#include "diag/fault.h"

#include <gtest/gtest.h>

namespace {

struct FaultCase {
    const char *what;
    int nth, count;
    const char *expected; // one char per call: 'F' fails, '.' passes
};

// With nth 2 and count 2, calls 2 and 3 fail and call 4 passes again; a count of -1 has no end.
const FaultCase fault_cases[] = {
    {"only the first call fails", 1, 1, "F...."},
    {"the third call fails", 3, 1, "..F.."},
    {"calls two and three fail", 2, 2, ".FF.."},
    {"every call from the fourth fails", 4, -1, "...FF"},
    {"a zero count fails nothing", 1, 0, "....."},
};

TEST(Fault, PlansFailTheChosenCalls) {
    for (const FaultCase &c : fault_cases) {
        fault_reset();
        ASSERT_EQ(0, fault_arm("socket", c.nth, 10055, c.count));
        std::string seen;
        for (int i = 0; i < 5; i++) {
            int err = 0;
            int hit = fault_hit("socket", &err);
            seen += hit ? 'F' : '.';
            if (hit) {
                EXPECT_EQ(10055, err) << c.what;
            }
        }
        EXPECT_EQ(c.expected, seen) << c.what;
        // Passing calls are counted as well as failing ones.
        EXPECT_EQ(5, fault_calls("socket")) << c.what;
    }
    fault_reset();
}

TEST(Fault, UnarmedNamesNeverFailAndArePerName) {
    fault_reset();
    ASSERT_EQ(0, fault_arm("bind", 1, 10048, -1));
    int err = 0;
    EXPECT_EQ(0, fault_hit("socket", &err));
    EXPECT_EQ(1, fault_hit("bind", &err));
    EXPECT_EQ(10048, err);
    fault_reset();
    EXPECT_EQ(0, fault_hit("bind", &err));
}

TEST(Fault, TableFullIsRefused) {
    fault_reset();
    char name[8];
    int armed = 0;
    // Forty different names each need a place of their own; 16 fit and the other 24 are refused.
    for (int i = 0; i < 40; i++) {
        snprintf(name, sizeof name, "f%d", i);
        if (fault_arm(name, 1, 1, 1) == 0) {
            armed++;
        }
    }
    EXPECT_EQ(16, armed);
    fault_reset();
}

} // namespace
