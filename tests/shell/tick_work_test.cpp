// The rule that lets the tick timer pause: only when every module says a
// coming tick has nothing for it.
#include "shell/tick_work.h"

#include <gtest/gtest.h>

namespace {

int asked;

int no() {
    asked++;
    return 0;
}
int yes() {
    asked++;
    return 1;
}
int other_yes() {
    asked++;
    return 7;
}

TEST(TickWork, TheTimerMayPauseOnlyWhenNoModuleHasWork) {
    const struct {
        const char *what;
        TickPendingQuery queries[3];
        int count;
        int left;
        int asked;
    } cases[] = {
        {"no module at all", {no, no, no}, 0, 0, 0},
        {"every module idle", {no, no, no}, 3, 0, 3},
        {"the first has work: the rest are not asked", {yes, no, no}, 3, 1, 1},
        {"only the last has work", {no, no, yes}, 3, 1, 3},
        {"any non-zero answer counts", {no, other_yes, no}, 3, 1, 2},
        {"a query past the count is not asked", {no, yes, yes}, 1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        asked = 0;
        EXPECT_EQ(c.left, tick_work_left(c.queries, c.count));
        EXPECT_EQ(c.asked, asked);
    }
}

} // namespace
