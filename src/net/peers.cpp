// Peers by name or address, and the peers learned from what came by unicast
// (see peers.h).
//
// Order of events that matters: peers_follow runs first in every send,
// receive and status, on the GUI thread; it alone takes the resolver's
// answers, so the list, its addresses and the targets change only there and
// in peers_heard, never under a send's loop over the targets.
#include "net/peers.h"

#include <stdio.h>
#include <string.h>

#include "config/settings.h"
#include "diag/debug_log.h"
#include "net/reach.h"

namespace {

// A target comes from one listed or one learned peer, so room for both lists together is enough.
// SHOWN_ENTRY_MAX bounds how much of a refused entry peers_check quotes.
enum { TARGETS_MAX = PEERS_MAX + PEERS_LEARNED_MAX, SHOWN_ENTRY_MAX = 64 };

Peer listed[PEERS_MAX];
int listed_count;
LearnedPeer learned[PEERS_LEARNED_MAX];
int learned_count;

// The setting as last loaded; peers_follow compares it with STR_Peers to notice an edit.
char loaded_text[PEERS_SETTING_SIZE];
int loaded;
// The reach serial the skips were last judged under; a different one makes peers_follow judge them
// again.
uint32_t seen_reach_serial;

// Target i is listed[target_from[i]], or learned[-1 - target_from[i]].
uint32_t targets[TARGETS_MAX];
// The -1 keeps learned[0] apart from listed[0]: 2 means listed[2], -1 means learned[0], -3 means
// learned[2]. The values are indices, so they go stale when either list shifts.
int target_from[TARGETS_MAX];
int target_count;
// The list, the skips or the learned peers changed since the targets were
// made: peers_follow runs for every datagram and makes them only then.
bool targets_stale = true;

const char *const PROBLEM_TEXT[] = {
    "使えます",
    "長すぎます (名前は253バイト、ドットの間は63バイトまで)",
    "全角の空白があります (区切りは半角の空白かカンマです)",
    "名前に使えない文字があります",
    "名前の形が正しくありません",
    "IPv4アドレスとして正しくありません",
    "16個を超えています",
    "一覧の255バイトを超えています",
};
// peer_problem_text indexes the table by the enum's value without a range check. This catches a
// missing text but not two in the wrong order.
static_assert(sizeof PROBLEM_TEXT / sizeof PROBLEM_TEXT[0] == PEER_PAST_LENGTH + 1,
              "a text for every problem");

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
           c == '.' || c == '_';
}

// The full-width space, as code page 932 and as UTF-8 write it: it looks
// like a separator in the field but is none.
bool has_wide_space(const char *entry, size_t length) {
    const unsigned char *b = (const unsigned char *)entry;
    for (size_t i = 0; i + 1 < length; i++) {
        if (b[i] == 0x81 && b[i + 1] == 0x40) {
            return true;
        }
        if (i + 2 < length && b[i] == 0xE3 && b[i + 1] == 0x80 && b[i + 2] == 0x80) {
            return true;
        }
    }
    return false;
}

