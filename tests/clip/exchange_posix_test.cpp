// How the Linux program reads a copy, whatever clipboard backend tells of
// it: a scripted backend stands in for the desktop, and the log shows what
// the exchange took. Every copy is held off (send_holdoff), so nothing goes
// to the network.
#include "clip/exchange_posix.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clip/counters.h"
#include "clip/retry.h"
#include "diag/debug_log.h"

namespace {

// The scripted desktop: records each request; the test answers.
const BoardEvents *told;
// Requests stand here in the order made: "list" and "drop" for those two calls, otherwise the type
// name asked for. Tests compare the whole vector, so one extra request fails them as surely as a
// missing one.
std::vector<std::string> asked;
ContentBundle owned;

// This is the one place that sets told, so a test must call open() before it uses told, list(),
// answer() or refuse().
int fake_open(const BoardEvents *events) {
    told = events;
    return 0;
}
const char *fake_error() {
    return "";
}
// There is no descriptor to wait on: the tests call the event functions directly, so everything
// happens inside the test's own calls.
int fake_fd() {
    return -1;
}
int fake_dispatch() {
    return 0;
}
void fake_list() {
    asked.push_back("list");
}
// The name is copied into a string, so the log of requests does not depend on how long the
// caller's pointer lives.
void fake_read(const char *type) {
    asked.push_back(type);
}
void fake_drop_step() {
    asked.push_back("drop");
}
void fake_own(const ContentBundle *copy) {
    board_keep(&owned, copy);
}
int fake_pending() {
    return 0;
}
void fake_tick() {}
void fake_close() {}

// The deadline test counts on this value: after 2 silent ticks the read is still waiting, and the
// third ends it.
enum { STEP_TICKS = 3 };

// A backend whose lists are whole, and one whose lists may come too soon.
BoardBackend backend(int lists_whole) {
    // The values are matched to the fields of BoardBackend by position, so a field added or moved
    // there must be followed here.
    return {"fake",         "fake desktop", STEP_TICKS,    lists_whole, fake_open,
            fake_error,     fake_fd,        fake_dispatch, fake_list,   fake_read,
            fake_drop_step, fake_own,       fake_pending,  fake_tick,   fake_close};
}
// Both live as long as the program, since open() hands over their address and compares it with
// what exchange_board() returns.
BoardBackend whole = backend(1);
BoardBackend partial = backend(0);

// The process id keeps two runs at the same time from writing to, or deleting, each other's log.
std::string log_path() {
    return "/tmp/tavlon_exchange_posix_test_" + std::to_string((long)getpid()) + ".txt";
}

// A log that cannot be opened reads as empty, which heard() then counts as 0 lines.
std::string read_log() {
    std::string out;
    FILE *f = fopen(log_path().c_str(), "rb");
    if (f == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    fclose(f);
    return out;
}

// This must equal the start of the program's log line byte for byte; a change of wording there
// makes every heard() return 0.
const std::string HEARD = "クリップボードの内容が変更された: ";

// The exchange and its counters are global and outlive a single test, so the fixture sets up the
// log and request list before each test and runs waiting work out after it.
class ExchangeRead : public ::testing::Test {
  protected:
    void SetUp() override {
        debug_log_set_file(log_path().c_str());
        debug_log_enable(1);
        debug_log_reset();
        asked.clear();
        // Nothing in these tests is sent.
        send_holdoff = 100000;
    }
    void TearDown() override {
        // No retry or read left for the next test.
        change_wait_drop();
        // Forty ticks are more than the 3 of a read's deadline and the RETRY_TICKS of a refused
        // text, so either has ended before the next test opens a backend.
        for (int i = 0; i < 40; i++)
            exchange_tick();
        // The log goes last because the ticks above may still write to it.
        unlink(log_path().c_str());
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // its later checks fail too.
    void open(BoardBackend *backend) {
        ASSERT_EQ(exchange_open(backend), 0);
        EXPECT_EQ(exchange_board(), backend);
    }
    // The array of types belongs to this call and is gone when it returns, so it is only good for
    // the length of told->listed().
    static void list(std::vector<const char *> types) {
        told->listed(types.data(), (int)types.size());
    }
    // The size is passed on its own, so no terminator is counted: "PNG" arrives as 3 bytes.
    static void answer(const std::string &data) {
        told->read((const unsigned char *)data.data(), data.size());
    }
    // A null pointer is what marks a refusal. answer("") would pass a size of 0 as well, but with
    // a pointer that is not null.
    static void refuse() {
        told->read(nullptr, 0);
    }
    // Returns a count, not a yes or no, so a copy handed on twice shows up as 2. The newline in
    // the searched line makes the text match to its end: "text" is not found in a line that ends
    // in "text 2".
    static int heard(const std::string &text) {
        std::string log = read_log(), line = HEARD + text + "\n";
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            n++;
        return n;
    }
};

// UTF8_STRING is asked for before anyone knows whether the owner has it. If it is refused, the
// type to read is picked from the list; if it is answered, the text still waits until the list
// shows whether there is a hint to read.
TEST_F(ExchangeRead, TheTextAndTheListAreAskedAtOnceAndTheTextWaitsForTheHint) {
    open(&whole);
    // What the owner offers, whether it answers the text before its list,
    // whether it has the fallback, the hint's data; what is asked in order,
    // and whether the copy is heard with its text.
    struct Case {
        const char *name;
        std::vector<const char *> offered;
        bool text_first;
        bool has_fallback;
        const char *hint;
        std::vector<std::string> asked;
        bool heard;
    } cases[] = {
        {"UTF-8 text, listed first",
         {"text/plain;charset=utf-8", "UTF8_STRING"},
         false,
         true,
         nullptr,
         {"UTF8_STRING", "list"},
         true},
        {"UTF-8 text, answered first",
         {"UTF8_STRING"},
         true,
         true,
         nullptr,
         {"UTF8_STRING", "list"},
         true},
        {"a password manager's copy, its text answered first",
         {"x-kde-passwordManagerHint", "UTF8_STRING"},
         true,
         true,
         "secret",
         {"UTF8_STRING", "list", "x-kde-passwordManagerHint"},
         true},
        {"a hint and a MIME text only",
         {"x-kde-passwordManagerHint", "text/plain;charset=utf-8"},
         false,
         false,
         "secret",
         {"UTF8_STRING", "list", "text/plain;charset=utf-8", "x-kde-passwordManagerHint"},
         true},
        {"Latin-1 alone",
         {"STRING"},
         false,
         false,
         nullptr,
         {"UTF8_STRING", "list", "STRING"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        // The log is not reset between these cases, so each text carries its case's name; a shared
        // text would be counted again in the next case.
        std::string text = std::string("copy of ") + c.name;
        told->copied();
        ASSERT_EQ(asked, (std::vector<std::string>{"UTF8_STRING", "list"}));
        if (c.text_first) {
            answer(text);
            // Without the list the exchange cannot know of a hint, so a text that comes first must
            // be held back.
            EXPECT_EQ(heard(text), 0) << "handed on before its list";
            list(c.offered);
        } else {
            list(c.offered);
            if (c.has_fallback) {
                answer(text);
            } else {
                refuse();
                // The third request is the text type found in the list. The hint is not asked for
                // yet, even where one is listed: it follows as the fourth, after the text has been
                // answered.
                EXPECT_EQ(asked.size(), 3u);
                answer(text);
            }
        }
        // The hint's answer is what releases the text. A copy whose hint says "secret" is still
        // expected in the log with its text.
        if (c.hint != nullptr) {
            EXPECT_EQ(heard(text), 0) << "handed on before its hint";
            answer(c.hint);
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(heard(text), c.heard ? 1 : 0) << read_log();
    }
}

// The Latin-1 byte E9 becomes two UTF-8 bytes: C0 + (E9 >> 6) = C3, and 80 + (E9 & 3F) = A9.
TEST_F(ExchangeRead, LatinOneIsHeardAsUtf8) {
    open(&whole);
    told->copied();
    list({"STRING"});
    refuse();
    answer("caf\xe9");
    EXPECT_EQ(heard("caf\xc3\xa9"), 1) << read_log();
}

TEST_F(ExchangeRead, ACopyWithoutATextTypeIsIgnoredWithALogLineWhenItsListIsWhole) {
    open(&whole);
    told->copied();
    list({"image/gif", "image/bmp"});
    // The first UTF8_STRING request went out with the copy and is still open, so it needs its
    // answer although the list names no text.
    refuse();
    EXPECT_EQ(asked, (std::vector<std::string>{"UTF8_STRING", "list"}));
    EXPECT_NE(read_log().find("selection: 読めるテキストの形式がないので無視する: image/gif, "
                              "image/bmp\n"),
              std::string::npos)
        << read_log();
    // Nothing waits: the next copy is read at once.
    told->copied();
    // asked was not cleared, so the second copy's pair follows the first one's.
    EXPECT_EQ(asked, (std::vector<std::string>{"UTF8_STRING", "list", "UTF8_STRING", "list"}));
}

// In both cases the list cannot prove that there is no text, so the answer to the first
// UTF8_STRING request is taken. The same textless list from a backend with whole lists would have
// the copy ignored.
TEST_F(ExchangeRead, AnOwnerThatWillNotListOrMayListTooSoonIsReadForUtf8String) {
    struct Case {
        const char *name;
        BoardBackend *backend;
        int count; // -1: would not list
    } cases[] = {
        {"refused its list", &whole, -1},
        {"listed no text where lists may not be whole yet", &partial, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.backend);
        asked.clear();
        told->copied();
        const char *types[] = {"image/bmp"};
        // A null list with a count of -1 stands for the refusal, as against a list that came and
        // held nothing useful.
        told->listed(c.count < 0 ? nullptr : types, c.count);
        answer(c.name);
        EXPECT_EQ(asked, (std::vector<std::string>{"UTF8_STRING", "list"}));
        EXPECT_EQ(heard(c.name), 1);
    }
}

// With 3 refusals the fourth try is answered, hence 4 lists. With 1000 no try ever is, and the
// lists stop at the first try plus RETRY_TICKS.
TEST_F(ExchangeRead, ARefusedTextIsReadAgainFromItsListOnTheNextTicksThenGivenUp) {
    open(&whole);
    struct Case {
        int refusals;
        int heard;
        size_t lists; // the first read and its retries
    } cases[] = {
        {3, 1, 4},
        // The first try and RETRY_TICKS more.
        {1000, 0, 1 + RETRY_TICKS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refusals);
        debug_log_reset();
        asked.clear();
        std::string text = "refused " + std::to_string(c.refusals);
        told->copied();
        int refused = 0;
        // Three times RETRY_TICKS runs well past the last permitted try, so a retry too many would
        // be counted in the lists.
        for (int tick = 0; tick < 3 * RETRY_TICKS; tick++) {
            // A try ends by asking for the list, so "list" in last place means a new try is
            // waiting for its answers.
            if (!asked.empty() && asked.back() == "list") {
                list({"UTF8_STRING"});
                // This covers the "list" entry; without it the next turn would answer the same try
                // a second time if no new one had begun.
                asked.push_back("answered");
                if (refused < c.refusals) {
                    refused++;
                    refuse();
                } else {
                    answer(text);
                }
            }
            exchange_tick();
        }
        EXPECT_EQ(heard(text), c.heard);
        EXPECT_EQ((size_t)std::count(asked.begin(), asked.end(), "list"), c.lists);
        if (c.heard == 0) {
            // The 11 in the message is the first try and the RETRY_TICKS retries, so it changes
            // with that constant.
            EXPECT_NE(read_log().find("変換を断られた (11回)"), std::string::npos);
        }
    }
}

// The older text still arrives and has to be swallowed, not logged as if it were the newer copy.
// Exactly one more pair of requests follows for the newer one.
TEST_F(ExchangeRead, ACopyHeardDuringAReadReplacesItsResult) {
    open(&whole);
    told->copied();
    list({"UTF8_STRING"});
    told->copied(); // the newer copy comes while the older is read
    answer("older");
    EXPECT_EQ(heard("older"), 0);
    EXPECT_EQ(asked, (std::vector<std::string>{"UTF8_STRING", "list", "UTF8_STRING", "list"}));
    list({"UTF8_STRING"});
    answer("newer");
    EXPECT_EQ(heard("newer"), 1);
}

// A missing list or hint costs only the wait: the text already in hand is passed on at the
// deadline. A missing text ends the read with nothing heard.
TEST_F(ExchangeRead, WhatDoesNotComeByTheDeadlineIsDoneWithoutOrGivenUp) {
    open(&whole);
    struct Case {
        const char *name;
        bool lists;    // the owner answers the list
        bool has_hint; // ... naming the hint
        bool answers;  // the owner answers the text
        bool heard;    // the text is heard (without a mark)
        const char *log;
    } cases[] = {
        {"never lists", false, false, true, true, "TARGETSかヒントに応答がない"},
        {"never gives its hint", true, true, true, true, "TARGETSかヒントに応答がない"},
        {"never gives its text", true, false, false, false, "クリップボードの所有者が応答しない"},
        {"answers nothing", false, false, false, false, "クリップボードの所有者が応答しない"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases share each message, so a log left from the case before would satisfy the
        // search below.
        debug_log_reset();
        asked.clear();
        std::string text = std::string("deadline ") + c.name;
        told->copied();
        if (c.lists) {
            if (c.has_hint)
                list({"UTF8_STRING", "x-kde-passwordManagerHint"});
            else
                list({"UTF8_STRING"});
        }
        if (c.answers)
            answer(text);
        // With STEP_TICKS at 3 this runs 2 ticks, which must change nothing; the single tick after
        // it reaches the deadline.
        for (int i = 0; i < STEP_TICKS - 1; i++)
            exchange_tick();
        EXPECT_EQ(heard(text), 0);
        exchange_tick();
        // "drop" in last place also shows that the same tick did not start a new try.
        EXPECT_EQ(asked.back(), "drop");
        EXPECT_EQ(heard(text), c.heard ? 1 : 0) << read_log();
        EXPECT_NE(read_log().find(c.log), std::string::npos) << read_log();
        // The owner may answer after the read was dropped; that data belongs to no read and must
        // not be heard.
        answer("too late");
        EXPECT_EQ(heard("too late"), 0);
    }
}

TEST_F(ExchangeRead, DataStillComingKeepsTheReadAlive) {
    open(&whole);
    told->copied();
    list({"UTF8_STRING"});
    // Six ticks are twice the deadline. The sign of life comes before each tick, so the silence
    // never adds up to 3, and no "drop" appears among the requests.
    for (int i = 0; i < 2 * STEP_TICKS; i++) {
        told->alive();
        exchange_tick();
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"UTF8_STRING", "list"}));
    answer("slow but steady");
    EXPECT_EQ(heard("slow but steady"), 1);
}

// The kinds are read as text, HTML, picture, whatever order the owner lists them in: the first
// case offers the picture first. The log gives sizes in bytes, so "text", "<b>b</b>" and "PNG"
// make 4, 8 and 3.
TEST_F(ExchangeRead, ACopysHtmlAndPictureAreReadAfterItsTextAsOneCopy) {
    struct Case {
        const char *name;
        BoardBackend *backend;
        std::vector<const char *> offered;
        std::vector<std::string> asked;
        std::vector<std::string> answers; // "" refuses
        const char *contents;             // the log's line of what was read
    } cases[] = {
        {"text, HTML and picture",
         &whole,
         {"image/png", "text/html", "UTF8_STRING"},
         {"UTF8_STRING", "list", "text/html", "image/png"},
         {"text", "<b>b</b>", "PNG"},
         "テキスト 4, HTML 8, 画像 3 バイト\n"},
        {"a picture alone is not asked for a text",
         &whole,
         {"image/png"},
         {"UTF8_STRING", "list", "image/png"},
         {"", "PNG"},
         "テキスト 0, HTML 0, 画像 3 バイト\n"},
        {"where lists may come too soon, the text refused",
         &partial,
         {"image/png"},
         {"UTF8_STRING", "list", "image/png"},
         {"", "PNG"},
         "テキスト 0, HTML 0, 画像 3 バイト\n"},
        {"the hint first, then the picture",
         &whole,
         {"x-kde-passwordManagerHint", "image/png"},
         {"UTF8_STRING", "list", "x-kde-passwordManagerHint", "image/png"},
         {"", "secret", "PNG"},
         "テキスト 0, HTML 0, 画像 3 バイト\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.backend);
        debug_log_reset();
        asked.clear();
        told->copied();
        list(c.offered);
        // The answers are given in the order of the requests. The first settles the UTF8_STRING
        // asked for at the copy, which is why the pictures without a text begin with a refusal.
        for (const std::string &a : c.answers) {
            if (a.empty())
                refuse();
            else
                answer(a);
        }
        EXPECT_EQ(asked, c.asked);
        std::string log = read_log();
        EXPECT_NE(log.find(std::string("selection: コピーの内容: ") + c.contents),
                  std::string::npos)
            << log;
        // A picture's refused text is no busy clipboard: nothing is tried again.
        for (int i = 0; i < 3; i++)
            exchange_tick();
        // One "list" means one try; a refused text with nothing else to read would have been tried
        // again on these ticks.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "list"), 1);
    }
}

TEST_F(ExchangeRead, AKindBeyondTheReadLimitIsKeptCutAndSaidSo) {
    open(&whole);
    told->copied();
    list({"UTF8_STRING", "image/png"});
    answer("text");
    // The backend hands over one byte beyond the limit when there was more.
    answer(std::string(board_read_limit() + 1, 'p'));
    // The logged size is the limit itself, one less than the bytes handed over, with the note that
    // there was more.
    EXPECT_NE(
        read_log().find("画像 " + std::to_string(board_read_limit()) + " バイト (上限を超えた)\n"),
        std::string::npos)
        << read_log();
    // A picture that is too large does not take the text of the same copy down with it.
    EXPECT_EQ(heard("text"), 1);
}

} // namespace
