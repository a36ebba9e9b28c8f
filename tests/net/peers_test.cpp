// Peers: the list as written (what is kept, what is dropped and why), the
// dialog's refusals, names resolved on the resolver's thread (with a lookup
// of the test's own, so no name ever leaves this machine), the skips, the
// learned peers with their life and cap, and the status text.
#include "net/peers.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "net/reach.h"
#include "net/status.h"

namespace {

// The octets are copied in the order written, so the value is in network order whatever the byte
// order of the machine. Callers pass octets from 0 to 255.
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

// The equality lets a whole vector of drops be compared at once, so the order of the reports is
// checked along with entry and reason.
struct Drop {
    std::string entry;
    PeerProblem problem;
    bool operator==(const Drop &o) const {
        return entry == o.entry && problem == o.problem;
    }
};

// Matches the callback peers_parse expects. The entry comes with a length, so the string is built
// from that and not from a terminator; `context` must point to a vector of Drop.
void record_drop(const char *entry, size_t length, PeerProblem problem, void *context) {
    ((std::vector<Drop> *)context)->push_back({std::string(entry, length), problem});
}

// Lets a failed comparison print the entry and the number of its problem instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Drop &d) {
    return os << d.entry << ":" << (int)d.problem;
}

// ---- the list -----------------------------------------------------------

