// The one pull of a receiver.
#include "content/pull.h"

#include <stdlib.h>
#include <string.h>

#include "content/request.h"
#include "diag/debug_log.h"
#include "diag/tick.h"
#include "net/frame.h"

namespace {

// Holds one pull in file-scope variables and moves it between idle, running, done and failed.
// pull_begin builds the request bytes and starts a stream reader; pull_received feeds the answer
// into that reader and judges the finished copy. A busy answer leads to ask_again, which keeps the
// pull running on a fresh reader until pull_connect_due releases the next attempt. The reader
// stays open after success until pull_take empties it, while a failure closes it but keeps the
// fallback text for pull_take_fallback. Nothing here locks, so callers on several threads must
// serialise their calls.
PullResult state = PULL_IDLE;
uint32_t generation;
PullAsk ask;
// Heap copy owned here; the pointer pull_take_fallback hands out is this one, so the receiver of
// it must not free it.
char *fallback;
unsigned char request[REQUEST_MAX_SIZE];
uint32_t request_bytes;
StreamReader reader;
// Guards stream_reader_free, so close_reader may be called repeatedly and on paths where no reader
// was started.
int reader_open;
int connected;
int waiting_turn;
int answer_begun;    // this connection's first bytes came
uint32_t begun_ms;   // the pull's start: its turn ends PULL_TURN_MS later
uint64_t begun_us;   // the same on the precise clock, for the log
uint32_t attempt_ms; // this connection's start
uint32_t last_byte_ms;
// Meaningful only while waiting_turn is set.
uint32_t retry_ms;
PullFailure failure;
StreamFailure stream_failure = STREAM_OK;
// Indexed by kind, which starts at 1, so slot 0 stays unused. start_reader applies the table, so a
// changed sink takes effect with the next reader, including one made for a busy retry.
const StreamSink *sinks[CONTENT_KINDS + 1];

// A reader for the running pull's request, its kinds' sinks set.
int start_reader(uint32_t mode, const unsigned char *key) {
    if (stream_reader_start(&reader, mode, key, ask.sender_id,
                            ask.sender_id != 0 ? ask.sequence : 0, ask.kinds, ask.limit) != 0) {
        return -1;
    }
    for (uint32_t kind = 1; kind <= CONTENT_KINDS; kind++) {
        stream_reader_set_sink(&reader, kind, sinks[kind]);
    }
    return 0;
}

void close_reader() {
    if (reader_open) {
        stream_reader_free(&reader);
        reader_open = 0;
    }
}

void drop_fallback() {
    free(fallback);
    fallback = nullptr;
}

// Callers set stream_failure before passing PULL_STREAM, because pull_reason reads it for the log
// line here. The fallback is left alone so that it can still be taken.
PullResult failed(PullFailure why) {
    failure = why;
    state = PULL_FAILED;
    close_reader();
    debug_log("pull: failed (%s)\n", pull_reason());
    return state;
}

// The sender is busy: the pull waits its turn without a connection and
// asks again PULL_RETRY_MS later with the same request, on a reader made
// anew; or it fails when its turn would end before that.
PullResult ask_again(uint32_t now_ms) {
    // Unsigned arithmetic keeps this right across a tick wrap. With a start at 1000, a busy answer
    // at 30499 still gets a retry (29999 elapsed by then), but one at 30500 fails (30000).
    if (now_ms + PULL_RETRY_MS - begun_ms >= PULL_TURN_MS) {
        stream_failure = STREAM_FAIL_BUSY;
        return failed(PULL_STREAM);
    }
    unsigned char key[SEAL_KEY_SIZE];
    int sealed = reader.sealed;
    // The key is copied out before the reader that holds it is freed. ask.key is no substitute: it
    // is just the caller's pointer, which need not outlive pull_begin.
    memcpy(key, reader.key, sizeof key);
    uint32_t mode = reader.mode;
    close_reader();
    if (start_reader(mode, sealed ? key : nullptr) != 0) {
        return failed(PULL_NO_MEMORY);
    }
    reader_open = 1;
    waiting_turn = 1;
    connected = 0;
    retry_ms = now_ms + PULL_RETRY_MS;
    debug_log("pull: the sender is busy, asking again in %u ms\n", (unsigned)PULL_RETRY_MS);
    return state;
}

} // namespace

