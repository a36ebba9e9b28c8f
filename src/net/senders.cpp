// The receiver's table of frame senders (see senders.h). A linear pass over
// a few dozen entries costs less than one datagram's copy.
#include "net/senders.h"

namespace {

struct Sender {
    int in_use;
    uint64_t id; // any value: a sender id 0 is judged like every other
    uint32_t highest;
    uint32_t used; // the table's clock when last taken from
};

Sender senders[SENDER_TABLE_SIZE];
uint32_t clock;

Sender *find(uint64_t id) {
    for (int i = 0; i < SENDER_TABLE_SIZE; i++) {
        if (senders[i].in_use && senders[i].id == id) {
            return &senders[i];
        }
    }
    return nullptr;
}

// A free entry, else the one taken from least recently. The clock's
// wrap-around is harmless: ages are compared as differences.
Sender *room() {
    Sender *oldest = &senders[0];
    for (int i = 0; i < SENDER_TABLE_SIZE; i++) {
        if (!senders[i].in_use) {
            return &senders[i];
        }
        if (clock - senders[i].used > clock - oldest->used) {
            oldest = &senders[i];
        }
    }
    return oldest;
}

} // namespace

int sender_is_newer(uint64_t sender_id, uint32_t sequence) {
    const Sender *sender = find(sender_id);
    return sender == nullptr || sequence > sender->highest;
}

void sender_taken(uint64_t sender_id, uint32_t sequence) {
    Sender *sender = find(sender_id);
    if (sender == nullptr) {
        sender = room();
        sender->in_use = 1;
        sender->id = sender_id;
        sender->highest = sequence;
    } else if (sequence > sender->highest) {
        sender->highest = sequence;
    }
    sender->used = ++clock;
}

void senders_reset() {
    for (int i = 0; i < SENDER_TABLE_SIZE; i++) {
        senders[i].in_use = 0;
    }
    clock = 0;
}
