// Frames a receiver missed, per host, from gaps in each sender's sequence
// numbers: a measure of the link's loss that a user can read (the status
// window shows it). A number counts as missed when a later one of the same
// sender has come and it has not; should it still come (the network
// reordered them), it no longer counts. A sender not heard before, or
// forgotten, starts without a gap. Times are the caller's milliseconds.
#pragma once
#include <stdint.h>

enum {
    MISSED_WINDOW_MS = 10 * 60 * 1000, // what "the last 10 minutes" counts
    MISSED_BUCKET_MS = 60 * 1000,      // the window's resolution
    MISSED_SENDERS = 64,               // senders remembered; the least recent gives way
    MISSED_LATE_RANGE = 64             // how far back a late frame is still recognised
};

// A frame from `address` (IPv4, any byte order, as the caller keeps it) of
// `sender_id` and `sequence` passed its checks: taken, or dropped as a
// repeat or an older copy.
void missed_frame_heard(uint32_t address, uint64_t sender_id, uint32_t sequence, uint32_t now_ms);

// Frames from `address` missed within MISSED_WINDOW_MS before `now_ms`
// (every sender at that address together); -1 when no frame was heard
// from it.
int32_t missed_frames(uint32_t address, uint32_t now_ms);

// Forgets everything (tests).
void missed_reset();
