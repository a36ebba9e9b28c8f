// Reach: where each datagram goes and which source addresses are this host's.
//
// Every datagram goes out once to the broadcast address of each IPv4
// interface that is up (a directed broadcast reaches its own segment only,
// and 255.255.255.255 leaves by the default route's interface only), and to
// 255.255.255.255 when no interface gives a target. Addresses and masks are
// in network byte order, as the system hands them out.
#pragma once
#include <stdint.h>

enum {
    REACH_NAME_SIZE = 48,
    REACH_MAX_INTERFACES = 32, // addresses of a listing taken; more are left out
    REACH_MAX_OWN = 64
};

// 255.255.255.255, the same in either byte order.
const uint32_t REACH_BROADCAST = 0xFFFFFFFFu;

// How a listing was had.
enum ReachSource {
    REACH_NOT_LISTED,
    REACH_ADAPTERS_ADDRESSES,
    REACH_ADAPTERS_INFO,
    REACH_GETIFADDRS // the Linux program's listing
};

// One IPv4 address of an interface as the system lists it.
struct ReachInterface {
    char name[REACH_NAME_SIZE];
    uint32_t address;
    uint32_t mask;
    int up;       // operational; a listing without states gives 1
    int loopback; // the software loopback interface
};

// Records an address found at start (the host name's addresses): one of the
// host's own while no listing could be had. Returns 0, or -1 when the table
// is full.
int reach_add_start_address(uint32_t address);

// Takes a fresh listing (`source` REACH_NOT_LISTED with count 0 when no call
// could list the interfaces). Returns 1 when the targets or the own addresses
// changed, else 0.
int reach_set_interfaces(const ReachInterface *list, int count, ReachSource source);

// The targets of every datagram, each broadcast address once: never 0, since
// 255.255.255.255 stands in when no interface gives one.
int reach_target_count();
uint32_t reach_target(int index);
// The interface a target was had from (the first of several on one subnet),
// or null for 255.255.255.255 standing in.
const ReachInterface *reach_target_interface(int index);

// 1 when `address` is one of this host's: an address of the last listing
// (any interface, up or not, loopback included), or a start address while
// nothing could be listed.
int reach_is_own(uint32_t address);
int reach_start_address_count();
ReachSource reach_source();

// 1 when `address` lies in the subnet of an interface of the last listing
// that is up (not loopback): a host a broadcast of ours reaches, or one of
// ours. Else 0, also while nothing is listed.
int reach_on_segment(uint32_t address);

// Moves whenever a listing changed the targets or the own addresses; a
// reader compares it for inequality.
uint32_t reach_serial();

// The broadcast address of an interface's address, or 0 when it gives no
// target: down, loopback, no address, or a /31 or /32 link.
uint32_t reach_broadcast_of(const ReachInterface *entry);

// A send went out at `now_ms`: its broadcasts may come back for a while.
void reach_sent(uint32_t now_ms);

// 1 when a datagram from `source` must wait for a fresh listing before it is
// judged: the source is none of the listed addresses, and either nothing
// tells us of address changes (`watching` 0) or our own broadcasts may still
// be coming back (a send within REACH_ECHO_MS). A new address that the watch
// has not yet reported is then found before its echo is taken for a peer's.
int reach_recheck_source(uint32_t source, uint32_t now_ms, int watching);

// REACH_SAME_COPY_MS: the copies of one datagram that come by several
// paths arrive within a few milliseconds of each other, while a sender's
// hold-off (2 ticks by default) keeps a second copy of the same text at
// least 200 ms after the first.
enum { REACH_ECHO_MS = 2000, REACH_SAME_COPY_MS = 150 };

// 1 when the `size` bytes of an accepted classic datagram are the same as
// those of the last one accepted, within REACH_SAME_COPY_MS of it: the same
// copy, come by a second path (a sender on two of our segments, or two of
// our interfaces on one). Else 0, and the datagram is the last one accepted.
int reach_same_copy(const unsigned char *datagram, uint32_t size, uint32_t now_ms);

// Forgets everything (tests).
void reach_reset();

// ---- system side (reach_win32.cpp, ...) ------------------------------------

// Lists the system's interfaces now and takes the listing; returns what
// reach_set_interfaces returned. Writes a log line for each target whenever
// the targets change.
int reach_refresh();

// Starts watching the system's addresses (once): each change makes
// reach_change_pending() return 1. Returns 0, or -1 when the system offers
// no way to watch; reach_follow then lists before every send and receive.
int reach_watch();
// 1 while the watch is in place.
int reach_watching();

// 1 once after each change the watch saw (and clears it), else 0.
int reach_change_pending();

// Lists again when the watch saw a change or nothing watches; the sends and
// receives call it first. Returns what reach_refresh returned, or 0.
int reach_follow();
