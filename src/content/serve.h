// The sender's side of pulls: the one copy it serves (its newest, for 10
// minutes at most) and a table of TCP connections, each fed with the bytes
// it received and asked for the bytes to send. The platform file only moves
// bytes: it accepts when serve_accept gives a slot, reads into
// serve_received, writes what serve_output holds (or hands what serve_lend
// lends to a thread of its own) and reports it with serve_sent, and closes a
// slot whenever a call says so. Every call is made on one thread. Every
// time-out is driven by the caller's millisecond tick (a wrapping count).
//
// Bounds: SERVE_CONNECTIONS connections at once, of which at most
// SERVE_ANSWERING send a copy; a request that comes while that many do gets
// the short answer STREAM_BUSY, and its receiver asks again a moment later
// (its pull waits its turn). A connection must have sent its whole request
// within SERVE_REQUEST_MS, may send no byte beyond it, is closed when its
// peer takes nothing for SERVE_STALL_MS and in any case after
// SERVE_CONNECTION_MS. A newcomer to a full table takes the place of the
// oldest connection that has not yet asked for anything (idle or garbage
// ones) and has been open SERVE_EVICT_AFTER_MS at least: a receiver's
// request comes right after its connection, and one of a crowd whose
// request is not read yet is not evicted by the next of the crowd. When no
// connection may give way, the newcomer waits in the listen queue until one
// ends or may give way (serve_wait_ms counts that moment too).
#pragma once
#include <stdint.h>

#include "content/bundle.h"
#include "net/offer.h"
#include "net/seal.h"

enum {
    SERVE_CONNECTIONS = 64,
    SERVE_ANSWERING = 48,
    SERVE_KEEP_MS = 10 * 60 * 1000,
    SERVE_REQUEST_MS = 5000,
    SERVE_EVICT_AFTER_MS = 1000,
    SERVE_STALL_MS = 10000,
    SERVE_CONNECTION_MS = 120000,
    // Chunks handed to the platform at a time (serve_output) by a sealed
    // answer, which holds a buffer of that many (about 256 KiB). A plain
    // answer is sent from the copy's own block, as much at a time as the
    // platform takes.
    SERVE_SEND_CHUNKS = 4,
    // The largest copy laid out once as the plain answer of every receiver.
    // Beyond it an answer is built as it goes: laying out 16 MB first held
    // the first byte back 13 ms, and the pull took 58 ms where it takes 42.
    SERVE_SHARED_MAX = 4 << 20
};

// What the platform does next with a connection.
enum ServeStep {
    SERVE_READ, // wait for more bytes from the peer
    SERVE_SEND, // serve_output has bytes to send
    SERVE_CLOSE // close the connection (all was sent, or it is to end)
};

// How a copy goes out.
enum ServeChoice {
    SERVE_AS_FRAME,     // classic datagram and plain frame, as without offers
    SERVE_AS_OFFER,     // classic datagram (if a text) and an offer
    SERVE_BEYOND_LIMIT, // too large for NUM_ContentLimitKB: as a frame, and said so
    SERVE_OFFERS_OFF,   // NUM_ContentLimitKB is 0, or no frames
    SERVE_NO_LISTENER   // offers wanted, but the listening socket is not open:
                        // as before offers, and said so
};

// What the sender's settings and its listener say about offers: the
// values as the settings table holds them.
struct ServeRules {
    int32_t limit_kb;    // NUM_ContentLimitKB
    int32_t send_frames; // NUM_SendFrames
    int32_t sealed;      // NUM_Sealed
    int listening;       // the listening socket is open: a copy can be served
                         // (serve_offers_wanted does not look at it: it decides
                         // whether the socket is opened at all)
};

// 1 when the settings let copies be offered: NUM_ContentLimitKB above 0,
// and frames on (NUM_SendFrames, or sealed mode), since an offer is a frame.
int serve_offers_wanted(const ServeRules *rules);

// The choice for `bundle` (its text UTF-8, whole) whose plain frame would
// carry `frame_text_length` bytes of it (after the classic cut): an offer
// when it holds an image or HTML, or its whole text does not go into a
// plain frame of at most OFFER_FRAME_PAYLOAD_MAX bytes. A shorter text goes
// in its frame as before, cut as the classic datagram is cut. An offer is a
// frame: without frames (NUM_SendFrames 0, not sealed) the wire stays
// classic (SERVE_OFFERS_OFF); without the listener nothing could be served,
// and an offer would name a port where nothing of ours listens
// (SERVE_NO_LISTENER). Either way no offer goes, whatever the copy's size.
ServeChoice serve_choice(const ContentBundle *bundle, uint32_t frame_text_length,
                         const ServeRules *rules);