int pull_begin(const PullAsk *a, const char passphrase[32], uint64_t wall_ms, uint32_t now_ms) {
    // This frees the old fallback before the new one is copied, so a->fallback must not be the
    // pointer pull_take_fallback returned.
    pull_cancel();
    drop_fallback();
    generation++;
    ask = *a;
    // The caller's pointer is not kept; the copy made below takes its place. If that allocation
    // fails the pull still runs, merely without a fallback.
    ask.fallback = nullptr;
    failure = PULL_OK;
    stream_failure = STREAM_OK;
    if (a->fallback != nullptr) {
        size_t n = strlen(a->fallback);
        fallback = (char *)malloc(n + 1);
        if (fallback != nullptr) {
            memcpy(fallback, a->fallback, n + 1);
        }
    }
    ContentRequest r;
    memset(&r, 0, sizeof r);
    r.mode = a->key != nullptr ? REQUEST_MODE_SEALED : REQUEST_MODE_PLAIN;
    r.sender_id = a->sender_id;
    r.sequence = a->sender_id != 0 ? a->sequence : 0;
    // A request names its copy either by sender id and sequence or by tag, and check_request
    // refuses a mix. ask.tag keeps the caller's value even so, since pull_late_fallback matches on
    // it.
    r.tag = a->sender_id != 0 ? 0 : a->tag;
    r.kinds = a->kinds;
    r.time_ms = wall_ms;
    request_bytes = a->key != nullptr ? build_sealed_request(request, &r, a->key)
                                      : build_plain_request(request, &r, passphrase);
    if (request_bytes == 0 || start_reader(r.mode, a->key) != 0) {
        close_reader();
        // Leaves PULL_FAILED rather than idle, so pull_take_fallback still works after the -1.
        failed(PULL_NO_MEMORY);
        return -1;
    }
    reader_open = 1;
    connected = 0;
    waiting_turn = 0;
    begun_ms = now_ms;
    begun_us = precise_us();
    attempt_ms = now_ms;
    last_byte_ms = now_ms;
    state = PULL_RUNNING;
    return 0;
}

PullResult pull_state() {
    return state;
}

uint32_t pull_generation() {
    return generation;
}

uint32_t pull_address() {
    return ask.address;
}

uint16_t pull_port() {
    return ask.port;
}

// A retry sends these same bytes, with the time stamp of the pull's start. As turns end after 30
// s, the stamp stays well within the 300 s that check_request allows in sealed mode.
const unsigned char *pull_request(uint32_t *size) {
    *size = state == PULL_RUNNING ? request_bytes : 0;
    return state == PULL_RUNNING ? request : nullptr;
}

void pull_connected(uint32_t now_ms) {
    connected = 1;
    answer_begun = 0;
    // Restarts the stall time, so the wait for the first byte is not charged with the time spent
    // connecting.
    last_byte_ms = now_ms;
}

int pull_waiting_turn() {
    return state == PULL_RUNNING && waiting_turn;
}

int pull_connect_due(uint32_t now_ms) {
    // The signed difference stays correct when the tick wraps between setting retry_ms and now.
    if (!pull_waiting_turn() || (int32_t)(retry_ms - now_ms) > 0) {
        return 0;
    }
    waiting_turn = 0;
    attempt_ms = now_ms;
    return 1;
}

PullResult pull_received(const unsigned char *data, uint32_t size, uint32_t now_ms) {
    // Bytes after a busy answer belong to the connection being closed.
    if (state != PULL_RUNNING || waiting_turn) {
        return state;
    }
    if (size > 0) {
        last_byte_ms = now_ms;
        if (!answer_begun) {
            answer_begun = 1;
            debug_log("pull: the answer begins\n");
        }
    }
    StreamStatus s = stream_reader_feed(&reader, data, size);
    // Busy is tested before other failures because it is the one stream failure that need not end
    // the pull.
    if (s == STREAM_FAILED && reader.failure == STREAM_FAIL_BUSY) {
        return ask_again(now_ms);
    }
    if (s == STREAM_FAILED) {
        stream_failure = reader.failure;
        return failed(PULL_STREAM);
    }
    if (s == STREAM_DONE) {
        // Parts that went to a sink are not in the bundle, so both places are looked at. A refused
        // part also counts as something received, so that a bad text is reported as PULL_BAD_TEXT
        // and not as PULL_NOTHING.
        int any = reader.sunk != 0;
        for (int kind = CONTENT_TEXT; kind <= CONTENT_IMAGE; kind++) {
            any |= bundle_has(&reader.bundle, kind);
        }
        if (!any && reader.refused == 0) {
            return failed(PULL_NOTHING);
        }
        // A text's sink refuses what is not UTF-8 without a zero byte, as
        // the check of a text in the bundle does.
        for (int kind = CONTENT_TEXT; kind <= CONTENT_HTML; kind++) {
            const ContentPart *part = &reader.bundle.part[kind];
            if ((reader.refused & (1u << kind)) ||
                (part->data != nullptr && !utf8_valid((const char *)part->data, part->size))) {
                return failed(PULL_BAD_TEXT);
            }
        }
        state = PULL_DONE;
        uint64_t took_us = precise_us() - begun_us;
        debug_log("pull: done, %lu bytes in %lu.%lu ms\n",
                  (unsigned long)stream_reader_expected(&reader), span_ms(took_us),
                  span_tenths(took_us));
    }
    return state;
}

