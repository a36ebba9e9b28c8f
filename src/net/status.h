// What the transport has seen, for the status window (and `--status`) and
// the tray icon's tooltip: each host heard in the last ten minutes and what
// became of its datagrams, the counts of texts sent and received, the last
// failures, and the last event.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/clip_packet.h"
#include "net/verdict.h"

// What became of a datagram from another host.
enum HeardOutcome {
    HEARD_TAKEN,            // accepted (its text went to the receive callback)
    HEARD_OTHER_PASSPHRASE, // a classic datagram for another passphrase
    HEARD_SEALED,           // a sealed frame this program does not take
    HEARD_OTHER_FRAME,      // a frame of another kind or version
    HEARD_INVALID,          // malformed: error-detection word not zero, ...
    HEARD_TOO_LONG,         // larger than this program's receive buffer
    HEARD_REPEAT,           // a frame taken before (a repeat, or an older copy)
    HEARD_OUTCOME_COUNT
};

enum {
    STATUS_MAX_HOSTS = 64,
    STATUS_HOST_WINDOW_MS = 10 * 60 * 1000, // hosts heard within this are shown
    STATUS_MAX_FAILURES = 5,
    STATUS_FAILURE_SIZE = 96,
    STATUS_MISSED_UNKNOWN = -1,
    STATUS_TIP_SIZE = 64 // the tooltip field of the tray icon's record
};

// A moment: the millisecond tick (for ages, wrapping at 2^32) and the local
// time of day in seconds (for what a user reads).
struct StatusTime {
    uint32_t ms;
    uint32_t day_seconds;
};

struct HostRecord {
    uint32_t address; // network byte order
    uint32_t last_heard_ms;
    uint32_t last_heard_day_seconds;
    uint32_t counts[HEARD_OUTCOME_COUNT];
    HeardOutcome last_outcome;
    // Frames missed in the last ten minutes, from gaps in the sequence
    // numbers; STATUS_MISSED_UNKNOWN while nothing measures it.
    int32_t frames_missed;
};

// The clocks now.
StatusTime status_time_now();

// The outcome of a datagram that check_clip_packet judged `verdict`: a frame
// (zero byte, "TvF", ..., "FRAM") is told apart by its kind, whatever the
// classic verdict said.
HeardOutcome heard_outcome(const unsigned char *datagram, uint32_t size, ClipVerdict verdict);

// The outcome of a datagram that judge_datagram judged; 0 when it is none
// of the status window's business (a frame with our own sender id), else 1.
int judged_outcome(const Judged *judged, HeardOutcome *outcome);

// Records a datagram from `address`. A full table forgets its least recently
// heard host. The peers hear of it too (peers_heard).
void status_heard(uint32_t address, HeardOutcome outcome, const StatusTime *now);
// The host record of `address`, or null (for setting frames_missed).
HostRecord *status_host_record(uint32_t address);

// A text handed to the transport for sending; a text from `from` handed to
// the receive callback. Both are also the tooltip's last event.
void status_text_sent(const StatusTime *now);
void status_text_received(uint32_t from, const StatusTime *now);

// What the copy of the last event held beyond a plain text, as words
// ("画像 1920x1080", "テキスト 1024 KB"); empty for a text that went in a
// datagram. Set right after status_text_sent or status_text_received.
enum { STATUS_KIND_SIZE = 32 };
void status_last_kind(const char *words);

// A pull of an offered copy ended whole, or failed for `reason` (words).
void status_pull_done();
void status_pull_failed(const char *reason);

// A failure of the transport, as its log line says it (no "\n"); the last
// STATUS_MAX_FAILURES are kept.
void status_failure(const StatusTime *now, const char *text);

// A failure of the transport: writes its log line (`format` without the
// "\n") and records the same text as a failure of this moment.
void status_report_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// How many failures are kept (at most STATUS_MAX_FAILURES).
int status_failure_count();

// Moves with every change above; a reader compares it for inequality.
uint32_t status_serial();

uint32_t status_texts_sent();
uint32_t status_texts_received();

// The hosts heard within STATUS_HOST_WINDOW_MS before `now`, most recent
// first, into `out` (at most `max`); returns how many.
int status_recent_hosts(const StatusTime *now, const HostRecord **out, int max);

// The whole status as text, lines ended by `newline`, cut to `size` bytes
// (always terminated). Returns the length written.
size_t status_format(char *out, size_t size, const StatusTime *now, const char *newline);

// The tooltip: "Tavlon", then " - " and the last event with its kind, if
// any, and its time ("Tavlon - 受信 画像 1920x1080 12:04:10 192.168.1.7"); fits STATUS_TIP_SIZE
// with its NUL, zero-filled behind it.
void status_tip(char out[STATUS_TIP_SIZE]);

// Forgets everything (tests).
void status_reset();