TEST(PeersParse, KeepsTheValidEntriesAndNamesEachDroppedOne) {
    // One letter more than the 63 that DNS allows in a label.
    std::string label64(64, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 62 = 254 characters. No label is over 63, so only the length of
    // the whole name can get it dropped.
    std::string name254 = std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(63, 'd') + "." + std::string(62, 'e');
    ASSERT_EQ(name254.size(), 254u);
    std::string seventeen;
    for (int i = 1; i <= 17; i++)
        seventeen += "10.0.0." + std::to_string(i) + " ";
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> kept;
        std::vector<Drop> dropped;
    };
    // Rows at the limits: 240 + 1 + 16 = 257 bytes, so the last entry crosses byte 255 and is
    // dropped, while 200 + 1 + 54 = 255 ends just there and is kept. In the row of repeats, names
    // compare without regard to case, the first spelling stays, and a repeat is not reported as
    // dropped.
    const Case cases[] = {
        {"empty", "", {}, {}},
        {"blanks and commas separate",
         " office.example,10.8.0.2\thome-pc ,, vpn_box ",
         {"office.example", "10.8.0.2", "home-pc", "vpn_box"},
         {}},
        {"a name closed by a dot", "pc.example.", {"pc.example."}, {}},
        {"given twice, kept once", "Office office 10.0.0.1 10.0.0.1", {"Office", "10.0.0.1"}, {}},
        {"digits and dots that are no address",
         "10.1 10.0.0.300 1.2.3.4.5 0.0.0.0 10..0.1",
         {},
         {{"10.1", PEER_BAD_ADDRESS},
          {"10.0.0.300", PEER_BAD_ADDRESS},
          {"1.2.3.4.5", PEER_BAD_ADDRESS},
          {"0.0.0.0", PEER_BAD_ADDRESS},
          {"10..0.1", PEER_BAD_ADDRESS}}},
        {"badly formed names",
         "-pc pc- a..b .pc pc-.example ok",
         {"ok"},
         {{"-pc", PEER_BAD_NAME},
          {"pc-", PEER_BAD_NAME},
          {"a..b", PEER_BAD_NAME},
          {".pc", PEER_BAD_NAME},
          {"pc-.example", PEER_BAD_NAME}}},
        {"bytes no name has",
         "pc;rm pc/1 [::1] good",
         {"good"},
         {{"pc;rm", PEER_BAD_CHARACTER},
          {"pc/1", PEER_BAD_CHARACTER},
          {"[::1]", PEER_BAD_CHARACTER}}},
        // The full-width space, as code page 932 and UTF-8 write it.
        {"a name with a full-width space",
         "my\x81\x40pc your\xE3\x80\x80pc b",
         {"b"},
         {{"my\x81\x40pc", PEER_HAS_SPACE}, {"your\xE3\x80\x80pc", PEER_HAS_SPACE}}},
        {"a part too long",
         label64 + ".example fine",
         {"fine"},
         {{label64 + ".example", PEER_TOO_LONG}}},
        {"a name too long", name254, {}, {{name254, PEER_TOO_LONG}}},
        {"the 17th entry on",
         seventeen + "late.example",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
          "10.0.0.8", "10.0.0.9", "10.0.0.10", "10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14",
          "10.0.0.15", "10.0.0.16"},
         {{"10.0.0.17", PEER_PAST_COUNT}, {"late.example", PEER_PAST_COUNT}}},
        // Cut at 255 bytes it would be another name: dropped whole.
        {"an entry reaching past 255 bytes",
         std::string(240, 'x') + " longname.example",
         {},
         {{std::string(240, 'x'), PEER_TOO_LONG}, {"longname.example", PEER_PAST_LENGTH}}},
        {"an entry ending at byte 255",
         std::string(200, 'y') + " " + std::string(54, 'z'),
         {std::string(54, 'z')},
         {{std::string(200, 'y'), PEER_TOO_LONG}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer out[PEERS_MAX];
        std::vector<Drop> dropped;
        // Returns how many entries were kept, and only that many elements of `out` are read.
        int n = peers_parse(c.text.c_str(), out, record_drop, &dropped);
        std::vector<std::string> kept;
        for (int i = 0; i < n; i++)
            kept.push_back(out[i].name);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(dropped, c.dropped);
    }
}

// An address needs no lookup and is resolved as soon as it is parsed, while a name stays
// unresolved until an answer arrives. The drop callback may be null when the caller does not want
// the reasons.
TEST(PeersParse, AnAddressIsReadyAndANameWaitsForItsAnswer) {
    Peer out[PEERS_MAX];
    ASSERT_EQ(peers_parse("192.168.7.20 office", out, nullptr, nullptr), 2);
    EXPECT_FALSE(out[0].is_name);
    EXPECT_TRUE(out[0].resolved);
    EXPECT_EQ(dotted(out[0].address), "192.168.7.20");
    EXPECT_TRUE(out[1].is_name);
    EXPECT_FALSE(out[1].resolved);
}

TEST(PeersCheck, TheDialogRefusesWhatTheListCannotHoldAndSaysWhy) {
    std::string seventeen;
    for (int i = 1; i <= 17; i++)
        seventeen += "pc" + std::to_string(i) + ",";
    struct Case {
        const char *name;
        std::string text;
        int result;
        std::string in_message;
    };
    // The sixteen names are the seventeen cut before "pc17", so a trailing comma is accepted too.
    // The 256 bytes are 120 + 1 + 135; both entries are also too long as labels, yet the message
    // names the total. The 254 letters fit the total, so there the entry is blamed.
    const Case cases[] = {
        {"empty", "", 0, ""},
        {"sixteen names within 255 bytes", seventeen.substr(0, seventeen.rfind("pc17")), 0, ""},
        {"seventeen entries", seventeen, -1, "16個まで"},
        {"256 bytes", std::string(120, 'a') + " " + std::string(135, 'b'), -1, "255バイト"},
        {"an entry too long", std::string(254, 'c'), -1, "長すぎます"},
        {"a name with a full-width space", "office my\x81\x40pc", -1, "「my\x81\x40pc」"},
        {"no address", "10.0.0.256", -1, "「10.0.0.256」"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char message[PEERS_MESSAGE_SIZE];
        // Filled with 'x' so that the empty message expected on success has to be written by
        // peers_check and cannot be left over from the start.
        memset(message, 'x', sizeof message);
        EXPECT_EQ(peers_check(c.text.c_str(), message, sizeof message), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(message, "");
        } else {
            EXPECT_NE(std::string(message).find(c.in_message), std::string::npos) << message;
        }
    }
}

// With no names, or with every answer good, the wait is 300000 ms. A single failure among the two
// shortens it to 30000 ms for the whole round.
TEST(PeersSchedule, NamesAreResolvedEveryFiveMinutesAndAFailureSoonerAgain) {
    PeerResolution answers[2];
    memset(answers, 0, sizeof answers);
    EXPECT_EQ(peers_resolve_wait_ms(answers, 0), (uint32_t)PEERS_RESOLVE_MS);
    EXPECT_EQ(peers_resolve_wait_ms(answers, 2), 5u * 60 * 1000);
    answers[1].error = 11001;
    EXPECT_EQ(peers_resolve_wait_ms(answers, 2), 30u * 1000);
}

// ---- state, with the resolver's thread and a lookup of our own ----------

std::atomic<int> lookups;
// The address fake_lookup gives for b.lab, in network order. It is atomic because a test changes
// it while the resolver's thread may be reading it.
std::atomic<uint32_t> answer_for_b;

// Runs on the resolver's thread, and so counts its calls in an atomic. A return of 0 means
// `address` is filled in; any other value is the error code, with its text in `error_text`.
// self.lab answers with the address the fixture gives this PC.
int fake_lookup(const char *name, uint32_t *address, char *error_text, size_t size) {
    lookups++;
    if (strcmp(name, "b.lab") == 0) {
        *address = answer_for_b.load();
        return 0;
    }
    if (strcmp(name, "self.lab") == 0) {
        *address = ip("10.1.1.11");
        return 0;
    }
    snprintf(error_text, size, "not known here");
    return 11001;
}

// Noon as seconds since midnight. The tests pass it beside the millisecond count, which is kept
// separately.
const uint32_t H12_00_00 = 12 * 3600;

class Peers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before anything is followed, so that names stored by a test go to the fake lookup.
        peers_resolver_set_lookup(fake_lookup);
        answer_for_b = ip("10.2.2.12");
        peers_reset();
        reach_reset();
        status_reset();
        ReachInterface eth0;
        memset(&eth0, 0, sizeof eth0);
        snprintf(eth0.name, sizeof eth0.name, "eth0");
        eth0.address = ip("10.1.1.11");
        eth0.mask = ip("255.255.255.0");
        eth0.up = 1;
        reach_set_interfaces(&eth0, 1, REACH_GETIFADDRS);
    }
    // The list is emptied and followed once while the fake lookup is still in place, so that no
    // test name is left in it when the lookup is taken away.
    void TearDown() override {
        peers_setting_store("");
        peers_follow(now, H12_00_00);
        peers_resolver_set_lookup(nullptr);
        peers_reset();
        reach_reset();
    }

    // Follows until `done` holds or 5 s have passed (the answers come from
    // the resolver's thread).
    template <typename Done> bool follow_until(Done done) {
        // 500 rounds of 10 ms make up the 5 s. `now` does not advance in them, so the five-minute
        // schedule does not come due while waiting. Each round follows before it asks `done`, so a
        // condition may index the list just stored.
        for (int i = 0; i < 500; i++) {
            peers_follow(now, H12_00_00);
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Callers wrap this in ASSERT_TRUE, so a test stops here instead of reading answers that
        // never came.
        return false;
    }

    // Turned into dotted text so that expected lists read plainly and a failure prints the
    // addresses.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (int i = 0; i < peers_target_count(); i++)
            out.push_back(dotted(peers_target(i)));
        return out;
    }

    std::string status() {
        // The clock is 5 s past noon while the milliseconds stay at `now`, so an age counted in
        // milliseconds still shows as 0 s.
        StatusTime at = {now, H12_00_00 + 5};
        char text[8192];
        status_format(text, sizeof text, &at, "\n");
        return text;
    }

    uint32_t now = 1000000;
};