// Four decimal parts of 0..255: the only way an address is written here, so
// that "10.1" is not taken for 10.0.0.1 as inet_addr would.
bool parse_address(const char *entry, size_t length, uint32_t *address) {
    unsigned char parts[4];
    int part = 0;
    size_t i = 0;
    while (part < 4) {
        unsigned value = 0;
        size_t digits = 0;
        // Up to four digits are read so that a fourth is seen and refused below; stopping there
        // also keeps `value` from overflowing. Leading zeros stay decimal: "010" is 10.
        while (i < length && is_digit(entry[i]) && digits < 4) {
            value = value * 10 + (unsigned)(entry[i] - '0');
            i++;
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        parts[part++] = (unsigned char)value;
        if (part < 4) {
            if (i >= length || entry[i] != '.') {
                return false;
            }
            i++;
        }
    }
    // Refuses anything behind the fourth part, such as "1.2.3.4.5" or "1.2.3.4.".
    if (i != length) {
        return false;
    }
    memcpy(address, parts, sizeof parts);
    return *address != 0;
}

// Checks where dots and hyphens stand; check_entry has already vetted the characters and lengths.
// `label` counts the bytes since the last dot, so ".a", "a..b", "-a" and "a-.b" fail. For
// "pc.example." it is 0 at the end, which is allowed.
PeerProblem check_name(const char *entry, size_t length) {
    size_t label = 0;
    for (size_t i = 0; i < length; i++) {
        char c = entry[i];
        if (c == '.') {
            // One dot may close a name ("pc.example."), none may open one
            // or follow another.
            if (label == 0 || entry[i - 1] == '-') {
                return PEER_BAD_NAME;
            }
            label = 0;
            continue;
        }
        if (c == '-' && label == 0) {
            return PEER_BAD_NAME;
        }
        label++;
    }
    // A label above 0 also proves that there is a last byte to look at. A name closed by a dot had
    // its hyphen checked at that dot.
    if (label > 0 && entry[length - 1] == '-') {
        return PEER_BAD_NAME;
    }
    return PEER_VALID;
}

// An entry on its own: is it a name or an address one could use?
PeerProblem check_entry(const char *entry, size_t length, uint32_t *address, int *is_name) {
    // Comes before the character test, which would report the same bytes as merely a bad character
    // and hide the real cause from the user.
    if (has_wide_space(entry, length)) {
        return PEER_HAS_SPACE;
    }
    if (length > PEER_NAME_MAX) {
        return PEER_TOO_LONG;
    }
    // Stays true while only digits and dots are seen. Such an entry must be a complete address:
    // "10.1" is refused rather than looked up as a name, while "10.1a" goes on to check_name.
    bool numeric = true;
    size_t label = 0;
    for (size_t i = 0; i < length; i++) {
        if (!is_name_byte(entry[i])) {
            return PEER_BAD_CHARACTER;
        }
        numeric = numeric && (is_digit(entry[i]) || entry[i] == '.');
        // Length of the current run between dots, so the limit is applied to each label and not
        // only to the whole name.
        label = entry[i] == '.' ? 0 : label + 1;
        if (label > PEER_LABEL_MAX) {
            return PEER_TOO_LONG;
        }
    }
    if (numeric) {
        *is_name = 0;
        return parse_address(entry, length, address) ? PEER_VALID : PEER_BAD_ADDRESS;
    }
    *is_name = 1;
    return check_name(entry, length);
}

// Compares without regard to case for ASCII letters only, independent of the locale. "PC1" equals
// "pc1"; "pc" and "pc1" differ because the final test needs both strings to end together.
bool same_name(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// The next entry at or after *at: its start and length; false at the end.
bool next_entry(const char *text, size_t *at, const char **entry, size_t *length) {
    // A run of separators counts as one, so "a, ,b" gives two entries and no empty one. *entry
    // points into `text` and is not zero-terminated: callers must use the length. At the end *at
    // rests on the terminator, so another call returns false again.
    size_t i = *at;
    while (text[i] != '\0' && is_separator(text[i])) {
        i++;
    }
    if (text[i] == '\0') {
        *at = i;
        return false;
    }
    size_t start = i;
    while (text[i] != '\0' && !is_separator(text[i])) {
        i++;
    }
    *entry = text + start;
    *length = i - start;
    *at = i;
    return true;
}

void put_address(char *out, size_t size, uint32_t address) {
    const unsigned char *b = (const unsigned char *)&address;
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

uint32_t host_order(uint32_t network) {
    const unsigned char *b = (const unsigned char *)&network;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// What no datagram of a copy may be sent to by unicast: this PC itself
// (its own broadcast already reaches it), or a group of hosts.
PeerSkip skip_of(uint32_t address) {
    uint32_t host = host_order(address);
    if (reach_is_own(address) || host >> 24 == 127) {
        return PEER_SKIP_OWN;
    }
    if (host >= 0xE0000000u && host < 0xF0000000u) {
        return PEER_SKIP_MULTICAST;
    }
    if (address == REACH_BROADCAST) {
        return PEER_SKIP_BROADCAST;
    }
    for (int i = 0; i < reach_target_count(); i++) {
        if (reach_target(i) == address) {
            return PEER_SKIP_BROADCAST;
        }
    }
    return PEER_USED;
}

const char *skip_text(PeerSkip skip) {
    switch (skip) {
    case PEER_SKIP_OWN:
        return "このPCのアドレスです";
    case PEER_SKIP_BROADCAST:
        return "ブロードキャストアドレスです";
    case PEER_SKIP_MULTICAST:
        return "マルチキャストアドレスです";
    default:
        return "";
    }
}

void update_skips() {
    for (int i = 0; i < listed_count; i++) {
        Peer *peer = &listed[i];
        // Without an address there is nothing to judge, so an unresolved name counts as PEER_USED;
        // compute_targets leaves it out by its own test of `resolved`.
        PeerSkip skip = peer->resolved ? skip_of(peer->address) : PEER_USED;
        // Logged only when a new reason appears, since this runs again after every change of the
        // list, the interfaces or the resolved addresses.
        if (skip != peer->skip && skip != PEER_USED) {
            char address[16];
            put_address(address, sizeof address, peer->address);
            debug_log("peers: 接続先 %s (%s) を使いません: %s\n", peer->name, address,
                      skip_text(skip));
        }
        peer->skip = skip;
    }
}

// Builds the targets with each address once, listed peers before learned ones. An address in both
// lists thus belongs to the listed entry, where peers_sent can record an error. When two names
// share an address, the first one owns the target. It reads the skips, so update_skips must have
// run before.
void compute_targets() {
    targets_stale = false;
    target_count = 0;
    for (int i = 0; i < listed_count; i++) {
        const Peer *peer = &listed[i];
        if (!peer->resolved || peer->skip != PEER_USED) {
            continue;
        }
        bool seen = false;
        for (int t = 0; t < target_count; t++) {
            seen = seen || targets[t] == peer->address;
        }
        if (!seen) {
            targets[target_count] = peer->address;
            target_from[target_count++] = i;
        }
    }
    for (int i = 0; i < learned_count; i++) {
        bool seen = false;
        for (int t = 0; t < target_count; t++) {
            seen = seen || targets[t] == learned[i].address;
        }
        if (!seen) {
            targets[target_count] = learned[i].address;
            target_from[target_count++] = -1 - i;
        }
    }
}

// Hands the resolver names only; entries written as addresses are resolved from the start. The
// request goes out even when the count is 0.
void request_resolution() {
    char names[PEERS_MAX][PEER_NAME_SIZE];
    int count = 0;
    for (int i = 0; i < listed_count; i++) {
        if (listed[i].is_name) {
            memcpy(names[count++], listed[i].name, PEER_NAME_SIZE);
        }
    }
    peers_resolver_request(names, count);
}

void log_dropped(const char *entry, size_t length, PeerProblem problem, void *) {
    debug_log("peers_load: 接続先 \"%.*s\" を使いません: %s\n", (int)length, entry,
              peer_problem_text(problem));
}

// A new list: the names it keeps keep what was known of them (address,
// last heard), so a change elsewhere in the list loses no peer for the
// time a resolution takes.
void load(const char *text) {
    Peer fresh[PEERS_MAX];
    // Parsed into a separate array because the old list is still needed for the comparison below.
    int count = peers_parse(text, fresh, log_dropped, nullptr);
    for (int i = 0; i < count; i++) {
        for (int j = 0; j < listed_count; j++) {
            // The old entry is taken whole, its spelling included: changing "PC1" to "pc1" keeps
            // the peer's state and still shows "PC1".
            if (same_name(fresh[i].name, listed[j].name)) {
                fresh[i] = listed[j];
                break;
            }
        }
        debug_log("peers_load: 接続先 %s\n", fresh[i].name);
    }
    memcpy(listed, fresh, (size_t)count * sizeof fresh[0]);
    listed_count = count;
    // Has to equal the setting afterwards, or peers_follow would load the list again on every
    // call.
    snprintf(loaded_text, sizeof loaded_text, "%s", text);
    loaded = 1;
    // Noted here because the skips and the resolution follow at once; peers_follow would otherwise
    // repeat both in the same call.
    seen_reach_serial = reach_serial();
    update_skips();
    request_resolution();
    targets_stale = true;
}

void expire_learned(uint32_t now_ms) {
    int kept = 0;
    for (int i = 0; i < learned_count; i++) {
        // The unsigned difference stays right when the millisecond clock wraps: taken at
        // 0xFFFFFF00 and now 0x100 gives 512 ms.
        if (now_ms - learned[i].taken_ms >= (uint32_t)PEER_LEARNED_MS) {
            char address[16];
            put_address(address, sizeof address, learned[i].address);
            debug_log("peers: 覚えた接続先 %s を忘れます (10分間届いていません)\n", address);
            continue;
        }
        // Closes the gaps in place and keeps the order. Later entries may move to a lower index,
        // which is why the targets are marked stale below.
        learned[kept++] = learned[i];
    }
    // Only ever adds the mark: one set earlier in the same peers_follow must survive when nothing
    // expires.
    targets_stale = targets_stale || kept != learned_count;
    learned_count = kept;
}

void learn(uint32_t source, uint32_t now_ms, uint32_t day_seconds) {
    for (int i = 0; i < learned_count; i++) {
        if (learned[i].address == source) {
            // A known source only has its ten minutes started anew; learned_ms keeps the time it
            // was first learned.
            learned[i].taken_ms = now_ms;
            return;
        }
    }
    LearnedPeer *slot;
    if (learned_count < PEERS_LEARNED_MAX) {
        slot = &learned[learned_count++];
    } else {
        // Full: the one taken from least recently gives way.
        slot = &learned[0];
        for (int i = 1; i < learned_count; i++) {
            // Compares ages rather than times, so the choice holds across a wrap of the clock. On
            // a tie the lower index gives way.
            if (now_ms - learned[i].taken_ms > now_ms - slot->taken_ms) {
                slot = &learned[i];
            }
        }
    }
    slot->address = source;
    slot->learned_ms = now_ms;
    slot->learned_day_seconds = day_seconds;
    slot->taken_ms = now_ms;
    char address[16];
    put_address(address, sizeof address, source);
    debug_log("peers: %s から受け取りました: 10分間、接続先として送ります\n", address);
}

} // namespace

const char *peer_problem_text(PeerProblem problem) {
    return PROBLEM_TEXT[problem];
}

int peers_parse(const char *text, Peer *out, PeerDropped dropped, void *context) {
    int count = 0;
    size_t at = 0;
    const char *entry;
    size_t length;
    while (next_entry(text, &at, &entry, &length)) {
        uint32_t address = 0;
        int is_name = 0;
        // Measured to the entry's end within the whole text, so an entry that straddles the limit
        // is dropped whole instead of being cut into a different name.
        PeerProblem problem = (size_t)(entry - text) + length > PEERS_TEXT_MAX
                                  ? PEER_PAST_LENGTH
                                  : check_entry(entry, length, &address, &is_name);
        // Only kept entries use up places; invalid and repeated ones do not. Once the list is
        // full, though, a valid repeat is reported here too, because repeats are looked for
        // further down.
        if (problem == PEER_VALID && count == PEERS_MAX) {
            problem = PEER_PAST_COUNT;
        }
        if (problem != PEER_VALID) {
            if (dropped != nullptr) {
                dropped(entry, length, problem, context);
            }
            continue;
        }
        Peer peer;
        memset(&peer, 0, sizeof peer);
        // check_entry has bounded the length, and the cleared struct supplies the terminating
        // zero.
        memcpy(peer.name, entry, length);
        peer.is_name = is_name;
        peer.resolved = !is_name;
        peer.address = address;
        bool twice = false;
        for (int i = 0; i < count; i++) {
            twice = twice || same_name(out[i].name, peer.name);
        }
        // A repeat is dropped without a call to `dropped`. Only spellings are compared, so a name
        // and its own address both stay; compute_targets merges them.
        if (!twice) {
            out[count++] = peer;
        }
    }
    return count;
}

// Stricter than peers_parse: the first problem refuses the whole text with a message, where
// peers_parse drops the entry and goes on.
int peers_check(const char *text, char *message, size_t size) {
    size_t total = strlen(text);
    if (total > PEERS_TEXT_MAX) {
        snprintf(message, size, "接続先は全部で%dバイトまでです (いま%uバイトあります)。",
                 (int)PEERS_TEXT_MAX, (unsigned)total);
        return -1;
    }
    int entries = 0;
    size_t at = 0;
    const char *entry;
    size_t length;
    while (next_entry(text, &at, &entry, &length)) {
        entries++;
    }
    // Counts every entry, repeats and unusable ones included, and comes before the entries are
    // judged: a list that is too long is reported as that first.
    if (entries > PEERS_MAX) {
        snprintf(message, size, "接続先は%d個までです (いま%d個あります)。", (int)PEERS_MAX,
                 entries);
        return -1;
    }
    at = 0;
    while (next_entry(text, &at, &entry, &length)) {
        uint32_t address;
        int is_name;
        PeerProblem problem = check_entry(entry, length, &address, &is_name);
        if (problem != PEER_VALID) {
            // The entry is not zero-terminated, so the precision both ends it and bounds it; the
            // dots show that something was left off.
            int shown = length > SHOWN_ENTRY_MAX ? SHOWN_ENTRY_MAX : (int)length;
            snprintf(message, size, "接続先「%.*s%s」は使えません: %s。", shown, entry,
                     (size_t)shown < length ? "..." : "", peer_problem_text(problem));
            return -1;
        }
    }
    if (size > 0) {
        message[0] = '\0';
    }
    return 0;
}

void peers_follow(uint32_t now_ms, uint32_t day_seconds) {
    (void)day_seconds;
    // `loaded` is needed beside the comparison: before the first load the stored text is empty and
    // would match an empty setting.
    if (!loaded || strcmp(loaded_text, STR_Peers) != 0) {
        load(STR_Peers);
    }
    // Other interfaces can mean other own and broadcast addresses, so the skips are judged again,
    // and the names are asked for again as well.
    if (reach_serial() != seen_reach_serial) {
        seen_reach_serial = reach_serial();
        update_skips();
        request_resolution();
        targets_stale = true;
    }
    PeerResolution results[PEERS_MAX];
    int count = peers_resolver_take(results);
    // A negative count means there is no answer to take; the addresses then stay as they are.
    if (count >= 0) {
        peers_resolved(results, count);
    }
    // Has to precede the test below, since forgetting a peer marks the targets stale.
    expire_learned(now_ms);
    if (targets_stale) {
        compute_targets();
    }
}

void peers_resolve_again() {
    if (loaded) {
        request_resolution();
    }
}

// A name that stops resolving keeps the address it last had: a DNS server
// that is away for a while should not stop the copies.
void peers_resolved(const PeerResolution *results, int count) {
    for (int r = 0; r < count; r++) {
        const PeerResolution *result = &results[r];
        for (int i = 0; i < listed_count; i++) {
            Peer *peer = &listed[i];
            // Matched by name, not by position: the list may have changed since the request, and
            // an answer for a name no longer in it simply finds no entry.
            if (!peer->is_name || !same_name(peer->name, result->name)) {
                continue;
            }
            if (result->error == 0) {
                // Logs a first address, a changed one and a recovery after an error, but not each
                // routine answer that confirms what is known.
                if (!peer->resolved || peer->address != result->address || peer->error != 0) {
                    char address[16];
                    put_address(address, sizeof address, result->address);
                    debug_log("peers: 接続先 %s は %s\n", peer->name, address);
                }
                peer->resolved = 1;
                peer->address = result->address;
                peer->error = 0;
                peer->error_text[0] = '\0';
            } else {
                if (peer->error != result->error) {
                    debug_log("peers: 接続先 %s の名前を解決できません (%d %s)\n", peer->name,
                              result->error, result->error_text);
                }
                // Only the error is recorded; `resolved` and `address` stay untouched, so the peer
                // remains a target if it was one.
                peer->error = result->error;
                snprintf(peer->error_text, sizeof peer->error_text, "%s", result->error_text);
            }
        }
    }
    // The skips come first because compute_targets reads them. The targets are rebuilt at once
    // instead of being marked stale, so they are current on return.
    update_skips();
    compute_targets();
}

void peers_heard(uint32_t source, int taken, uint32_t now_ms, uint32_t day_seconds) {
    bool listed_peer = false;
    for (int i = 0; i < listed_count; i++) {
        // Unresolved names are passed over, their address means nothing yet. There is no break, as
        // several entries may share the address, and `taken` does not matter for being heard.
        if (listed[i].resolved && listed[i].address == source) {
            listed[i].heard = 1;
            listed[i].heard_ms = now_ms;
            listed[i].heard_day_seconds = day_seconds;
            listed_peer = true;
        }
    }
    // A host on one of our segments hears our broadcasts already; while the
    // interfaces are not listed, nobody can tell who is beyond them.
    if (listed_peer || !taken || reach_source() == REACH_NOT_LISTED || reach_on_segment(source) ||
        skip_of(source) != PEER_USED) {
        return;
    }
    learn(source, now_ms, day_seconds);
    // learn may have replaced the address in a slot that a target was made from, so the targets
    // are rebuilt before anyone reads them.
    compute_targets();
}

int peers_target_count() {
    return target_count;
}

uint32_t peers_target(int index) {
    return index >= 0 && index < target_count ? targets[index] : 0;
}

void peers_sent(int index, int error) {
    // A learned peer has a negative origin and keeps no send error. The index refers to the
    // current targets, so report it before they are rebuilt.
    if (index >= 0 && index < target_count && target_from[index] >= 0) {
        listed[target_from[index]].send_error = error;
    }
}

int peers_listed_count() {
    return listed_count;
}

// Points into the live list: a later load can put another peer at the same place, so the pointer
// should not be kept.
const Peer *peers_listed(int index) {
    return index >= 0 && index < listed_count ? &listed[index] : nullptr;
}

int peers_learned_count() {
    return learned_count;
}

const LearnedPeer *peers_learned(int index) {
    return index >= 0 && index < learned_count ? &learned[index] : nullptr;
}

// One failed name sets the retry wait for the whole batch; with no results at all the ordinary
// wait applies.
uint32_t peers_resolve_wait_ms(const PeerResolution *results, int count) {
    for (int i = 0; i < count; i++) {
        if (results[i].error != 0) {
            return PEERS_RETRY_MS;
        }
    }
    return PEERS_RESOLVE_MS;
}

void peers_reset() {
    targets_stale = true;
    listed_count = 0;
    learned_count = 0;
    target_count = 0;
    // Makes the next peers_follow load the setting afresh; with listed_count at 0, that load finds
    // no old state to carry over.
    loaded = 0;
    loaded_text[0] = '\0';
}
