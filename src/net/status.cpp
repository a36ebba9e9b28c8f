// The transport's records for the status window and the tooltip.
//
// Everything here is fed by the transport on the GUI thread and read by the
// window, the tooltip and `--status`; the records carry the moments they
// were made, so the text can be had for any `now`.
#include "net/status.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "config/settings.h"
#include "diag/debug_log.h"
#include "diag/tick.h"
#include "net/frame.h"
#include "net/missed.h"
#include "net/peers.h"
#include "net/reach.h"
#include "net/seal_key.h"

namespace {

// EVENT_NONE holds at the start and after status_reset; status_tip then shows the program's name
// alone.
enum { EVENT_NONE, EVENT_SENT, EVENT_RECEIVED };

struct Failure {
    uint32_t day_seconds;
    char text[STATUS_FAILURE_SIZE];
};

// The first host_count entries are in use. A host that falls silent keeps its entry until a new
// one needs the room, so what is shown must be filtered through is_recent.
HostRecord hosts[STATUS_MAX_HOSTS];
int host_count;
uint32_t texts_sent;
uint32_t texts_received;
Failure failures[STATUS_MAX_FAILURES]; // newest first
int failure_count;
// Raised by each function that records something, so a reader can tell by comparing it with the
// value it saw last whether to format again. Text that changes with time alone, such as ages and
// missed frames, does not raise it.
uint32_t serial;

int last_event = EVENT_NONE;
uint32_t last_event_day_seconds;
// Has meaning only while last_event is EVENT_RECEIVED; a sent text leaves the former address in
// it.
uint32_t last_event_from;
// Empty when there are no words for the last copy. Both text events clear it, so status_last_kind
// has to be called after them, not before.
char last_kind[STATUS_KIND_SIZE];
uint32_t pulls_done;
uint32_t pulls_failed;
char last_pull_failure[STATUS_FAILURE_SIZE];

// Indexed by HeardOutcome, so the order must follow that enum. The assertion below catches a
// missing text but not two that are swapped.
const char *const OUTCOME_TEXT[] = {
    "受け取った",         "合言葉が違う",         "暗号化されたフレーム",   "別の種類のフレーム",
    "不正なデータグラム", "長すぎて受け取れない", "受け取り済みの繰り返し",
};
static_assert(sizeof OUTCOME_TEXT / sizeof OUTCOME_TEXT[0] == HEARD_OUTCOME_COUNT,
              "a text for every outcome");

// Appends to a bounded buffer; a cut keeps the terminator.
struct Out {
    // `at` is where the next byte goes, `left` is the room from there with the terminator's byte
    // included, and `length` counts the bytes written without the terminator.
    char *at;
    size_t left;
    size_t length;
};

void put(Out *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

void put(Out *out, const char *format, ...) {
    // With one byte left only the terminator fits. A buffer of size 0 stops here too, before `left
    // - 1` below could wrap to a huge number.
    if (out->left <= 1) {
        return;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out->at, out->left, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length it wanted, not what it wrote. With 10 bytes left and 25 wanted,
    // 9 were written: `left` falls to 1 and every later put returns at once, so nothing is
    // appended after a cut.
    size_t wrote = (size_t)n < out->left - 1 ? (size_t)n : out->left - 1;
    out->at += wrote;
    out->left -= wrote;
    out->length += wrote;
}

// The address is in network order, so its bytes in memory are already in the order they are
// printed, whatever the machine's byte order.
void put_address(Out *out, uint32_t address) {
    const unsigned char *b = (const unsigned char *)&address;
    put(out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// 3661 gives 01:01:01; the modulo on the hours turns 86400 into 00:00:00.
void put_clock(Out *out, uint32_t day_seconds) {
    put(out, "%02u:%02u:%02u", (unsigned)(day_seconds / 3600 % 24),
        (unsigned)(day_seconds / 60 % 60), (unsigned)(day_seconds % 60));
}

int prefix_length(uint32_t mask) {
    const unsigned char *b = (const unsigned char *)&mask;
    int bits = 0;
    for (int i = 0; i < 4; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            bits += (b[i] >> bit) & 1;
        }
    }
    return bits;
}

// The unsigned difference stays right when the tick wraps: last heard at 0xFFFFFF00 and now at
// 0x100 gives 0x200, an age of 512 ms. An age of exactly the window is no longer recent.
int is_recent(const HostRecord *host, const StatusTime *now) {
    return now->ms - host->last_heard_ms < (uint32_t)STATUS_HOST_WINDOW_MS;
}

void put_interfaces(Out *out, const char *newline) {
    put(out, "送信先 (UDP ポート %u)%s", (unsigned)((uint32_t)NUM_TcpipPort & 0xFFFFu), newline);
    for (int i = 0; i < reach_target_count(); i++) {
        const ReachInterface *entry = reach_target_interface(i);
        put(out, "  ");
        // A target without an interface is still listed, with the reason, so that the user sees
        // why nothing goes there.
        if (entry == nullptr) {
            put_address(out, reach_target(i));
            put(out, " (送信先になるインターフェースがありません)%s", newline);
            continue;
        }
        put(out, "%s  ", entry->name);
        put_address(out, entry->address);
        put(out, "/%d  → ", prefix_length(entry->mask));
        put_address(out, reach_target(i));
        put(out, "%s", newline);
    }
    const char *how = reach_source() == REACH_ADAPTERS_ADDRESSES ? "GetAdaptersAddresses"
                      : reach_source() == REACH_ADAPTERS_INFO    ? "GetAdaptersInfo"
                      : reach_source() == REACH_GETIFADDRS       ? "getifaddrs"
                                                                 : "取得できませんでした";
    put(out, "  インターフェースの一覧: %s%s", how, newline);
}

// The peers under the targets: each listed one with the address it has (or
// why it has none) and when it was last heard, then the learned ones.
// Nothing while there are none, so a LAN-only status reads as before.
void put_peers(Out *out, const StatusTime *now, const char *newline) {
    if (peers_listed_count() == 0 && peers_learned_count() == 0) {
        return;
    }
    put(out, "  接続先 (STR_Peers)%s", newline);
    for (int i = 0; i < peers_listed_count(); i++) {
        const Peer *peer = peers_listed(i);
        put(out, "    %s", peer->name);
        if (peer->is_name && peer->resolved) {
            put(out, "  → ");
            put_address(out, peer->address);
        }
        // An error and an address can stand together: when a later lookup fails, the former
        // address is still shown and the line says that it goes on being used.
        if (peer->is_name && peer->error != 0) {
            put(out, "  名前を解決できません (%d%s%s)%s", peer->error,
                peer->error_text[0] != '\0' ? " " : "", peer->error_text,
                peer->resolved ? " 前回のアドレスに送ります" : "");
        } else if (peer->is_name && !peer->resolved) {
            put(out, "  名前を解決しています");
        }
        // A reason to skip the peer comes before its traffic: last-heard and send errors are shown
        // only for a peer that is not skipped and has an address.
        if (peer->skip == PEER_SKIP_OWN) {
            put(out, "  使いません: このPCのアドレスです");
        } else if (peer->skip == PEER_SKIP_BROADCAST) {
            put(out, "  使いません: ブロードキャストアドレスです");
        } else if (peer->skip == PEER_SKIP_MULTICAST) {
            put(out, "  使いません: マルチキャストアドレスです");
        } else if (peer->resolved) {
            if (peer->heard) {
                put(out, "  最終 ");
                put_clock(out, peer->heard_day_seconds);
            } else {
                put(out, "  まだ何も届いていません");
            }
            if (peer->send_error != 0) {
                put(out, "  送信の失敗 (errcode=%d)", peer->send_error);
            }
        }
        put(out, "%s", newline);
    }
    // Reached with an empty list only when there are learned peers, since the function returned
    // above if both were empty.
    if (peers_listed_count() == 0) {
        put(out, "    (なし)%s", newline);
    }
    if (peers_learned_count() == 0) {
        return;
    }
    put(out, "  覚えた接続先 (受け取ってから10分間送ります)%s", newline);
    for (int i = 0; i < peers_learned_count(); i++) {
        const LearnedPeer *peer = peers_learned(i);
        put(out, "    ");
        put_address(out, peer->address);
        put(out, "  覚えた時刻 ");
        put_clock(out, peer->learned_day_seconds);
        put(out, "  最終 %u秒前%s", (unsigned)((now->ms - peer->taken_ms) / 1000), newline);
    }
}

void put_host(Out *out, const HostRecord *host, const char *newline) {
    put(out, "  ");
    put_address(out, host->address);
    put(out, "  最終 ");
    put_clock(out, host->last_heard_day_seconds);
    put(out, "  %s", OUTCOME_TEXT[host->last_outcome]);
    // The first outcome printed opens the bracket and the later ones get a comma. A host that has
    // been heard has at least one count, because status_heard raises one after any clearing, so
    // the closing bracket below always has its partner.
    const char *sep = " (";
    for (int k = 0; k < HEARD_OUTCOME_COUNT; k++) {
        if (host->counts[k] != 0) {
            put(out, "%s%s %u", sep, OUTCOME_TEXT[k], (unsigned)host->counts[k]);
            sep = ", ";
        }
    }
    put(out, ")");
    if (host->frames_missed != STATUS_MISSED_UNKNOWN) {
        put(out, "  欠けたフレーム(10分) %d", (int)host->frames_missed);
    }
    put(out, "%s", newline);
}

} // namespace

// `ms` serves for ages and may wrap; `day_seconds` serves only for printing the time of day.
StatusTime status_time_now() {
    StatusTime now;
    now.ms = system_tick();
    now.day_seconds = local_day_seconds();
    return now;
}

HeardOutcome heard_outcome(const unsigned char *datagram, uint32_t size, ClipVerdict verdict) {
    // A frame is classed by its kind byte alone and `verdict` is not looked at. The byte is read
    // only once is_frame has accepted the datagram with its size.
    if (is_frame(datagram, size)) {
        return datagram[FRAME_AT_KIND] == FRAME_KIND_SEALED ? HEARD_SEALED : HEARD_OTHER_FRAME;
    }
    switch (verdict) {
    case CLIP_ACCEPTED:
    case CLIP_ACCEPTED_CUT:
        return HEARD_TAKEN;
    case CLIP_NOT_FOR_US:
        return HEARD_OTHER_PASSPHRASE;
    default:
        return HEARD_INVALID;
    }
}

// Returns 0 only for our own frame, and `outcome` is then left unset: the caller must check the
// result before using it. A datagram that is a frame leaves the first switch and is classed by the
// second.
int judged_outcome(const Judged *judged, HeardOutcome *outcome) {
    switch (judged->kind) {
    case DATAGRAM_TOO_LONG:
        *outcome = HEARD_TOO_LONG;
        return 1;
    case DATAGRAM_CLASSIC:
        *outcome = judged->classic == CLIP_NOT_FOR_US ? HEARD_OTHER_PASSPHRASE
                   : judged->classic == CLIP_INVALID  ? HEARD_INVALID
                                                      : HEARD_TAKEN;
        return 1;
    case DATAGRAM_FRAME:
        break;
    }
    switch (judged->frame) {
    case FRAME_OWN:
        return 0;
    case FRAME_TAKEN:
    case FRAME_OFFER:
        *outcome = HEARD_TAKEN;
        break;
    case FRAME_OLD:
        *outcome = HEARD_REPEAT;
        break;
    case FRAME_NOT_FOR_US:
        *outcome = HEARD_OTHER_PASSPHRASE;
        break;
    case FRAME_SEALED:
    case FRAME_SEALED_OFFER:
        *outcome = HEARD_SEALED;
        break;
    case FRAME_BAD_VERSION:
    case FRAME_BAD_KIND:
        *outcome = HEARD_OTHER_FRAME;
        break;
    default:
        *outcome = HEARD_INVALID;
        break;
    }
    return 1;
}

void status_heard(uint32_t address, HeardOutcome outcome, const StatusTime *now) {
    // An address has at most one entry, because a new one is made only when this search finds
    // none.
    HostRecord *host = status_host_record(address);
    if (host == nullptr) {
        if (host_count < STATUS_MAX_HOSTS) {
            host = &hosts[host_count++];
        } else {
            // The table is full, so the host heard longest ago gives up its entry, and its counts
            // are lost with it.
            host = &hosts[0];
            for (int i = 1; i < host_count; i++) {
                // The oldest by age, which survives the tick's wrap.
                if (now->ms - hosts[i].last_heard_ms > now->ms - host->last_heard_ms) {
                    host = &hosts[i];
                }
            }
        }
        memset(host, 0, sizeof *host);
        host->address = address;
        // Marks the count as not yet asked for, so that put_host leaves it out;
        // status_recent_hosts fills it in.
        host->frames_missed = STATUS_MISSED_UNKNOWN;
    } else if (!is_recent(host, now)) {
        // Back after more than the window: its old counts no longer tell.
        memset(host->counts, 0, sizeof host->counts);
    }
    // Must stay below the is_recent test above: with the new time stored first, every returning
    // host would look recent and its old counts would never be cleared.
    host->last_heard_ms = now->ms;
    host->last_heard_day_seconds = now->day_seconds;
    host->counts[outcome]++;
    host->last_outcome = outcome;
    serial++;
    // Every datagram judged from another host passes here: a listed peer's
    // last-heard follows it, and one taken from beyond our segments (the
    // right passphrase, or a sealed frame that verified) teaches a peer.
    peers_heard(address, outcome == HEARD_TAKEN || outcome == HEARD_REPEAT, now->ms,
                now->day_seconds);
}

// The pointer leads into the table itself. Don't keep it: a later status_heard may give the same
// entry to another host.
HostRecord *status_host_record(uint32_t address) {
    for (int i = 0; i < host_count; i++) {
        if (hosts[i].address == address) {
            return &hosts[i];
        }
    }
    return nullptr;
}

void status_text_sent(const StatusTime *now) {
    last_kind[0] = '\0';
    texts_sent++;
    last_event = EVENT_SENT;
    last_event_day_seconds = now->day_seconds;
    serial++;
}

void status_text_received(uint32_t from, const StatusTime *now) {
    last_kind[0] = '\0';
    texts_received++;
    last_event = EVENT_RECEIVED;
    last_event_day_seconds = now->day_seconds;
    last_event_from = from;
    serial++;
}

void status_last_kind(const char *words) {
    snprintf(last_kind, sizeof last_kind, "%s", words);
    serial++;
}

void status_pull_done() {
    pulls_done++;
    serial++;
}

void status_pull_failed(const char *reason) {
    pulls_failed++;
    snprintf(last_pull_failure, sizeof last_pull_failure, "%s", reason);
    serial++;
}

void status_failure(const StatusTime *now, const char *text) {
    // `keep` is how many old failures survive. In a full table it is one less than the maximum, so
    // the shift drops the oldest and the count stays at the maximum. The ranges overlap, hence
    // memmove.
    int keep = failure_count < STATUS_MAX_FAILURES ? failure_count : STATUS_MAX_FAILURES - 1;
    memmove(&failures[1], &failures[0], (size_t)keep * sizeof failures[0]);
    failures[0].day_seconds = now->day_seconds;
    snprintf(failures[0].text, sizeof failures[0].text, "%s", text);
    failure_count = keep + 1;
    serial++;
}

int status_failure_count() {
    return failure_count;
}

uint32_t status_serial() {
    return serial;
}

uint32_t status_texts_sent() {
    return texts_sent;
}

uint32_t status_texts_received() {
    return texts_received;
}

// Fills `out` with pointers into the table, valid until the next status_heard or status_reset.
// Give room for STATUS_MAX_HOSTS to be sure of getting every recent host.
int status_recent_hosts(const StatusTime *now, const HostRecord **out, int max) {
    int n = 0;
    for (int i = 0; i < host_count; i++) {
        if (!is_recent(&hosts[i], now) || n >= max) {
            continue;
        }
        // Read when shown: the count moves out of its window with time alone.
        hosts[i].frames_missed = missed_frames(hosts[i].address, now->ms);
        // Insertion by age, youngest first.
        int at = n++;
        uint32_t age = now->ms - hosts[i].last_heard_ms;
        // Older entries move one place down until the new one fits. Ages 5, 2 and 3 met in that
        // order give 5, then 2 5, then 2 3 5. Equal ages keep the table's order.
        while (at > 0 && now->ms - out[at - 1]->last_heard_ms > age) {
            out[at] = out[at - 1];
            at--;
        }
        out[at] = &hosts[i];
    }
    return n;
}

// Returns the bytes written, not the bytes wanted: a text that was cut gives at most size - 1.
// With a size of 0 nothing is written and the result is 0.
size_t status_format(char *text, size_t size, const StatusTime *now, const char *newline) {
    Out out = {text, size, 0};
    if (size > 0) {
        text[0] = '\0';
    }
    // The resolver's newest answers, so that the text shows them.
    peers_follow(now->ms, now->day_seconds);
    put(&out, "Tavlonの状態 (");
    put_clock(&out, now->day_seconds);
    put(&out, " 現在)%s%s", newline, newline);
    // Copies and sealed frames wait meanwhile (net/seal_wait.h).
    if (NUM_Sealed != 0 && seal_key_deriving()) {
        put(&out, "鍵を準備中%s%s", newline, newline);
    }
    put_interfaces(&out, newline);
    put_peers(&out, now, newline);
    put(&out, "%sこの10分間に届いたホスト%s", newline, newline);
    // As large as the table, so no recent host is left out.
    const HostRecord *recent[STATUS_MAX_HOSTS];
    int n = status_recent_hosts(now, recent, STATUS_MAX_HOSTS);
    for (int i = 0; i < n; i++) {
        put_host(&out, recent[i], newline);
    }
    if (n == 0) {
        put(&out, "  (なし)%s", newline);
    }
    put(&out, "%sテキスト  送信 %u  受信 %u%s", newline, (unsigned)texts_sent,
        (unsigned)texts_received, newline);
    if (last_kind[0] != '\0') {
        put(&out, "最後のコピー  %s%s", last_kind, newline);
    }
    if (pulls_done != 0 || pulls_failed != 0) {
        put(&out, "TCPでの取り込み  完了 %u  失敗 %u", (unsigned)pulls_done,
            (unsigned)pulls_failed);
        // status_reset leaves the text of the last failure in place; this test keeps it from being
        // shown until a pull fails again.
        if (pulls_failed != 0) {
            put(&out, " (最後の失敗: %s)", last_pull_failure);
        }
        put(&out, "%s", newline);
    }
    put(&out, "%s通信の失敗 (新しい順)%s", newline, newline);
    for (int i = 0; i < failure_count; i++) {
        put(&out, "  ");
        put_clock(&out, failures[i].day_seconds);
        put(&out, " %s%s", failures[i].text, newline);
    }
    if (failure_count == 0) {
        put(&out, "  (なし)%s", newline);
    }
    return out.length;
}

void status_tip(char tip[STATUS_TIP_SIZE]) {
    Out out = {tip, STATUS_TIP_SIZE, 0};
    // Zero to the end: the tray hands all of the field to the shell.
    memset(tip, 0, STATUS_TIP_SIZE);
    put(&out, "Tavlon");
    if (last_event == EVENT_NONE) {
        return;
    }
    put(&out, " - %s ", last_event == EVENT_SENT ? "送信" : "受信");
    if (last_kind[0] != '\0') {
        put(&out, "%s ", last_kind);
    }
    put_clock(&out, last_event_day_seconds);
    if (last_event == EVENT_RECEIVED) {
        put(&out, " ");
        put_address(&out, last_event_from);
    }
}

// Setting the counts to 0 is enough to empty the tables, since entries beyond them are not read.
// The serial goes on rather than back to 0, so a reader that remembers an earlier value notices
// the reset.
void status_reset() {
    host_count = 0;
    texts_sent = 0;
    texts_received = 0;
    failure_count = 0;
    last_event = EVENT_NONE;
    last_kind[0] = '\0';
    pulls_done = 0;
    pulls_failed = 0;
    serial++;
}

// Formats once into a bounded line, so the log and the status window get the same text, cut at the
// same place. It is passed on as an argument to "%s", so a percent sign within it is not taken as
// a format.
void status_report_failure(const char *format, ...) {
    char line[STATUS_FAILURE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    debug_log("%s\n", line);
    StatusTime now = status_time_now();
    status_failure(&now, line);
}
