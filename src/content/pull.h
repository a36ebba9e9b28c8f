// The receiver's side: one pull at a time, of the newest copy. The
// platform file connects to pull_address():pull_port(), sends pull_request
// once connected, feeds every byte it reads to pull_received and closes
// when a call gives PULL_DONE or PULL_FAILED; pull_check runs the time-outs
// on the caller's millisecond tick. A new pull, or pull_cancel, drops the
// one running (the newest copy wins).
//
// Time-outs: the connection must be made within PULL_STALL_MS, the
// answer's first bytes must come within PULL_STALL_MS of it, and once bytes
// flow a stall of PULL_STALL_MS fails the pull: a peer that takes the
// connection and says nothing is given up as soon as one that stops.
//
// Waiting one's turn: a sender whose answering connections are all taken
// answers STREAM_BUSY. The pull then stays running without a connection
// (pull_waiting_turn): the platform closes it, and connects anew once
// pull_connect_due says so (PULL_RETRY_MS later), sending the same request,
// for as long as PULL_TURN_MS from the pull's start allows.
#pragma once
#include <stdint.h>

#include "content/bundle.h"
#include "content/stream.h"
#include "net/offer.h"

enum { PULL_STALL_MS = 5000, PULL_TURN_MS = 30000, PULL_RETRY_MS = 500 };

enum PullResult {
    PULL_IDLE,    // no pull
    PULL_RUNNING, // under way
    PULL_DONE,    // pull_take has the copy
    PULL_FAILED   // pull_reason says why; pull_fallback has the classic text, if any
};

enum PullFailure {
    PULL_OK,
    PULL_UNREACHABLE, // no connection could be made (nothing listens, blocked, gone)
    PULL_STALLED,     // no connection, no answer or no further byte for PULL_STALL_MS
    PULL_STREAM,      // the answer was refused or faulty: pull_stream_failure
    PULL_NOTHING,     // the copy holds no kind this receiver takes
    PULL_BAD_TEXT,    // its text or HTML is not UTF-8 without a zero byte
    PULL_NO_MEMORY
};

// What to fetch.
struct PullAsk {
    uint32_t address;   // the sender's IPv4 address, network order
    uint16_t port;      // its TCP port
    uint64_t sender_id; // the copy; 0 with `tag` to ask by pairing tag
    uint32_t sequence;
    uint16_t tag;
    uint32_t kinds;           // bit (1 << kind) for each kind wanted
    uint64_t limit;           // bytes at most
    const unsigned char *key; // the group key in sealed mode, else null
    const char *fallback;     // the classic text to write if the pull fails, or null
};

// Starts a pull, dropping the one running. `passphrase` goes in a plain
// request; `wall_ms` is the wall clock (the request's time stamp). 0, or -1
// when no memory could be had (nothing runs then; the fallback is kept).
int pull_begin(const PullAsk *ask, const char passphrase[32], uint64_t wall_ms, uint32_t now_ms);

// The state of the pull (PULL_IDLE when none was begun or it was taken).
PullResult pull_state();

// Counts each pull begun, so a platform can tell an old connection's
// events from the current one's.
uint32_t pull_generation();

uint32_t pull_address();
uint16_t pull_port();

// The request to send once connected (valid while the pull runs).
const unsigned char *pull_request(uint32_t *size);

// The connection is made: the answer is awaited from now.
void pull_connected(uint32_t now_ms);

// 1 while the running pull waits its turn after a busy answer: it has no
// connection (the platform closes the one that brought the answer).
int pull_waiting_turn();

// 1 when the pull's turn to ask again has come; the platform then connects
// as at the start and sends pull_request once connected. Asks once: the
// pull is connecting from then on.
int pull_connect_due(uint32_t now_ms);

// Bytes read; the connection could not be made; the peer closed.
PullResult pull_received(const unsigned char *data, uint32_t size, uint32_t now_ms);
PullResult pull_unreachable();
PullResult pull_closed();

// Runs the time-outs: PULL_FAILED when one struck now (a pull waiting its
// turn has none).
PullResult pull_check(uint32_t now_ms);

// Milliseconds until the time-out, or until the turn to ask again (0: now),
// -1 when no pull runs.
int32_t pull_wait_ms(uint32_t now_ms);

// The classic datagram of the copy being pulled came after its offer:
// `text` is kept to write should the pull fail (when the pull's copy has
// pairing tag `tag`, comes from `address` and holds no classic text yet).
void pull_late_fallback(uint32_t address, uint16_t tag, const char *text);

// Drops the running pull (a newer copy was taken): no fallback is written.
void pull_cancel();

// Drops the running pull as the program ends: pull_cancel without its log
// line (no newer copy came).
void pull_stop();

// After PULL_DONE: moves the copy into *out (empty before) and returns the
// manifest's image size; the pull is idle afterwards.
void pull_take(ContentBundle *out, uint32_t *width, uint32_t *height);

// After PULL_FAILED: the classic text to write instead, or null; valid until
// the next pull_begin. Calling it ends the failed pull (idle afterwards).
const char *pull_take_fallback();

// Why the last pull failed, in words for the log and the status window.
PullFailure pull_failure();
StreamFailure pull_stream_failure();
const char *pull_reason();

// Bytes of the copy expected (once its manifest came) and received.
uint64_t pull_expected();
uint64_t pull_received_bytes();

// The copy being pulled (sender id 0 when asked by tag and no answer yet).
uint64_t pull_sender_id();
uint32_t pull_sequence();

// The part of `kind` of every later pull goes to `sink` (null: into the
// bundle pull_take gives), so that a platform builds its own form of it as
// the bytes arrive. A part in a sink is complete there at PULL_DONE and is
// taken from the sink before pull_take, which drops what is left; a text's
// sink that refuses its part makes the pull fail with PULL_BAD_TEXT.
void pull_set_sink(uint32_t kind, const StreamSink *sink);

// The bytes of the part of `kind` the pull asked for, once its manifest
// came (0 without); valid until the next pull_begin.
uint32_t pull_part_size(uint32_t kind);

// Forgets everything but the sinks (tests).
void pull_reset();
