// Reach: the targets of every datagram and the host's own addresses, from
// the interfaces the system lists.
#include "net/reach.h"

#include <string.h>

namespace {

ReachInterface interfaces[REACH_MAX_INTERFACES];
int interface_count;
ReachSource source = REACH_NOT_LISTED;

// Target i was had from interfaces[target_from[i]]; -1 for 255.255.255.255.
uint32_t targets[REACH_MAX_INTERFACES];
int target_from[REACH_MAX_INTERFACES];
int target_count;

uint32_t start_addresses[REACH_MAX_OWN];
int start_count;

int has_sent;
uint32_t last_sent_ms;
uint32_t serial;

int has_accepted;
uint64_t last_accepted_hash;
uint32_t last_accepted_size;
uint32_t last_accepted_ms;

// FNV-1a: a datagram's fingerprint. Two different texts that collide
// within a second cost one of them, which a hostile host could as well
// have dropped by sending it first.
uint64_t fingerprint(const unsigned char *data, uint32_t size) {
    uint64_t hash = 14695981039346656037ull;
    for (uint32_t i = 0; i < size; i++) {
        hash = (hash ^ data[i]) * 1099511628211ull;
    }
    return hash;
}

// Host-order view of a network-order value, whatever this machine's order.
uint32_t host_order(uint32_t network) {
    const unsigned char *b = (const unsigned char *)&network;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// Fills the targets from the interfaces: each broadcast address once, in the
// listing's order, so two interfaces on one subnet send one datagram there.
void compute_targets() {
    target_count = 0;
    for (int i = 0; i < interface_count; i++) {
        uint32_t broadcast = reach_broadcast_of(&interfaces[i]);
        if (broadcast == 0) {
            continue;
        }
        int seen = 0;
        for (int t = 0; t < target_count; t++) {
            seen |= targets[t] == broadcast;
        }
        if (!seen) {
            targets[target_count] = broadcast;
            target_from[target_count] = i;
            target_count++;
        }
    }
    if (target_count == 0) {
        targets[0] = REACH_BROADCAST;
        target_from[0] = -1;
        target_count = 1;
    }
}

} // namespace

int reach_add_start_address(uint32_t address) {
    if (start_count >= REACH_MAX_OWN) {
        return -1;
    }
    start_addresses[start_count++] = address;
    return 0;
}

uint32_t reach_broadcast_of(const ReachInterface *entry) {
    uint32_t address = host_order(entry->address);
    uint32_t mask = host_order(entry->mask);
    // A /31 or /32 link (point-to-point, many VPNs) has no broadcast address.
    if (!entry->up || entry->loopback || address == 0 || (address >> 24) == 127 ||
        mask >= 0xFFFFFFFEu) {
        return 0;
    }
    return entry->address | ~entry->mask;
}

int reach_set_interfaces(const ReachInterface *list, int count, ReachSource new_source) {
    if (count > REACH_MAX_INTERFACES) {
        count = REACH_MAX_INTERFACES;
    }
    if (count < 0) {
        count = 0;
    }
    int changed = count != interface_count || new_source != source;
    for (int i = 0; !changed && i < count; i++) {
        changed = memcmp(&list[i], &interfaces[i], sizeof list[i]) != 0;
    }
    if (count > 0) {
        memcpy(interfaces, list, (size_t)count * sizeof list[0]);
    }
    for (int i = 0; i < count; i++) {
        interfaces[i].name[REACH_NAME_SIZE - 1] = '\0';
    }
    interface_count = count;
    source = new_source;
    compute_targets();
    if (changed) {
        serial++;
    }
    return changed;
}

int reach_target_count() {
    if (target_count == 0) {
        compute_targets();
    }
    return target_count;
}

uint32_t reach_target(int index) {
    if (index < 0 || index >= reach_target_count()) {
        return REACH_BROADCAST;
    }
    return targets[index];
}

const ReachInterface *reach_target_interface(int index) {
    if (index < 0 || index >= reach_target_count() || target_from[index] < 0) {
        return nullptr;
    }
    return &interfaces[target_from[index]];
}

// A listing is the whole truth about the host's addresses: one that was
// dropped (a DHCP lease moved on) may by now be another host's, whose
// datagrams must not be taken for our own. The start addresses stand in only
// while no call could list the interfaces.
int reach_is_own(uint32_t address) {
    for (int i = 0; source == REACH_NOT_LISTED && i < start_count; i++) {
        if (start_addresses[i] == address) {
            return 1;
        }
    }
    for (int i = 0; i < interface_count; i++) {
        if (interfaces[i].address == address) {
            return 1;
        }
    }
    return 0;
}

int reach_on_segment(uint32_t address) {
    for (int i = 0; i < interface_count; i++) {
        const ReachInterface *entry = &interfaces[i];
        if (entry->up && !entry->loopback && entry->address != 0 &&
            (address & entry->mask) == (entry->address & entry->mask)) {
            return 1;
        }
    }
    return 0;
}

uint32_t reach_serial() {
    return serial;
}

int reach_start_address_count() {
    return start_count;
}

ReachSource reach_source() {
    return source;
}

void reach_sent(uint32_t now_ms) {
    has_sent = 1;
    last_sent_ms = now_ms;
}

int reach_recheck_source(uint32_t source, uint32_t now_ms, int watching) {
    if (reach_is_own(source)) {
        return 0;
    }
    return !watching || (has_sent && now_ms - last_sent_ms < (uint32_t)REACH_ECHO_MS);
}

int reach_same_copy(const unsigned char *datagram, uint32_t size, uint32_t now_ms) {
    uint64_t hash = fingerprint(datagram, size);
    if (has_accepted && hash == last_accepted_hash && size == last_accepted_size &&
        now_ms - last_accepted_ms < (uint32_t)REACH_SAME_COPY_MS) {
        return 1;
    }
    has_accepted = 1;
    last_accepted_hash = hash;
    last_accepted_size = size;
    last_accepted_ms = now_ms;
    return 0;
}

void reach_reset() {
    has_sent = 0;
    has_accepted = 0;
    interface_count = 0;
    target_count = 0;
    start_count = 0;
    source = REACH_NOT_LISTED;
    serial++;
}
