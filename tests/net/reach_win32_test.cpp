// The Windows listing of interfaces: the older call stands in when the newer
// one fails, and 255.255.255.255 when both do. Run under Wine on the test
// machine's own interfaces (listing opens no socket).
#include "net/reach.h"

#include <gtest/gtest.h>

#include "diag/fault.h"

namespace {

class ReachListing : public ::testing::Test {
  protected:
    void SetUp() override {
        fault_reset();
        reach_reset();
    }
    void TearDown() override {
        fault_reset();
        reach_reset();
    }
};

TEST_F(ReachListing, EachCallFailingFallsBackToTheNext) {
    struct Case {
        const char *what;
        int addresses_fails, info_fails;
        ReachSource source;
    } cases[] = {
        {"both calls fail", 1, 1, REACH_NOT_LISTED},
        {"the newer call fails (13, as Wine's without a gateway)", 1, 0, REACH_ADAPTERS_INFO},
    };
    for (const Case &c : cases) {
        fault_reset();
        if (c.addresses_fails) {
            ASSERT_EQ(0, fault_arm("GetAdaptersAddresses", 1, 13, -1));
        }
        if (c.info_fails) {
            ASSERT_EQ(0, fault_arm("GetAdaptersInfo", 1, 232, -1));
        }
        reach_refresh();
        EXPECT_EQ(reach_source(), c.source) << c.what;
        if (c.source == REACH_NOT_LISTED) {
            ASSERT_EQ(reach_target_count(), 1) << c.what;
            EXPECT_EQ(reach_target(0), REACH_BROADCAST) << c.what;
            EXPECT_EQ(reach_target_interface(0), nullptr) << c.what;
        }
    }
}

// Nothing watches until asked: each send and receive lists first.
TEST_F(ReachListing, WithoutAWatchEveryUseLists) {
    ASSERT_EQ(0, fault_arm("GetAdaptersInfo", 1, 0, 0)); // counts the calls only
    ASSERT_EQ(0, fault_arm("GetAdaptersAddresses", 1, 13, -1));
    EXPECT_FALSE(reach_watching());
    reach_follow();
    reach_follow();
    EXPECT_EQ(fault_calls("GetAdaptersInfo"), 2);
}

} // namespace
