// The request: what a receiver sends on a TCP connection to the sender of
// an offer, naming the copy (sender id and sequence, or the pairing tag of
// its classic datagram) and the kinds it wants. 64 bytes plain (the
// passphrase field at the end), 60 sealed (a nonce and a GCM tag over the
// 32 header bytes: nothing but a member can make a sender do more than
// refuse). Layout in docs/protocol.md.
#pragma once
#include <stdint.h>

#include "net/seal.h"

enum {
    REQUEST_HEADER_SIZE = 32,
    REQUEST_PLAIN_SIZE = 64,
    REQUEST_SEALED_SIZE = 60,
    REQUEST_MAX_SIZE = 64,
    REQUEST_MODE_PLAIN = 1,
    REQUEST_MODE_SEALED = 2
};

struct ContentRequest {
    uint32_t mode;      // REQUEST_MODE_*
    uint64_t sender_id; // the copy's sender id; 0 when asked by tag
    uint32_t sequence;  // its sequence; 0 when asked by tag
    uint16_t tag;       // the pairing tag when asked by tag, else 0
    uint32_t kinds;     // bit (1 << kind) for each kind wanted
    uint64_t time_ms;   // the receiver's clock (sealed mode's 5-minute window)
};

// Builds the plain request into `out` (REQUEST_PLAIN_SIZE bytes); its size.
uint32_t build_plain_request(unsigned char *out, const ContentRequest *request,
                             const char passphrase[32]);

// Builds the sealed request (REQUEST_SEALED_SIZE bytes); its size, or 0
// when no nonce or no encryption could be had.
uint32_t build_sealed_request(unsigned char *out, const ContentRequest *request,
                              const unsigned char key[SEAL_KEY_SIZE]);

// The size the request that begins with `size` bytes at `data` has: 0 while
// fewer than 6 bytes are there, -1 when they are no request's beginning
// (magic, version, mode), else REQUEST_PLAIN_SIZE or REQUEST_SEALED_SIZE.
int32_t request_size(const unsigned char *data, uint32_t size);

enum RequestVerdict {
    REQUEST_OK,
    REQUEST_MALFORMED,  // not a request, or asking for nothing
    REQUEST_OTHER_MODE, // plain where sealed is wanted, or the other way
    REQUEST_NOT_FOR_US, // plain: another passphrase; sealed: the tag does not verify
    REQUEST_STALE,      // sealed: time stamp more than 5 minutes from the clock
    REQUEST_FAILED      // the cryptographic library failed
};

// Judges a whole request (request_size bytes). `key` null: plain mode,
// judged by `passphrase`; else sealed mode under `key`, its time stamp
// against `now_ms` (the wall clock). Fills *out for REQUEST_OK.
RequestVerdict check_request(const unsigned char *data, uint32_t size, const char passphrase[32],
                             const unsigned char *key, uint64_t now_ms, ContentRequest *out);

const char *request_verdict_message(RequestVerdict verdict);