TEST_F(Peers, NamesResolveOffTheThreadAndEachPeerShowsWhatBecameOfIt) {
    peers_setting_store("b.lab, 10.3.3.3 nosuch.lab");
    // Waits for both names, as their answers may arrive in different rounds. Entry 1 is an address
    // and needs no waiting.
    ASSERT_TRUE(follow_until([] { return peers_listed(0)->resolved && peers_listed(2)->error; }));
    EXPECT_EQ(dotted(peers_listed(0)->address), "10.2.2.12");
    EXPECT_EQ(peers_listed(2)->error, 11001);
    // The unresolved name has no address, so it stays in the list but adds no target.
    EXPECT_EQ(targets(), (std::vector<std::string>{"10.2.2.12", "10.3.3.3"}));
    // The clock passed here is 12:00:05, the time the status line for b.lab must show.
    peers_heard(ip("10.2.2.12"), 1, now + 5000, H12_00_00 + 5);
    std::string text = status();
    EXPECT_NE(text.find("    b.lab  → 10.2.2.12  最終 12:00:05\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    10.3.3.3  まだ何も届いていません\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    nosuch.lab  名前を解決できません (11001 not known here)\n"),
              std::string::npos)
        << text;
    // The listed peer was heard, not learned.
    EXPECT_EQ(peers_learned_count(), 0);
}

