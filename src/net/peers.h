// Peers: PCs that each datagram also goes to by unicast, for the PCs no
// broadcast reaches (over a VPN, on another subnet, at another site).
//
// Listed peers come from STR_Peers: host names or IPv4 addresses separated
// by blanks or commas, at most PEERS_MAX entries within PEERS_TEXT_MAX bytes.
// Names are resolved off the GUI thread by the system side (peers_resolver_*,
// in peers_resolve_win32.cpp / peers_resolve_posix.cpp): at start, when the
// PC's addresses change, when the list changes and every PEERS_RESOLVE_MS
// (PEERS_RETRY_MS while a name does not resolve).
//
// Learned peers: a datagram taken (right passphrase, or a sealed frame that
// verifies) from an address outside every segment of this PC came by unicast;
// that address is answered as a peer for PEER_LEARNED_MS after the last such
// datagram, so only one of two PCs needs the other in its list. At most
// PEERS_LEARNED_MAX are kept.
//
// Everything but the resolver runs on the GUI thread (the Linux program's one
// thread). Addresses are IPv4 in network byte order.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
    PEERS_MAX = 16,
    PEERS_TEXT_MAX = 255,
    PEER_NAME_MAX = 253, // the longest DNS name
    PEER_LABEL_MAX = 63, // the longest part between dots
    PEER_NAME_SIZE = PEER_NAME_MAX + 1,
    PEERS_LEARNED_MAX = 64,
    PEER_LEARNED_MS = 10 * 60 * 1000,
    PEERS_RESOLVE_MS = 5 * 60 * 1000,
    PEERS_RETRY_MS = 30 * 1000,
    PEER_ERROR_SIZE = 80,
    PEERS_MESSAGE_SIZE = 384
};

// Why an entry of the list is not used.
enum PeerProblem {
    PEER_VALID,
    PEER_TOO_LONG,      // a name over 253 bytes, or a part of it over 63
    PEER_HAS_SPACE,     // a full-width space inside (it separates nothing)
    PEER_BAD_CHARACTER, // a byte no host name has
    PEER_BAD_NAME,      // an empty part ("a..b"), a part beginning or ending with '-'
    PEER_BAD_ADDRESS,   // digits and dots that are no IPv4 address ("10.1", "10.0.0.300")
    PEER_PAST_COUNT,    // after the 16th entry
    PEER_PAST_LENGTH    // reaching past the list's 255 bytes
};

// Why a listed peer with an address gets nothing.
enum PeerSkip { PEER_USED, PEER_SKIP_OWN, PEER_SKIP_BROADCAST, PEER_SKIP_MULTICAST };

struct Peer {
    char name[PEER_NAME_SIZE]; // as written in the list
    int is_name;               // 0: an IPv4 address as written
    int resolved;              // `address` holds an address
    uint32_t address;
    int error; // the last resolution's error, 0 when it resolved
    char error_text[PEER_ERROR_SIZE];
    PeerSkip skip;
    int heard; // a datagram came from `address`
    uint32_t heard_ms;
    uint32_t heard_day_seconds;
    int send_error; // the last send to it failed with this (0: it went)
};

struct LearnedPeer {
    uint32_t address;
    uint32_t learned_ms; // first taken from it
    uint32_t learned_day_seconds;
    uint32_t taken_ms; // last taken from it
};

// One name's answer from the resolver.
struct PeerResolution {
    char name[PEER_NAME_SIZE];
    uint32_t address; // when error is 0
    int error;
    char error_text[PEER_ERROR_SIZE];
};

// ---- the list ----------------------------------------------------------

// Told of each entry the parse does not keep: its `length` bytes at `entry`
// (not terminated) and why.
typedef void (*PeerDropped)(const char *entry, size_t length, PeerProblem problem, void *context);

// Splits `text` at blanks and commas and keeps the valid entries, in order,
// in `out` (room for PEERS_MAX); returns how many. Each entry left out goes
// to `dropped` (may be null). An entry given twice is kept once.
int peers_parse(const char *text, Peer *out, PeerDropped dropped, void *context);

// What a user reads for a problem ("長すぎます", ...).
const char *peer_problem_text(PeerProblem problem);

// The settings dialog's check of a list as typed: 0 when every entry is
// valid, there are at most 16 and the list is at most 255 bytes; else -1
// and the message to show, naming the first fault, in `message`.
int peers_check(const char *text, char *message, size_t size);

// ---- state (GUI thread) --------------------------------------------------

// Brings the peers up to date; the sends, the receives and the status call
// it first. A changed STR_Peers is parsed again (each entry dropped is
// logged by name) and its names resolved; a change of the PC's addresses
// (reach.h) has the names resolved again and the skips looked at anew; the
// resolver's newest answers are taken; learned peers past PEER_LEARNED_MS go.
void peers_follow(uint32_t now_ms, uint32_t day_seconds);

// Has the names resolved again now (the settings dialog's OK).
void peers_resolve_again();

// Takes resolver answers (what peers_follow does with them; tests call it).
void peers_resolved(const PeerResolution *results, int count);

// A datagram from `source`; `taken` when it carried the right passphrase or
// verified as sealed. A listed peer's last-heard follows every datagram; a
// taken one from outside every segment teaches a learned peer.
void peers_heard(uint32_t source, int taken, uint32_t now_ms, uint32_t day_seconds);

// Where each datagram also goes: the listed peers with an address that is not
// skipped, then the learned ones, each address once.
int peers_target_count();
uint32_t peers_target(int index);

// A send to peers_target(index) went (`error` 0) or failed with `error`.
// A peer that cannot be reached is the peer's trouble, not the socket's.
void peers_sent(int index, int error);

int peers_listed_count();
const Peer *peers_listed(int index);
int peers_learned_count();
const LearnedPeer *peers_learned(int index);

// The wait before the next resolution of names whose answers were `results`.
uint32_t peers_resolve_wait_ms(const PeerResolution *results, int count);

// Forgets everything (tests).
void peers_reset();

// ---- system side (peers_resolve_win32.cpp, peers_resolve_posix.cpp) ------

// Hands `count` names to the resolver (copied) and has it resolve them now,
// then again after peers_resolve_wait_ms of its answers, until the next
// request. A count of 0 stops it. Never blocks on the lookups.
void peers_resolver_request(const char (*names)[PEER_NAME_SIZE], int count);

// The answers of the resolver's latest round into `out` (room for
// PEERS_MAX), once per round: their count, or -1 when nothing new came.
int peers_resolver_take(PeerResolution *out);

// One name's lookup, as the resolver makes it on its thread: 0 and the
// first IPv4 address, or the system's error code and its text.
typedef int (*PeerLookup)(const char *name, uint32_t *address, char *error_text, size_t size);

// Test seam: lookups go to `lookup` from now on; null restores the system's.
void peers_resolver_set_lookup(PeerLookup lookup);
