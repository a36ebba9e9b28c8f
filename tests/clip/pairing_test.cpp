// The pairing of a copy's classic datagram and frame: one copy, one write,
// never an older text after a newer one.
#include "clip/pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Replays scripted sequences of datagrams, frames and ticks against the pairing functions and
// checks what each call answers. The pairing keeps its state between calls, so every test resets
// it first and the order of events within a test matters. A classic datagram may be told to wait;
// a frame, a newer text or a due tick then ends that wait. Time comes in as a plain number with
// each call, so no test sleeps. The last two tests look at the waiting text itself: who owns its
// bytes, and whether a long one survives whole.
const uint32_t A = 0x0A000001, B = 0x0A000002; // two senders' addresses

// One event on a receiver, and what the pairing is to make of it.
struct Event {
    char what;       // 'c' classic datagram, 'f' frame, 't' tick
    // The same tag from two addresses within moments counts as one copy that came over two
    // interfaces: B's datagram 1 ms after A's is dropped. At 300 ms apart it is expected to wait
    // as another copy.
    uint32_t source; // c, f
    // 0 means untagged. Order holds across the 16-bit wrap: 1 is newer than 65535, being 2 steps
    // ahead of it.
    uint16_t tag;    // c, f
    // Null for frames and ticks, whose calls take no text.
    const char *text;
    // A wrapping 32-bit millisecond count: from 0xFFFFFF00 to 0x00000100 is 0x200, or 512 ms,
    // still inside the 2 s memory.
    uint32_t at_ms;
    // c, f: the action; t: the text the tick writes ("" none)
    int action;
    // Must not be null for a tick, as it is compared with a std::string; other events leave it
    // null and it is not read.
    const char *tick_writes;
};

// NONE only fills the action of a tick, which the replay loop does not look at.
enum { W = PAIRING_WRITE, H = PAIRING_WAIT, D = PAIRING_DROP, NONE = -1 };

struct Story {
    const char *name;
    std::vector<Event> events;
};

Event classic(uint32_t source, uint16_t tag, const char *text, uint32_t at, int action) {
    return {'c', source, tag, text, at, action, nullptr};
}

Event frame(uint32_t source, uint16_t tag, uint32_t at, int action) {
    return {'f', source, tag, nullptr, at, action, nullptr};
}

Event tick(uint32_t at, const char *writes) {
    return {'t', 0, 0, nullptr, at, NONE, writes};
}

