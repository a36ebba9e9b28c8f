// What waits for sealed mode's key: while the group key is derived (at
// every start and after every change of the passphrase) the newest local
// copy, and the newest sealed frame of each of a few senders, are kept
// here and handed back once the key is ready, in the order they came.
#pragma once
#include <stdint.h>

enum {
    SEAL_WAIT_SENDERS = 4,      // senders whose newest frame is kept
    SEAL_WAIT_MAX_AGE_MS = 5000 // a frame older than this is dropped
};

// Keeps a copy of `length` UTF-8 bytes of `utf8` in place of any copy that
// waits. 0, or -1 when no memory could be had (nothing waits then).
int seal_wait_hold_copy(const char *utf8, uint32_t length);

// Keeps a copy of the `size`-byte sealed frame from `source` (IPv4, network
// order), of sender `sender_id` and sequence `sequence` as its unverified
// header says, received at `now_ms`. It replaces the waiting frame of that
// sender unless that one has a higher sequence (a late repeat of an older
// copy); a new sender takes a free place or that of the frame that came
// first. 0 when it waits, 1 when a newer frame of the sender already
// waits, -1 when no memory could be had.
int seal_wait_hold_frame(const unsigned char *frame, uint32_t size, uint32_t source,
                         uint64_t sender_id, uint32_t sequence, uint32_t now_ms);

// Hands a waiting copy to the sender; its bytes are freed after the call.
typedef void (*SealWaitSend)(const char *utf8, uint32_t length);
// Hands a waiting frame to the receiver's judgement; it may be decrypted in
// place, and it is freed after the call.
typedef void (*SealWaitJudge)(unsigned char *frame, uint32_t size, uint32_t source);

// The key is ready: frames that came before the waiting copy (the user's
// copy is newer, it wins) or more than SEAL_WAIT_MAX_AGE_MS before `now_ms`
// are dropped; then the copy goes to `send` and the frames that came after
// it go to `judge`, in the order they came. Each is taken out before its
// call, so a call may hold anew. Returns how many items were handed on.
int seal_wait_release(uint32_t now_ms, SealWaitSend send, SealWaitJudge judge);

// 1 while a copy or a frame waits.
int seal_wait_pending();

// Frees everything that waits (sealed mode turned off, tests).
void seal_wait_drop();
