// Reach: the targets a listing of interfaces gives, and which sources are
// the host's own as the listing changes.
#include "net/reach.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// "10.1.2.3" in network byte order, whatever this machine's order.
uint32_t ip(const char *dotted) {
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << dotted;
    unsigned char bytes[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c,
                              (unsigned char)d};
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

std::string dotted(uint32_t address) {
    const unsigned char *b = (const unsigned char *)&address;
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// The defaults describe an interface that is up and not loopback, so a case spells out these flags
// only where it departs from that.
ReachInterface entry(const char *name, const char *address, const char *mask, int up = 1,
                     int loopback = 0) {
    ReachInterface e;
    // Clears the fields not set below and the part of the name after its terminator, so entries
    // made from the same arguments do not differ by leftover stack bytes.
    memset(&e, 0, sizeof e);
    snprintf(e.name, sizeof e.name, "%s", name);
    e.address = ip(address);
    e.mask = ip(mask);
    e.up = up;
    e.loopback = loopback;
    return e;
}

// Keeps the index order, so comparing the result checks the order and the number of targets as
// well as the addresses.
std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (int i = 0; i < reach_target_count(); i++) {
        out.push_back(dotted(reach_target(i)));
    }
    return out;
}

// The listing and the start addresses are state that outlives a test, so they are reset on both
// sides of each one.
class Reach : public ::testing::Test {
  protected:
    void SetUp() override {
        reach_reset();
    }
    void TearDown() override {
        reach_reset();
    }
    // Drops the "changed" result of reach_set_interfaces; the test that needs it calls that
    // function directly.
    void list(const std::vector<ReachInterface> &interfaces,
              ReachSource source = REACH_ADAPTERS_INFO) {
        // For an empty vector data() may be null; the count of 0 goes with it.
        reach_set_interfaces(interfaces.data(), (int)interfaces.size(), source);
    }
};

TEST_F(Reach, BroadcastAddressOfEachKindOfInterface) {
    struct Case {
        ReachInterface interface;
        const char *broadcast; // "0.0.0.0": no target
    } cases[] = {
        {entry("ethernet /24", "192.168.1.7", "255.255.255.0"), "192.168.1.255"},
        {entry("ethernet /16", "172.16.5.9", "255.255.0.0"), "172.16.255.255"},
        {entry("odd /20", "10.9.37.4", "255.255.240.0"), "10.9.47.255"},
        {entry("/30 link", "10.0.0.5", "255.255.255.252"), "10.0.0.7"},
        {entry("/31 link", "10.0.0.4", "255.255.255.254"), "0.0.0.0"},
        {entry("/32 VPN", "10.8.0.6", "255.255.255.255"), "0.0.0.0"},
        {entry("down", "192.168.2.7", "255.255.255.0", 0), "0.0.0.0"},
        {entry("loopback flag", "10.3.3.3", "255.0.0.0", 1, 1), "0.0.0.0"},
        {entry("127 net", "127.0.0.1", "255.0.0.0"), "0.0.0.0"},
        {entry("no address", "0.0.0.0", "0.0.0.0"), "0.0.0.0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dotted(reach_broadcast_of(&c.interface)), c.broadcast) << c.interface.name;
    }
}

TEST_F(Reach, EverySegmentOnceInListingOrder) {
    list({entry("lo", "127.0.0.1", "255.0.0.0", 1, 1),
          entry("wifi", "192.168.1.7", "255.255.255.0"),
          entry("ethernet", "10.20.0.3", "255.255.0.0"),
          // A second address of the Wi-Fi subnet (a second adapter on that
          // segment): one datagram there, not two.
          entry("usb", "192.168.1.8", "255.255.255.0"), entry("vpn", "10.8.0.6", "255.255.255.255"),
          entry("vbox", "192.168.56.1", "255.255.255.0", 0)});
    EXPECT_EQ(targets(), (std::vector<std::string>{"192.168.1.255", "10.20.255.255"}));
    // Stops the test here on null, since the next lines read the name through the pointer.
    ASSERT_NE(reach_target_interface(0), nullptr);
    // A target belongs to the first interface that gave it, so the shared segment is reported as
    // wifi and not usb.
    EXPECT_STREQ(reach_target_interface(0)->name, "wifi");
    EXPECT_STREQ(reach_target_interface(1)->name, "ethernet");
}

TEST_F(Reach, LimitedBroadcastWhenNothingGivesATarget) {
    struct Case {
        const char *what;
        std::vector<ReachInterface> interfaces;
        ReachSource source;
    } cases[] = {
        {"nothing listed", {}, REACH_NOT_LISTED},
        {"listing empty", {}, REACH_ADAPTERS_INFO},
        {"only loopback and a VPN",
         {entry("lo", "127.0.0.1", "255.0.0.0", 1, 1), entry("vpn", "10.8.0.6", "255.255.255.255")},
         REACH_ADAPTERS_ADDRESSES},
    };
    for (const Case &c : cases) {
        // No reset between cases: each listing has to replace the one before in full.
        list(c.interfaces, c.source);
        EXPECT_EQ(targets(), (std::vector<std::string>{"255.255.255.255"})) << c.what;
        // The fallback address belongs to no interface, so callers must expect null even though
        // there is a target.
        EXPECT_EQ(reach_target_interface(0), nullptr) << c.what;
    }
    // Before any listing at all, too.
    reach_reset();
    EXPECT_EQ(targets(), (std::vector<std::string>{"255.255.255.255"}));
}

TEST_F(Reach, ChangedOnlyWhenTheListingDiffers) {
    std::vector<ReachInterface> one = {entry("eth0", "10.1.1.10", "255.255.255.0")};
    // One adapter with two addresses is listed as two entries of the same name.
    std::vector<ReachInterface> two = {entry("eth0", "10.1.1.10", "255.255.255.0"),
                                       entry("eth0", "10.2.2.10", "255.255.255.0")};
    // The first listing after a reset counts as a change; the identical one after it does not.
    EXPECT_EQ(reach_set_interfaces(one.data(), 1, REACH_ADAPTERS_INFO), 1);
    EXPECT_EQ(reach_set_interfaces(one.data(), 1, REACH_ADAPTERS_INFO), 0);
    EXPECT_EQ(reach_set_interfaces(two.data(), 2, REACH_ADAPTERS_INFO), 1);
    EXPECT_EQ(reach_set_interfaces(two.data(), 2, REACH_ADAPTERS_INFO), 0);
    // Same entries, but from the other source: that alone is a change.
    EXPECT_EQ(reach_set_interfaces(two.data(), 2, REACH_ADAPTERS_ADDRESSES), 1);
    two[1].up = 0;
    EXPECT_EQ(reach_set_interfaces(two.data(), 2, REACH_ADAPTERS_ADDRESSES), 1);
    EXPECT_EQ(targets(), (std::vector<std::string>{"10.1.1.255"}));
    EXPECT_EQ(reach_set_interfaces(nullptr, 0, REACH_NOT_LISTED), 1);
}

TEST_F(Reach, ALongListingKeepsItsFirstInterfaces) {
    std::vector<ReachInterface> many;
    for (int i = 0; i < REACH_MAX_INTERFACES + 5; i++) {
        char address[16];
        // A /24 of its own for each entry, so none is merged with another and only the bound can
        // shorten the list.
        snprintf(address, sizeof address, "10.%d.0.1", i + 1);
        many.push_back(entry("eth", address, "255.255.255.0"));
    }
    list(many);
    std::vector<std::string> got = targets();
    ASSERT_EQ(got.size(), (size_t)REACH_MAX_INTERFACES);
    EXPECT_EQ(got.front(), "10.1.0.255");
    EXPECT_EQ(got.back(), "10.32.0.255");
    // The last interface kept is the 32nd; the 33rd is left out of the own addresses as well as
    // the targets.
    EXPECT_TRUE(reach_is_own(ip("10.32.0.1")));
    EXPECT_FALSE(reach_is_own(ip("10.33.0.1")));
}

TEST_F(Reach, OwnAddressesFollowTheListing) {
    ASSERT_EQ(reach_add_start_address(ip("10.1.1.10")), 0);
    // Before anything is listed the start addresses are all we know.
    EXPECT_TRUE(reach_is_own(ip("10.1.1.10")));
    EXPECT_FALSE(reach_is_own(ip("10.1.1.11")));

    // An address that came later, on a second interface, and one that is
    // down: both this host's.
    list({entry("eth0", "10.1.1.10", "255.255.255.0"), entry("eth1", "10.2.2.10", "255.255.255.0"),
          entry("wifi", "10.3.3.10", "255.255.255.0", 0),
          entry("lo", "127.0.0.1", "255.0.0.0", 1, 1)});
    for (const char *own : {"10.1.1.10", "10.2.2.10", "10.3.3.10", "127.0.0.1"}) {
        EXPECT_TRUE(reach_is_own(ip(own))) << own;
    }
    // Sharing a subnet is not enough: a neighbour, the segment's own broadcast address and the
    // zero address are all foreign.
    for (const char *peer : {"10.1.1.11", "10.2.2.255", "0.0.0.0"}) {
        EXPECT_FALSE(reach_is_own(ip(peer))) << peer;
    }

    // The start address gone from the listing (the lease moved on): a host
    // that now holds it is a peer.
    list({entry("eth1", "10.2.2.10", "255.255.255.0")});
    EXPECT_FALSE(reach_is_own(ip("10.1.1.10")));
    EXPECT_TRUE(reach_is_own(ip("10.2.2.10")));

    // Nothing can be listed any more: back to the start addresses.
    list({}, REACH_NOT_LISTED);
    EXPECT_TRUE(reach_is_own(ip("10.1.1.10")));
    // The addresses of the last successful listing are dropped as well, not merged with the start
    // addresses.
    EXPECT_FALSE(reach_is_own(ip("10.2.2.10")));
}

TEST_F(Reach, StartAddressTableHasABound) {
    for (int i = 0; i < REACH_MAX_OWN; i++) {
        // Counting from 1 keeps the entries distinct and non-zero, so each one takes a place of
        // its own.
        ASSERT_EQ(reach_add_start_address((uint32_t)i + 1), 0);
    }
    // A full table refuses the address and stays as it was. With nothing listed, reach_is_own goes
    // by this table, so the refused address is not recognised.
    EXPECT_EQ(reach_add_start_address(ip("10.9.9.9")), -1);
    EXPECT_EQ(reach_start_address_count(), REACH_MAX_OWN);
    EXPECT_FALSE(reach_is_own(ip("10.9.9.9")));
}

TEST_F(Reach, TheSameCopyByASecondPathIsTakenOnce) {
    // Both arrays have the same size and the same first bytes up to and past the zeros, so a
    // comparison that stopped at a zero byte would take them for one datagram.
    const unsigned char a[] = "Tavlon\0\0 first text";
    const unsigned char b[] = "Tavlon\0\0 other text";
    struct Step {
        const char *what;
        const unsigned char *datagram;
        uint32_t size;
        uint32_t at_ms;
        int same;
    } steps[] = {
        {"first path", a, sizeof a, 0xFFFFFFF0u, 0},
        {"second path, across the tick's wrap", a, sizeof a, 0xFFFFFFF0u + 40, 1},
        {"a third path, just within the window", a, sizeof a, 0xFFFFFFF0u + REACH_SAME_COPY_MS - 1,
         1},
        {"one byte shorter", a, sizeof a - 1, 0xFFFFFFF0u + REACH_SAME_COPY_MS - 1, 0},
        {"another text", b, sizeof b, 1000, 0},
        {"the first text again, after another", a, sizeof a, 1010, 0},
        {"copied again after the window", a, sizeof a, 1010 + REACH_SAME_COPY_MS, 0},
    };
    // The steps share one remembered state and only make sense in this order. The second falls at
    // tick 24 after the wrap, yet unsigned subtraction still gives 40 ms. The window excludes its
    // end: REACH_SAME_COPY_MS - 1 after the first is a copy, exactly REACH_SAME_COPY_MS after is
    // new.
    for (const Step &step : steps) {
        EXPECT_EQ(reach_same_copy(step.datagram, step.size, step.at_ms), step.same) << step.what;
    }
}

} // namespace