// Many stories close with a tick at 190 that expects "". A datagram from the first few
// milliseconds would be due by then, so this shows that nothing is left to be written a second
// time.
TEST(Pairing, OneCopyIsOneWriteWhateverTheNetworkDoes) {
    // A tick writes a waiting classic datagram from PAIRING_WAIT_MS (120)
    // after it came.
    const Story stories[] = {
        {"in order: the frame takes the classic datagram's place",
         {classic(A, 1, "one", 0, H), frame(A, 1, 1, W), tick(150, "")}},
        {"frame lost: the classic text on the first tick after the wait",
         {classic(A, 1, "one", 0, H), tick(100, ""), tick(119, ""), tick(120, "one"),
          tick(220, "")}},
        {"first copies of the frame lost: its last repeat still takes the place",
         {classic(A, 1, "one", 0, H), tick(60, ""), frame(A, 1, 80, W), tick(160, "")}},
        {"frame late: after its classic datagram was written it is dropped",
         {classic(A, 1, "one", 0, H), tick(160, "one"), frame(A, 1, 170, D)}},
        {"reordered: the frame first, its classic datagram dropped",
         {frame(A, 1, 0, W), classic(A, 1, "one", 1, D), tick(190, "")}},
        {"classic datagram lost: the frame alone", {frame(A, 7, 0, W), tick(190, "")}},
        {"classic datagram twice: still one wait",
         {classic(A, 1, "one", 0, H), classic(A, 1, "one", 1, D), frame(A, 1, 2, W),
          tick(190, "")}},
        {"no tag: written at once, as a classic receiver does",
         {classic(A, 0, "plain", 0, W), classic(A, 0, "plain", 1, W), tick(190, "")}},
        {"the next copy's classic datagram replaces one that waits",
         {classic(A, 1, "one", 0, H), classic(A, 2, "two", 5, H), tick(160, "two"),
          frame(A, 1, 170, D)}},
        {"reordered classic datagrams: the older one is dropped",
         {classic(A, 2, "two", 0, H), classic(A, 1, "one", 3, D), tick(150, "two")}},
        {"an older copy's late repeat never replaces a newer one that waits",
         {classic(A, 1, "one", 0, H), classic(A, 2, "two", 50, H), frame(A, 1, 60, D),
          tick(200, "two")}},
        {"an older copy's frame after the newer one was written",
         {classic(A, 2, "two", 0, H), tick(150, "two"), frame(A, 1, 160, D)}},
        {"tags are compared across their wrap",
         {frame(A, 65535, 0, W), frame(A, 1, 10, W), classic(A, 65535, "old", 20, D),
          frame(A, 65535, 30, D)}},
        {"a newer untagged text replaces one that waits; its late frame is older",
         {classic(A, 1, "one", 0, H), classic(B, 0, "bee", 5, W), frame(A, 1, 6, D),
          tick(190, "")}},
        {"another sender's frame replaces one that waits",
         {classic(A, 1, "one", 0, H), frame(B, 2, 3, W), frame(A, 1, 4, D), tick(190, "")}},
        {"two senders' copies cross: each written once, the newest last",
         {classic(A, 1, "a", 0, H), classic(B, 2, "b", 1, H), frame(A, 1, 2, D), frame(B, 2, 3, W),
          tick(190, "")}},
        {"two senders' tags meet within the same-copy time: each frame still written",
         {classic(A, 1, "a", 0, H), classic(B, 1, "b", 1, D), frame(A, 1, 2, W), frame(B, 1, 3, W),
          tick(190, "")}},
        {"the same tag from another address later is another copy",
         {frame(A, 5, 0, W), classic(B, 5, "bee", 300, H), tick(490, "bee")}},
        {"one copy over two interfaces, each classic datagram then each frame",
         {classic(A, 4, "one", 0, H), classic(B, 4, "one", 1, D), frame(A, 4, 2, W),
          tick(190, "")}},
        {"one copy over two interfaces, the second classic datagram after the frame",
         {classic(A, 4, "one", 0, H), frame(A, 4, 1, W), classic(B, 4, "one", 2, D),
          tick(190, "")}},
        {"one copy over two interfaces, the other interface's frame first",
         {classic(A, 4, "one", 0, H), frame(B, 4, 1, W), classic(B, 4, "one", 2, D),
          tick(190, "")}},
        {"one copy over two interfaces, both frames lost",
         {classic(A, 4, "one", 0, H), classic(B, 4, "one", 1, D), tick(190, "one"),
          classic(B, 4, "one", 195, D)}},
        {"another address's tags are its own",
         {frame(A, 9, 0, W), frame(B, 3, 1, W), classic(B, 2, "old b", 2, D), frame(A, 10, 3, W)}},
        {"remembered for 2 s only (a restarted sender counts its tags anew)",
         {frame(A, 40, 0, W), classic(A, 1, "new", 2001, H), tick(2150, "new")}},
        {"a restarted sender's first frame after its old one",
         {frame(A, 1, 0, W), frame(A, 1, 500, W)}},
        {"memory across a wrap of the tick count",
         {frame(A, 3, 0xFFFFFF00u, W), classic(A, 3, "x", 0x00000100u, D)}},
        {"order across a wrap of the tick count",
         {frame(A, 3, 0xFFFFFFF0u, W), classic(A, 2, "y", 0x00000020u, D)}},
        {"the order holds 300 ms: then another sender there counts from 1",
         {frame(A, 40, 0, W), classic(A, 1, "older", 300, D), frame(A, 1, 301, W)}},
    };
    for (const Story &story : stories) {
        SCOPED_TRACE(story.name);
        // Without this, tags remembered from one story could turn the next one's first datagram
        // into a repeat, since most reuse A with tag 1.
        pairing_reset();
        int step = 0;
        for (const Event &e : story.events) {
            // Counts from 0, so "event 0" is the story's first. A failed expectation does not end
            // the story, and later failures may just follow from the first.
            SCOPED_TRACE(testing::Message() << "event " << step++);
            if (e.what == 'c') {
                EXPECT_EQ(pairing_classic(e.source, e.tag, e.text, e.at_ms), e.action);
            } else if (e.what == 'f') {
                EXPECT_EQ(pairing_frame(e.source, e.tag, e.at_ms), e.action);
            } else {
                // Called once per event and the result kept, because a tick that hands out a text
                // also ends its wait.
                const char *due = pairing_tick(e.at_ms);
                // Null becomes "" first, since a std::string cannot be built from a null pointer.
                EXPECT_EQ(std::string(due != nullptr ? due : ""), e.tick_writes);
                if (due != nullptr) {
                    EXPECT_EQ(pairing_pending(), 0) << "one text waits at a time";
                }
            }
        }
    }
}

TEST(Pairing, AWaitingDatagramKeepsItsOwnCopyOfTheText) {
    pairing_reset();
    std::string text = "in the receive buffer";
    ASSERT_EQ(pairing_classic(A, 9, text.c_str(), 0), PAIRING_WAIT);
    EXPECT_EQ(pairing_pending(), 1);
    EXPECT_EQ(pairing_waiting_source(), A);
    EXPECT_EQ(pairing_waiting_tag(), 9);
    // The same length lets the string overwrite its bytes in place, so a pairing that had kept
    // only the pointer would now hand out X's.
    text.assign(text.size(), 'X'); // the transport reuses its buffer
    EXPECT_EQ(pairing_tick(10), nullptr);
    EXPECT_EQ(pairing_pending(), 1);
    // Due at exactly 120 ms, not only after it; the text must still be readable although its wait
    // is over.
    EXPECT_STREQ(pairing_tick(PAIRING_WAIT_MS), "in the receive buffer");
    // With nothing waiting the tag reads 0, the untagged value.
    EXPECT_EQ(pairing_waiting_tag(), 0);
}

TEST(Pairing, ALongTextWaitsWhole) {
    pairing_reset();
    // The one-character text goes first, so that room made for it cannot be what the 65535
    // characters are squeezed into.
    std::string small = "s", big(65535, 'b');
    ASSERT_EQ(pairing_classic(A, 1, small.c_str(), 0), PAIRING_WAIT);
    ASSERT_EQ(pairing_classic(A, 2, big.c_str(), 1), PAIRING_WAIT);
    // The wait runs from the replacing datagram, which came at 1, so it is due at 121. Comparing
    // whole strings would show any cut.
    EXPECT_EQ(std::string(pairing_tick(1 + PAIRING_WAIT_MS)), big);
}

} // namespace