PullResult pull_unreachable() {
    return state == PULL_RUNNING ? failed(PULL_UNREACHABLE) : state;
}

PullResult pull_closed() {
    if (state != PULL_RUNNING || waiting_turn) {
        return state;
    }
    if (stream_reader_closed(&reader) == STREAM_DONE) {
        // Feeds no bytes, simply to run the completion checks of pull_received; size 0 leaves
        // last_byte_ms untouched.
        return pull_received(nullptr, 0, last_byte_ms);
    }
    stream_failure = reader.failure;
    return failed(PULL_STREAM);
}

int32_t pull_wait_ms(uint32_t now_ms) {
    if (state != PULL_RUNNING) {
        return -1;
    }
    if (waiting_turn) {
        int32_t left = (int32_t)(retry_ms - now_ms);
        return left > 0 ? left : 0;
    }
    // The connection, the answer's first bytes after it and every further
    // byte: each within a stall's time of the one before.
    uint32_t since = connected ? last_byte_ms : attempt_ms;
    // For example, a last byte at 1000 and now at 4000 give 3000 waited and 2000 left; from 6000
    // on the result is 0.
    uint32_t waited = now_ms - since;
    return waited >= PULL_STALL_MS ? 0 : (int32_t)(PULL_STALL_MS - waited);
}

PullResult pull_check(uint32_t now_ms) {
    // While waiting for a turn, 0 from pull_wait_ms means "connect again" and not a stall, hence
    // the exclusion.
    if (state == PULL_RUNNING && !waiting_turn && pull_wait_ms(now_ms) == 0) {
        return failed(PULL_STALLED);
    }
    return state;
}

void pull_late_fallback(uint32_t address, uint16_t tag, const char *text) {
    // The first text wins: one given to pull_begin or by an earlier call is not replaced.
    if (state != PULL_RUNNING || fallback != nullptr || address != ask.address || tag != ask.tag) {
        return;
    }
    size_t n = strlen(text);
    fallback = (char *)malloc(n + 1);
    if (fallback != nullptr) {
        memcpy(fallback, text, n + 1);
    }
}

void pull_cancel() {
    if (state == PULL_RUNNING) {
        debug_log("pull: dropped, a newer copy came\n");
    }
    pull_stop();
}

void pull_stop() {
    close_reader();
    drop_fallback();
    state = PULL_IDLE;
}

// The image size is read before close_reader frees the reader. In a state other than PULL_DONE
// *out is left untouched, yet the pull is still dropped.
void pull_take(ContentBundle *out, uint32_t *width, uint32_t *height) {
    *width = reader.manifest.width;
    *height = reader.manifest.height;
    if (state == PULL_DONE) {
        bundle_move(out, &reader.bundle);
    }
    close_reader();
    drop_fallback();
    state = PULL_IDLE;
}

const char *pull_take_fallback() {
    if (state != PULL_FAILED) {
        return nullptr;
    }
    // Going idle makes a second call return null, but the text itself stays allocated until the
    // next begin, cancel, stop or take.
    state = PULL_IDLE;
    return fallback;
}

PullFailure pull_failure() {
    return failure;
}

StreamFailure pull_stream_failure() {
    return stream_failure;
}

const char *pull_reason() {
    switch (failure) {
    case PULL_OK:
        return "none";
    case PULL_UNREACHABLE:
        return "the sender could not be reached";
    case PULL_STALLED:
        return "the stream stopped";
    case PULL_STREAM:
        return stream_failure_message(stream_failure);
    case PULL_NOTHING:
        return "no kind this PC takes";
    case PULL_BAD_TEXT:
        return "its text is no UTF-8";
    case PULL_NO_MEMORY:
        return "no memory";
    }
    return "?";
}

uint64_t pull_expected() {
    // A failed pull has closed its reader, so it reports 0 here.
    return reader_open ? stream_reader_expected(&reader) : 0;
}

uint64_t pull_received_bytes() {
    return reader_open ? stream_reader_received(&reader) : 0;
}

uint64_t pull_sender_id() {
    return ask.sender_id;
}

uint32_t pull_sequence() {
    return ask.sequence;
}

void pull_set_sink(uint32_t kind, const StreamSink *sink) {
    if (kind >= 1 && kind <= CONTENT_KINDS) {
        sinks[kind] = sink;
    }
}

uint32_t pull_part_size(uint32_t kind) {
    for (uint32_t i = 0; i < reader.manifest.part_count; i++) {
        // A part listed in the manifest but not asked for counts as absent.
        if (reader.manifest.part[i].kind == kind && (ask.kinds & (1u << kind))) {
            return reader.manifest.part[i].size;
        }
    }
    return 0;
}

void pull_reset() {
    pull_cancel();
    memset(&ask, 0, sizeof ask);
    failure = PULL_OK;
    stream_failure = STREAM_OK;
}
