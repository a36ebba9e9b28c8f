// The status records: what became of each host's datagrams, which hosts
// count as recent, the status text and the tooltip.
#include "net/status.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "net/frame.h"
#include "net/reach.h"
#include "net/seal_key.h"
#include "net/senders.h"

namespace {

uint32_t ip(const char *dotted) {
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << dotted;
    unsigned char bytes[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c,
                              (unsigned char)d};
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

// The two clocks are set apart on purpose: `ms` is the tick from which ages are taken,
// `day_seconds` the time of day that gets printed. A test may move one and leave the other at 0.
StatusTime at(uint32_t ms, uint32_t day_seconds) {
    StatusTime t;
    t.ms = ms;
    t.day_seconds = day_seconds;
    return t;
}

// 43,200 + 240 + 10 = 43,450 seconds after midnight, printed as 12:04:10.
const uint32_t H12_04_10 = 12 * 3600 + 4 * 60 + 10;

// Formats with plain "\n" line ends and checks at each use that the returned count is the length
// of the terminated text, without the terminator.
std::string text(const StatusTime &now, size_t size = 8192) {
    std::vector<char> out(size);
    size_t n = status_format(out.data(), out.size(), &now, "\n");
    EXPECT_EQ(n, strlen(out.data()));
    return out.data();
}

// The status text's line that names `address`, or "".
std::string host_line(const std::string &status, const char *address) {
    std::string needle = std::string("  ") + address + "  ";
    size_t at = status.find(needle);
    if (at == std::string::npos) {
        return "";
    }
    // Should the line be the last one and lack its line end, find gives npos and substr simply
    // runs to the end of the text.
    return status.substr(at, status.find('\n', at) - at);
}

std::string tip() {
    char out[STATUS_TIP_SIZE];
    // Filled with a non-zero byte, so that a terminator found inside the buffer was put there by
    // status_tip.
    memset(out, 'x', sizeof out);
    status_tip(out);
    EXPECT_LT(strlen(out), (size_t)STATUS_TIP_SIZE);
    return out;
}

// Datagrams as a receiver meets them.
std::vector<unsigned char> frame(unsigned char kind, uint32_t size) {
    // `size` must be at least 40, since the last mark is written to bytes 36 to 39. Everything not
    // set here stays 0, including the first byte, which is 'T' in the classic datagram below.
    std::vector<unsigned char> d(size, 0);
    memcpy(&d[1], "TvF", 3);
    d[4] = 1;
    d[5] = kind;
    memcpy(&d[36], "FRAM", 4);
    return d;
}

class Status : public ::testing::Test {
  protected:
    // The status records and the interface list outlive a test, and the status text shows both, so
    // each test starts and ends with them empty.
    void SetUp() override {
        status_reset();
        reach_reset();
    }
    void TearDown() override {
        status_reset();
        reach_reset();
    }
};

TEST_F(Status, OutcomeOfEachKindOfDatagram) {
    std::vector<unsigned char> classic(60, 0);
    classic[0] = 'T';
    // A short datagram that begins like a frame is judged as a classic one.
    std::vector<unsigned char> short_frame = frame(1, 40);
    // frame() needs 40 bytes to write its marks, so the datagram is built whole and then loses its
    // last byte: all that is left looks like a frame, and only the length of 39 says otherwise.
    short_frame.resize(39);
    struct Case {
        const char *what;
        std::vector<unsigned char> datagram;
        ClipVerdict verdict;
        HeardOutcome outcome;
    } cases[] = {
        {"classic taken", classic, CLIP_ACCEPTED, HEARD_TAKEN},
        {"classic taken after a cut", classic, CLIP_ACCEPTED_CUT, HEARD_TAKEN},
        {"classic, another passphrase", classic, CLIP_NOT_FOR_US, HEARD_OTHER_PASSPHRASE},
        {"classic, error detection set", classic, CLIP_INVALID, HEARD_INVALID},
        // A classic receiver calls every frame "not for us": the kind tells.
        {"sealed frame", frame(2, 100), CLIP_NOT_FOR_US, HEARD_SEALED},
        {"plain frame", frame(1, 100), CLIP_NOT_FOR_US, HEARD_OTHER_FRAME},
        {"frame of a later kind", frame(7, 100), CLIP_NOT_FOR_US, HEARD_OTHER_FRAME},
        {"too short to be a frame", short_frame, CLIP_NOT_FOR_US, HEARD_OTHER_PASSPHRASE},
    };
    // The verdict is an input here, not worked out from the bytes. For CLIP_NOT_FOR_US the
    // datagram decides: kind 2 gives HEARD_SEALED, kinds 1 and 7 give HEARD_OTHER_FRAME, and
    // anything that is no frame counts as another passphrase.
    for (const Case &c : cases) {
        EXPECT_EQ(heard_outcome(c.datagram.data(), (uint32_t)c.datagram.size(), c.verdict),
                  c.outcome)
            << c.what;
    }
}

// Datagrams built by the codecs, judged as a frame-aware receiver judges
// them, give the outcome a user reads for that host.
TEST_F(Status, OutcomeOfEachJudgement) {
    const uint32_t s_capacity = 8044;
    const uint64_t own_id = 77;
    // The codecs get a passphrase as a bare pointer, so each field is a full 32 bytes, with zeros
    // after the text.
    std::string tavlon(32, '\0'), other(32, '\0');
    memcpy(&tavlon[0], "Tavlon", 6);
    memcpy(&other[0], "other", 5);
    // A classic datagram takes 44 bytes beside its text: "hi" makes 46 bytes.
    auto classic = [&](const std::string &field, const char *text) {
        std::vector<unsigned char> d(strlen(text) + 44, 0);
        build_clip_packet(d.data(), (uint32_t)d.size(), field.data(), text);
        return d;
    };
    // `sender` and `sequence` together name a copy, which is what lets a case below be the repeat
    // of the one before it.
    auto plain = [&](uint64_t sender, uint32_t sequence, const std::string &field) {
        std::vector<unsigned char> d(200, 0);
        FrameHeader header = {1, 1, sender, sequence, 0, 0};
        // The 200 bytes are only room to build in. The builder returns the frame's true length,
        // and the vector is cut to it so that the judge sees no trailing zeros.
        d.resize(build_plain_frame(d.data(), (uint32_t)d.size(), &header, field.data(), "hi", 2));
        return d;
    };
    // Only the header is filled in; nothing is encrypted. The length N of 4 agrees with the 4
    // bytes beyond the overhead, so the frame is well formed as far as it can be read without the
    // key.
    std::vector<unsigned char> sealed = frame(FRAME_KIND_SEALED, FRAME_SEALED_OVERHEAD + 4);
    sealed[8] = 5;  // sender id
    sealed[28] = 4; // N
    std::vector<unsigned char> later = plain(6, 1, tavlon);
    // A valid plain frame in all but its version byte. Its sender, 6, appears in no other case, so
    // it cannot pass for a repeat.
    later[FRAME_AT_VERSION] = 2;
    std::vector<unsigned char> invalid = classic(tavlon, "hi");
    // This byte is the only difference from the first case, which is taken, so it alone makes the
    // datagram invalid.
    invalid[36] = 1;
    // 9000 + 44 = 9044 bytes, above the capacity of 8044 but well within the receive buffer used
    // below.
    std::vector<unsigned char> too_long = classic(tavlon, std::string(9000, 'a').c_str());

    struct Case {
        const char *what;
        std::vector<unsigned char> datagram;
        // What judged_outcome returns: 1 when the host's record should get the outcome, 0 when the
        // datagram leaves no trace, as with our own frames coming back.
        int recorded;
        HeardOutcome outcome;
    } cases[] = {
        {"classic taken", classic(tavlon, "hi"), 1, HEARD_TAKEN},
        {"classic, another passphrase", classic(other, "hi"), 1, HEARD_OTHER_PASSPHRASE},
        {"classic, error detection set", invalid, 1, HEARD_INVALID},
        {"classic, beyond the capacity", too_long, 1, HEARD_TOO_LONG},
        {"plain frame taken", plain(5, 1, tavlon), 1, HEARD_TAKEN},
        {"its repeat", plain(5, 1, tavlon), 1, HEARD_REPEAT},
        {"plain frame, another passphrase", plain(5, 2, other), 1, HEARD_OTHER_PASSPHRASE},
        {"sealed frame", sealed, 1, HEARD_SEALED},
        {"frame of a later version", later, 1, HEARD_OTHER_FRAME},
        {"our own frame", plain(own_id, 9, tavlon), 0, HEARD_OUTCOME_COUNT},
    };
    // The order of the cases matters from here on: the sender table remembers sender 5's sequence
    // 1, so the same frame is first taken and then a repeat. The case after it uses sequence 2, so
    // that the passphrase decides and not the repetition. The fixture does not clear this table,
    // hence the resets on both sides.
    senders_reset();
    for (const Case &c : cases) {
        // Each datagram is judged in a fresh buffer larger than itself; its own length and the
        // buffer's size are passed separately.
        std::vector<unsigned char> buf(65508, 0);
        memcpy(buf.data(), c.datagram.data(), c.datagram.size());
        Judged judged;
        judge_datagram(buf.data(), (uint32_t)c.datagram.size(), (uint32_t)buf.size(), s_capacity,
                       tavlon.data(), own_id, &judged);
        // HEARD_OUTCOME_COUNT is no outcome. For our own frame it must still be there after the
        // call, which shows that no real outcome was written.
        HeardOutcome outcome = HEARD_OUTCOME_COUNT;
        EXPECT_EQ(judged_outcome(&judged, &outcome), c.recorded) << c.what;
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
    senders_reset();
}

TEST_F(Status, EachHostShowsWhatBecameOfItsDatagrams) {
    StatusTime t = at(1000, H12_04_10);
    status_heard(ip("10.1.1.11"), HEARD_TAKEN, &t);
    status_heard(ip("10.1.1.12"), HEARD_OTHER_PASSPHRASE, &t);
    t = at(3000, H12_04_10 + 2);
    status_heard(ip("10.1.1.13"), HEARD_SEALED, &t);
    status_heard(ip("10.1.1.11"), HEARD_TAKEN, &t);
    status_heard(ip("10.1.1.11"), HEARD_INVALID, &t);

    const HostRecord *recent[STATUS_MAX_HOSTS];
    ASSERT_EQ(status_recent_hosts(&t, recent, STATUS_MAX_HOSTS), 3);
    EXPECT_EQ(recent[2]->address, ip("10.1.1.12")); // heard longest ago, last
    const HostRecord *a = status_host_record(ip("10.1.1.11"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->counts[HEARD_TAKEN], 2u);
    EXPECT_EQ(a->counts[HEARD_INVALID], 1u);
    EXPECT_EQ(a->last_outcome, HEARD_INVALID);

    std::string s = text(t);
    // The line gives the time and words of the latest outcome, then the count of each outcome that
    // occurred. Here the latest is the invalid datagram, though two others were taken.
    EXPECT_EQ(
        host_line(s, "10.1.1.11"),
        "  10.1.1.11  最終 12:04:12  不正なデータグラム (受け取った 2, 不正なデータグラム 1)");
    EXPECT_EQ(host_line(s, "10.1.1.12"),
              "  10.1.1.12  最終 12:04:10  合言葉が違う (合言葉が違う 1)");
    EXPECT_EQ(host_line(s, "10.1.1.13"),
              "  10.1.1.13  最終 12:04:12  暗号化されたフレーム (暗号化されたフレーム 1)");
}

TEST_F(Status, EveryOutcomeHasItsOwnWords) {
    StatusTime t = at(1000, H12_04_10);
    std::vector<std::string> words;
    for (int k = 0; k < HEARD_OUTCOME_COUNT; k++) {
        char address[24];
        snprintf(address, sizeof address, "10.4.4.%d", k + 1);
        status_heard(ip(address), (HeardOutcome)k, &t);
        std::string line = host_line(text(t), address);
        std::string prefix = std::string("  ") + address + "  最終 12:04:10  ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        // The words end at the first " (", where the counts begin, so an outcome's own words must
        // not contain that pair.
        std::string said = line.substr(prefix.size(), line.find(" (") - prefix.size());
        EXPECT_FALSE(said.empty()) << k;
        // With one datagram heard, the brackets repeat the same words followed by 1.
        EXPECT_EQ(line.substr(line.find(" (")), " (" + said + " 1)") << line;
        for (const std::string &other : words) {
            EXPECT_NE(said, other) << k;
        }
        words.push_back(said);
    }
}

TEST_F(Status, OnlyHostsOfTheLastTenMinutes) {
    // Close below 2^32 so that the window spans the tick's wrap.
    const uint32_t start = 0xFFFFFFFFu - 60000;
    StatusTime t = at(start, 0);
    status_heard(ip("10.1.1.11"), HEARD_OTHER_PASSPHRASE, &t);
    // 120,000 ms after `start` the tick has passed 2^32 and reads 59,999, a smaller number than
    // the first host's although it is later.
    t = at(start + 120000, 120);
    status_heard(ip("10.1.1.12"), HEARD_TAKEN, &t);

    // The window's end is exclusive: at exactly STATUS_HOST_WINDOW_MS the first host is gone, and
    // the second follows 120,000 ms later. In the first case the second host's tick still lies
    // ahead of `now`, and it is not counted either.
    struct Case {
        uint32_t after_ms;
        int hosts;
    } cases[] = {{0, 1},
                 {STATUS_HOST_WINDOW_MS - 1, 2},
                 {STATUS_HOST_WINDOW_MS, 1},
                 {120000 + STATUS_HOST_WINDOW_MS - 1, 1},
                 {120000 + STATUS_HOST_WINDOW_MS, 0}};
    for (const Case &c : cases) {
        StatusTime now = at(start + c.after_ms, 0);
        const HostRecord *recent[STATUS_MAX_HOSTS];
        EXPECT_EQ(status_recent_hosts(&now, recent, STATUS_MAX_HOSTS), c.hosts) << c.after_ms;
    }
    StatusTime late = at(start + 120000 + STATUS_HOST_WINDOW_MS, 0);
    EXPECT_NE(text(late).find("この10分間に届いたホスト\n  (なし)\n"), std::string::npos);

    // A host back after the window starts its counts afresh.
    status_heard(ip("10.1.1.11"), HEARD_TAKEN, &late);
    const HostRecord *a = status_host_record(ip("10.1.1.11"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->counts[HEARD_OTHER_PASSPHRASE], 0u);
    EXPECT_EQ(a->counts[HEARD_TAKEN], 1u);
}

TEST_F(Status, AFullTableForgetsTheHostHeardLongestAgo) {
    // The oldest host sits in the middle of the filling order, so dropping the first or the last
    // entry by position would fail the test.
    for (int i = 0; i < STATUS_MAX_HOSTS; i++) {
        // Host 5 was heard first; every other host later.
        StatusTime t = at(i == 5 ? 10 : 1000 + (uint32_t)i, 0);
        status_heard(ip("10.2.0.1") + ((uint32_t)i << 24), HEARD_TAKEN, &t);
    }
    StatusTime t = at(5000, 0);
    status_heard(ip("10.3.3.3"), HEARD_TAKEN, &t);
    EXPECT_NE(status_host_record(ip("10.3.3.3")), nullptr);
    EXPECT_EQ(status_host_record(ip("10.2.0.6")), nullptr);
    EXPECT_NE(status_host_record(ip("10.2.0.1")), nullptr);
    EXPECT_NE(status_host_record(ip("10.2.0.7")), nullptr);
}

TEST_F(Status, AnOfferedCopyNamesItsKindAndPullsAreCounted) {
    StatusTime now = at(1000, H12_04_10);
    status_text_received(0x0701A8C0, &now); // 192.168.1.7
    // Called after the copy is recorded: the kind describes the latest copy, and the next plain
    // text sent below takes it away again.
    status_last_kind("画像 1920x1080");
    EXPECT_EQ(tip(), "Tavlon - 受信 画像 1920x1080 12:04:10 192.168.1.7");
    std::string shown = text(now);
    EXPECT_NE(shown.find("最後のコピー  画像 1920x1080\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("TCPでの取り込み"), std::string::npos) << shown; // none yet
    status_pull_done();
    status_pull_done();
    // The reason is shown with the counts, as the latest failure's.
    status_pull_failed("hash differs");
    shown = text(now);
    EXPECT_NE(shown.find("TCPでの取り込み  完了 2  失敗 1 (最後の失敗: hash differs)\n"),
              std::string::npos)
        << shown;
    // A text in a datagram names no kind.
    status_text_sent(&now);
    EXPECT_EQ(tip(), "Tavlon - 送信 12:04:10");
}

TEST_F(Status, InterfacesCountsAndFailuresInTheText) {
    ReachInterface eth[2];
    memset(eth, 0, sizeof eth);
    snprintf(eth[0].name, sizeof eth[0].name, "eth0");
    eth[0].address = ip("10.1.1.10");
    eth[0].mask = ip("255.255.255.0");
    eth[0].up = 1;
    snprintf(eth[1].name, sizeof eth[1].name, "eth1");
    eth[1].address = ip("10.2.0.10");
    eth[1].mask = ip("255.255.0.0");
    eth[1].up = 1;
    reach_set_interfaces(eth, 2, REACH_ADAPTERS_INFO);

    StatusTime t = at(1000, H12_04_10);
    status_text_sent(&t);
    status_text_sent(&t);
    status_text_received(ip("10.1.1.11"), &t);
    // Two more than are kept. With five places, i runs from 0 to 6: codes 10050 to 10056 at
    // 12:04:10 to 12:04:16, and the first two must have been pushed out.
    for (int i = 0; i < STATUS_MAX_FAILURES + 2; i++) {
        char line[40];
        snprintf(line, sizeof line, "l_send_winsock sendto errcode=%d", 10050 + i);
        StatusTime f = at(1000, H12_04_10 + (uint32_t)i);
        status_failure(&f, line);
    }
    std::string s = text(t);
    // rfind with position 0 can match only at the very start, so this checks how the text begins.
    EXPECT_EQ(s.rfind("Tavlonの状態 (12:04:10 現在)\n", 0), 0u) << s;
    EXPECT_NE(s.find("  eth0  10.1.1.10/24  → 10.1.1.255\n  eth1  10.2.0.10/16  → 10.2.255.255\n"
                     "  インターフェースの一覧: GetAdaptersInfo\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("テキスト  送信 2  受信 1\n"), std::string::npos) << s;
    // The newest five failures, newest first.
    std::string failures = s.substr(s.find("通信の失敗"));
    EXPECT_NE(failures.find("  12:04:16 l_send_winsock sendto errcode=10056\n"
                            "  12:04:15 l_send_winsock sendto errcode=10055\n"),
              std::string::npos)
        << failures;
    EXPECT_NE(failures.find("errcode=10052\n"), std::string::npos);
    EXPECT_EQ(failures.find("errcode=10051"), std::string::npos);

    // Nothing to send on: the stand-in is named as such.
    reach_set_interfaces(nullptr, 0, REACH_NOT_LISTED);
    // The time is the same and nothing was recorded in between: the text follows the interface
    // list as it now stands.
    s = text(t);
    EXPECT_NE(s.find("  255.255.255.255 (送信先になるインターフェースがありません)\n"
                     "  インターフェースの一覧: 取得できませんでした\n"),
              std::string::npos)
        << s;
}

TEST_F(Status, TextCutToItsBufferStaysTerminated) {
    StatusTime t = at(1000, H12_04_10);
    status_heard(ip("10.1.1.11"), HEARD_TAKEN, &t);
    std::string whole = text(t);
    // Size 1 has room for the terminator only, 17 keeps 16 bytes, whole.size() loses just the last
    // byte, and one more fits everything. The cut is counted in bytes, not characters.
    for (size_t size : {(size_t)1, (size_t)2, (size_t)17, whole.size(), whole.size() + 1}) {
        // The 8 bytes beyond the stated size are there to be left alone: the '#' right after it
        // shows that the terminator was not written one too far.
        std::vector<char> out(size + 8, '#');
        size_t n = status_format(out.data(), size, &t, "\n");
        EXPECT_EQ(n, strlen(out.data())) << size;
        EXPECT_EQ(std::string(out.data()), whole.substr(0, size - 1)) << size;
        EXPECT_EQ(out[size], '#') << size;
    }
    // The window's lines end in CR LF.
    std::vector<char> out(8192);
    // The line end is the caller's argument, and the empty line after the heading must use it too.
    status_format(out.data(), out.size(), &t, "\r\n");
    EXPECT_NE(std::string(out.data()).find("現在)\r\n\r\n"), std::string::npos);
}

TEST_F(Status, TooltipNamesTheLastEvent) {
    EXPECT_EQ(tip(), "Tavlon");
    StatusTime t = at(1000, H12_04_10);
    status_text_sent(&t);
    EXPECT_EQ(tip(), "Tavlon - 送信 12:04:10");
    // 86,399, the last second of a day, together with an address of 15 characters, the longest a
    // dotted address can be.
    t = at(2000, 23 * 3600 + 59 * 60 + 59);
    status_text_received(ip("255.255.255.254"), &t);
    EXPECT_EQ(tip(), "Tavlon - 受信 23:59:59 255.255.255.254");
    // Hearing a host, or a failure, is no event of the tooltip's.
    status_heard(ip("10.1.1.11"), HEARD_OTHER_PASSPHRASE, &t);
    status_failure(&t, "open_winsock: bind failed");
    EXPECT_EQ(tip(), "Tavlon - 受信 23:59:59 255.255.255.254");
}

// Only a difference between neighbouring values is asked for, not a step of one. The last check
// reads the serial twice with no event between: reading must not move it.
TEST_F(Status, SerialMovesWithEveryChange) {
    StatusTime t = at(1000, 0);
    uint32_t before = status_serial();
    status_heard(ip("10.1.1.11"), HEARD_TAKEN, &t);
    uint32_t heard = status_serial();
    status_text_sent(&t);
    uint32_t sent = status_serial();
    status_text_received(ip("10.1.1.11"), &t);
    uint32_t received = status_serial();
    status_failure(&t, "x");
    uint32_t failed = status_serial();
    EXPECT_NE(before, heard);
    EXPECT_NE(heard, sent);
    EXPECT_NE(sent, received);
    EXPECT_NE(received, failed);
    EXPECT_EQ(failed, status_serial());
}

} // namespace

namespace {

// The job the spawner was last given, or null when there is none to answer.
SealKeyJob *held_job;

// Returning 0 says a worker has taken the job, yet none runs, so the key stays in derivation for
// as long as the test wants. The test must hand the job back through seal_key_finished.
int hold_derivation(SealKeyJob *job) {
    held_job = job;
    return 0;
}

} // namespace

// While sealed mode's key is derived, copies and frames wait: the status
// says so, and only then.
TEST_F(Status, SaysTheKeyIsBeingPreparedWhileItIsDerived) {
    // Includes the end of the heading and the start of the next section, so the notice is checked
    // for its place and the empty lines around it as well as its words.
    const std::string PREPARING = "現在)\n\n鍵を準備中\n\n送信先";
    StatusTime t = at(1000, H12_04_10);
    char phrase[PASSPHRASE_SIZE] = "status test";
    seal_key_reset();
    seal_key_set_spawner(hold_derivation);
    held_job = nullptr;
    struct {
        const char *what;
        int sealed;
        bool asked;
        bool answered;
        bool shown;
    } cases[] = {
        {"sealed, nothing asked yet", 1, false, false, false},
        {"sealed, the key being derived", 1, true, false, true},
        {"classic mode while a derivation runs", 0, true, false, false},
        {"sealed, the key ready", 1, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every round uses the same passphrase, and one that has been answered is not derived
        // again. Without this reset no new job would come and the check for one below would fail.
        seal_key_reset();
        held_job = nullptr;
        setting_store(ROW_Sealed, c.sealed);
        if (c.asked) {
            EXPECT_EQ(nullptr, seal_key_for(phrase));
            ASSERT_NE(nullptr, held_job);
        }
        if (c.answered) {
            // Only the status is set, the key bytes are not: the status text depends on whether a
            // key is ready, not on its value.
            held_job->status = SEAL_OK;
            seal_key_finished(held_job);
            held_job = nullptr;
        }
        std::string s = text(t);
        EXPECT_EQ(c.shown, s.find(PREPARING) != std::string::npos) << s;
        // The bare words are looked for too, so that the notice cannot turn up elsewhere in the
        // text when it should be absent.
        EXPECT_EQ(c.shown, s.find("鍵を準備中") != std::string::npos) << s;
        // A job still held was never answered in this round. The pointer is stale after this,
        // until the next round sets it to null.
        if (held_job != nullptr) {
            seal_key_finished(held_job); // frees it
        }
    }
    // The fixture restores neither the setting nor the key module, so both are put back here for
    // the tests that follow.
    setting_store(ROW_Sealed, 0);
    seal_key_set_spawner(nullptr);
    seal_key_reset();
}
