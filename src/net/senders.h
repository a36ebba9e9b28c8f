// The receiver's table of frame senders: for each sender id it has taken a
// frame from, the highest sequence number taken. A frame whose sequence is
// not higher is a repeat or an older copy; a sender id not in the table is a
// sender that has (re)started and is taken.
#pragma once
#include <stdint.h>

// Senders remembered at once; when a new one comes to a full table, the one
// taken from least recently gives way.
enum { SENDER_TABLE_SIZE = 64 };

// 1 when a frame of `sequence` from `sender_id` would be new: the sender is
// not in the table, or `sequence` is above its highest taken.
int sender_is_newer(uint64_t sender_id, uint32_t sequence);

// Records that a frame of `sequence` from `sender_id` was taken.
void sender_taken(uint64_t sender_id, uint32_t sequence);

// Forgets every sender.
void senders_reset();