// Copies of each offer for a NUM_FrameRepeats value (net/offer.h's
// offer_copies: as many as of a frame, at least 5).
uint32_t serve_offer_copies(int32_t repeats_setting);

// The manifest of `bundle` for an offer: every present part with its size
// and SHA-256, the TCP `port`, the image's `width` x `height`. 0, or -1
// when a hash could not be had.
int serve_manifest(const ContentBundle *bundle, uint16_t port, uint32_t width, uint32_t height,
                   Offer *out);

// Makes the bundle (moved in: `bundle` is empty afterwards) the copy that is
// served, as copy `sequence` of `sender_id` with its pairing `tag`, and its
// `manifest`. The copy before is forgotten; connections still sending it
// end (serve_expired hands them out).
void serve_set_copy(ContentBundle *bundle, uint64_t sender_id, uint32_t sequence, uint16_t tag,
                    const Offer *manifest, uint32_t now_ms);

// Forgets the copy (offers turned off, the program ends): every later
// request is refused.
void serve_clear();

// 1 while a copy younger than SERVE_KEEP_MS is held.
int serve_has_copy(uint32_t now_ms);

// A connection waits to be accepted: its slot, or -1 when it is to stay in
// the listen queue (every slot holds a connection that has asked). When
// *evict is not -1 the platform closes that slot's connection first (the
// slot is the new one's).
int serve_accept(uint32_t now_ms, int *evict);

// 1 when serve_accept would give a slot now (a free one, or one to evict):
// the platform accepts a waiting connection only then.
int serve_can_accept(uint32_t now_ms);

// `size` bytes came on `slot`. `passphrase` judges a plain request; `key`,
// when not null, means sealed mode (only sealed requests are answered, and
// the answer is sealed under it). `wall_ms` is the wall clock.
ServeStep serve_received(int slot, const unsigned char *data, uint32_t size,
                         const char passphrase[32], const unsigned char *key, uint64_t wall_ms,
                         uint32_t now_ms);

// The bytes to send on `slot` now (valid until the next serve call), or
// null with *size 0 when there are none.
const unsigned char *serve_output(int slot, uint32_t *size);

// The same bytes lent out, for a send on another thread: they stay valid,
// unchanged, until the slot's serve_sent (bytes may be 0) or serve_closed,
// whatever other serve calls come meanwhile (a newer copy, serve_clear).
// Until then serve_expired does not hand the slot out and its time-outs
// wait; the platform calls no serve function for the slot but those two.
const unsigned char *serve_lend(int slot, uint32_t *size);

// 1 when the slot's bytes are worth lending: an answer sent from the copy's
// shared layout, which goes in a few long spans. A copy beyond
// SERVE_SHARED_MAX is answered as sealed ones are, a few chunks at a time
// from the connection's own buffer, and those are best sent by the caller
// itself: handing each few chunks to another thread and taking the report
// back costs more than the send.
int serve_lend_pays(int slot);

// `bytes` of serve_output went out. SERVE_SEND while more are to go,
// SERVE_CLOSE when the answer is complete or its copy was replaced by a
// newer one (the platform closes after it).
ServeStep serve_sent(int slot, uint32_t bytes, uint32_t now_ms);

// The platform closed `slot` (the peer went, an error): it is free again.
void serve_closed(int slot);

// A slot whose connection is to be closed now for a time-out or because
// its copy was replaced, or -1. The slot is freed by this call; call until
// -1. A slot whose bytes are lent is never handed out.
int serve_expired(uint32_t now_ms);

// Milliseconds until the next time-out or the next moment a connection may
// give way to a newcomer (0: now), or -1 when none is armed.
int32_t serve_wait_ms(uint32_t now_ms);

// Connections open now (tests, status).
int serve_open_count();

struct ServeCounts {
    uint32_t answered; // answers sent whole
    uint32_t refused;  // short refusals (the busy ones included)
    uint32_t busy;     // short answers STREAM_BUSY
    uint32_t dropped;  // closed for garbage, a time-out or eviction
};
void serve_counts(ServeCounts *out);

// Forgets the copy and every connection, lent bytes included (tests).
void serve_reset();