TEST_F(Peers, AChangedAddressOfThePcResolvesTheNamesAgain) {
    peers_setting_store("b.lab");
    ASSERT_TRUE(follow_until([] { return peers_listed(0)->resolved; }));
    // Taken once the first answer is in, so a higher count later means a further lookup. The clock
    // stands still, so the changed interfaces are what prompts it.
    int before = lookups.load();
    answer_for_b = ip("10.2.2.99");
    ReachInterface two[2];
    memset(two, 0, sizeof two);
    two[0].address = ip("10.1.1.11");
    two[0].mask = two[1].mask = ip("255.255.255.0");
    two[1].address = ip("10.5.5.11");
    two[0].up = two[1].up = 1;
    reach_set_interfaces(two, 2, REACH_GETIFADDRS);
    ASSERT_TRUE(follow_until([] { return dotted(peers_listed(0)->address) == "10.2.2.99"; }));
    EXPECT_GT(lookups.load(), before);
    EXPECT_EQ(targets(), (std::vector<std::string>{"10.2.2.99"}));
}

TEST_F(Peers, ANameThatStopsResolvingKeepsItsLastAddress) {
    PeerResolution answer;
    memset(&answer, 0, sizeof answer);
    peers_setting_store("b.lab");
    ASSERT_TRUE(follow_until([] { return peers_listed(0)->resolved; }));
    // The answer is handed in directly, without the resolver's thread, and finds its entry by
    // name. Its address is zero and its text empty: the old address must survive, and the status
    // shows the code alone.
    snprintf(answer.name, sizeof answer.name, "b.lab");
    answer.error = 11002;
    peers_resolved(&answer, 1);
    EXPECT_EQ(peers_listed(0)->error, 11002);
    EXPECT_EQ(targets(), (std::vector<std::string>{"10.2.2.12"}));
    EXPECT_NE(status().find("名前を解決できません (11002) 前回のアドレスに送ります"),
              std::string::npos);
}

TEST_F(Peers, OwnBroadcastAndMulticastAddressesAreSkipped) {
    peers_setting_store("10.1.1.11 self.lab 127.0.0.1 10.1.1.255 255.255.255.255 239.1.2.3 "
                        "10.4.4.4");
    // self.lab can be recognised as this PC only after it has an address, so the skips are read
    // once entry 1 is resolved.
    ASSERT_TRUE(follow_until([] { return peers_listed(1)->resolved; }));
    // In the order of the list: own address, a name leading to it, loopback, the segment's
    // broadcast, the general broadcast, multicast, and one peer that is used. Skipped entries stay
    // listed with their reason.
    PeerSkip expected[] = {
        PEER_SKIP_OWN,       PEER_SKIP_OWN,       PEER_SKIP_OWN, PEER_SKIP_BROADCAST,
        PEER_SKIP_BROADCAST, PEER_SKIP_MULTICAST, PEER_USED};
    ASSERT_EQ(peers_listed_count(), 7);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(peers_listed(i)->skip, expected[i]) << peers_listed(i)->name;
    EXPECT_EQ(targets(), (std::vector<std::string>{"10.4.4.4"}));
    EXPECT_NE(status().find("    self.lab  → 10.1.1.11  使いません: このPCのアドレスです"),
              std::string::npos);
}

// A source is learned only if its datagram was taken and it lies outside the local segment and is
// not multicast. Each of the other rows breaks one of these conditions.
TEST_F(Peers, OneSideIsEnoughADatagramTakenFromBeyondTheSegmentsIsAnswered) {
    struct Case {
        const char *name;
        const char *source;
        int taken;
        bool learned;
    };
    const Case cases[] = {
        {"taken from another subnet", "10.2.2.12", 1, true},
        {"from another subnet, wrong passphrase", "10.2.2.13", 0, false},
        {"taken from this segment (it hears our broadcasts)", "10.1.1.40", 1, false},
        {"taken from a multicast source", "224.0.0.9", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the learned peers, so the count after each row is due to that row alone.
        peers_reset();
        peers_follow(now, H12_00_00);
        peers_heard(ip(c.source), c.taken, now, H12_00_00);
        EXPECT_EQ(peers_learned_count(), c.learned ? 1 : 0);
        EXPECT_EQ(targets(),
                  c.learned ? std::vector<std::string>{c.source} : std::vector<std::string>{});
        if (c.learned) {
            std::string text = status();
            EXPECT_NE(text.find(std::string("  覚えた接続先 (受け取ってから10分間送ります)\n"
                                            "    ") +
                                c.source + "  覚えた時刻 12:00:00  最終 0秒前\n"),
                      std::string::npos)
                << text;
        }
    }
}

TEST_F(Peers, ALearnedPeerIsAnsweredForTenMinutesAfterItsLastDatagram) {
    peers_follow(now, H12_00_00);
    peers_heard(ip("10.2.2.12"), 1, now, H12_00_00);
    // Heard again five minutes on: ten minutes from then.
    peers_heard(ip("10.2.2.12"), 1, now + 5 * 60 * 1000, H12_00_00);
    // Nine minutes after the second datagram the peer is still a target, and `learned_ms` keeps
    // the time of the first. At 15 minutes exactly ten have passed and it is gone, so the limit
    // itself is already too late.
    peers_follow(now + 14 * 60 * 1000, H12_00_00);
    EXPECT_EQ(targets(), (std::vector<std::string>{"10.2.2.12"}));
    EXPECT_EQ(peers_learned(0)->learned_ms, now);
    peers_follow(now + 15 * 60 * 1000, H12_00_00);
    EXPECT_EQ(peers_learned_count(), 0);
    EXPECT_EQ(targets(), std::vector<std::string>{});
}

TEST_F(Peers, AtMostSixtyFourAreLearnedTheLeastRecentGivingWay) {
    peers_follow(now, H12_00_00);
    char source[16];
    for (int i = 0; i < 70; i++) {
        snprintf(source, sizeof source, "10.9.%d.%d", i / 200, 1 + i % 200);
        // The first one is heard again each time: it stays.
        peers_heard(ip("10.9.0.1"), 1, now + (uint32_t)i * 10, H12_00_00);
        // One millisecond after the refresh of the first peer, so no two peers share a last time
        // and the order of giving way is definite.
        peers_heard(ip(source), 1, now + (uint32_t)i * 10 + 1, H12_00_00);
    }
    EXPECT_EQ(peers_learned_count(), PEERS_LEARNED_MAX);
    std::vector<std::string> t = targets();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_NE(std::find(t.begin(), t.end(), "10.9.0.1"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "10.9.0.70"), t.end());
    EXPECT_EQ(std::find(t.begin(), t.end(), "10.9.0.2"), t.end());
}

TEST_F(Peers, ALearnedPeerThatIsAlsoListedGoesOnce) {
    peers_follow(now, H12_00_00);
    // Heard before it is listed, since a peer already in the list is not learned. Only this order
    // puts the address in both places, and it must still be a target once.
    peers_heard(ip("10.3.3.3"), 1, now, H12_00_00);
    peers_setting_store("10.3.3.3");
    peers_follow(now, H12_00_00);
    EXPECT_EQ(targets(), (std::vector<std::string>{"10.3.3.3"}));
}

} // namespace
