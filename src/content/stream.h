// The answer to a request, on the same TCP connection: a 24-byte head (the
// copy's sender id and sequence, or a short refusal), the copy's manifest
// (as in its offer), then the bytes of each part asked for, in chunks of at
// most 64 KiB. In sealed mode the manifest and every chunk are sealed with
// AES-256-GCM under the group key; a chunk's nonce and authenticated data
// bind the sender id, sequence, kind, chunk index and the last-chunk flag,
// so that a chunk reordered, swapped, cut off or added is found. Layout in
// docs/protocol.md.
//
// The writer is a pair of pure functions (the server keeps each
// connection's place); the reader is a state fed with whatever bytes
// arrive, which checks every size and hashes each part as its bytes come,
// comparing the part's SHA-256 at its last chunk.
#pragma once
#include <stdint.h>

#include "content/bundle.h"
#include "net/offer.h"
#include "net/seal.h"

enum {
    STREAM_HEAD_SIZE = 24,
    STREAM_CHUNK_HEADER = 12,
    STREAM_CHUNK_MAX = 65536,
    // The most bytes one chunk takes on the wire (sealed: with its tag).
    STREAM_CHUNK_WIRE_MAX = STREAM_CHUNK_HEADER + STREAM_CHUNK_MAX + SEAL_TAG_SIZE,
    // The most bytes a head and its manifest take.
    STREAM_HEAD_WIRE_MAX = STREAM_HEAD_SIZE + SEAL_NONCE_SIZE + OFFER_MANIFEST_MAX + SEAL_TAG_SIZE,
    STREAM_LAST_CHUNK = 1 // chunk flag: the part's last chunk
};

enum StreamAnswer {
    STREAM_COPY_FOLLOWS = 0,
    STREAM_NOT_SERVED = 1,  // not the sender's newest copy, or kept no longer
    STREAM_REFUSED = 2,     // the request is of another group or mode
    STREAM_BAD_REQUEST = 3, // the request is malformed
    STREAM_BUSY = 4         // every answering connection is taken: ask again a moment later
};

// ---- writer ------------------------------------------------------------

// Builds the head of the answer into `out` (STREAM_HEAD_WIRE_MAX bytes of
// room). A refusal (answer other than STREAM_COPY_FOLLOWS) is the 24 head
// bytes alone, in the request's mode. With the copy, the manifest follows:
// plain, or (key not null) sealed under `key` with `nonce`, the answer's
// base nonce (12 random bytes, drawn by the caller for each answer).
// Returns the bytes built, 0 when the encryption failed.
uint32_t build_stream_head(unsigned char *out, uint32_t mode, uint32_t answer, uint64_t sender_id,
                           uint32_t sequence, const Offer *manifest, const unsigned char *key,
                           const unsigned char nonce[SEAL_NONCE_SIZE]);

// Builds chunk `index` of the part of `kind`: `size` bytes of `data` (at
// most STREAM_CHUNK_MAX), `last` set for the part's last chunk. Plain, or
// sealed under `key` (not null) with the answer's base nonce. `out` holds
// STREAM_CHUNK_WIRE_MAX bytes. Returns the bytes built, 0 on failure.
uint32_t build_stream_chunk(unsigned char *out, uint64_t sender_id, uint32_t sequence,
                            uint32_t kind, uint32_t index, int last, const unsigned char *data,
                            uint32_t size, const unsigned char *key,
                            const unsigned char nonce[SEAL_NONCE_SIZE]);

// The nonce of a chunk: the base nonce with its bytes 0-3 XOR the index
// (little-endian), byte 4 XOR the kind and byte 5 XOR the flags.
void stream_chunk_nonce(const unsigned char base[SEAL_NONCE_SIZE], uint32_t kind, uint32_t index,
                        uint32_t flags, unsigned char out[SEAL_NONCE_SIZE]);

// ---- reader ------------------------------------------------------------

enum StreamStatus {
    STREAM_MORE,  // all bytes so far are good; more are awaited
    STREAM_DONE,  // every part asked for arrived whole, its hash matched
    STREAM_FAILED // see StreamFailure
};

enum StreamFailure {
    STREAM_OK,
    STREAM_FAIL_REFUSED,      // the sender answered with a refusal
    STREAM_FAIL_BUSY,         // the sender answered that it is busy (STREAM_BUSY)
    STREAM_FAIL_MALFORMED,    // bytes that are no answer
    STREAM_FAIL_OTHER_COPY,   // the answer names another copy than the one asked for
    STREAM_FAIL_LONGER,       // more bytes than announced
    STREAM_FAIL_SHORTER,      // the stream ended before every byte announced
    STREAM_FAIL_HASH,         // a part's SHA-256 differs from the manifest's
    STREAM_FAIL_FORGED,       // sealed: a tag does not verify
    STREAM_FAIL_BEYOND_LIMIT, // the parts asked for exceed the receiver's limit
    STREAM_FAIL_NO_MEMORY,    // no block for a part could be had
    STREAM_FAIL_CRYPTO        // the cryptographic library failed
};

// Where the bytes of one kind go in place of the reader's bundle: a form of
// the platform's own, built as they arrive, so that the part is never held
// whole in the wire's form beside it. Every call gets `context`.
//
// A sink with `digest` hashes the part itself (on a thread of its own, so
// that the hashing leaves the reading thread): the reader then hashes none
// of the bytes it gives that sink, and at the part's last byte it calls
// close, then digest, and compares that with the manifest's hash exactly as
// it compares its own (a difference fails the answer as STREAM_FAIL_HASH,
// whatever close said). Such a sink takes every byte of the part and
// refuses it at close only; one it refuses earlier is left unchecked.
struct StreamSink {
    // A part of `size` bytes begins: 0, or -1 when no room could be had.
    int (*open)(void *context, uint32_t size);
    // The part's next bytes, in order: 0, or -1 when the sink refuses the
    // part (it is given nothing more of it; the reader still reads and
    // checks the rest).
    int (*take)(void *context, const unsigned char *data, uint32_t size);
    // The part's last byte came (its hash may still be checked): 0, or -1
    // when the sink refuses the part as it ended.
    int (*close)(void *context);
    // The reader is freed: whatever the sink still holds of the part goes,
    // unless the platform took it after STREAM_DONE.
    void (*drop)(void *context);
    void *context;
    // Null, or: after close, the SHA-256 of every byte the part's take calls
    // gave, 0, or -1 when the sink has none (the answer fails as a hash
    // that differs).
    int (*digest)(void *context, unsigned char out[SEAL_HASH_SIZE]);
};

// One answer being read. Plain data; set up by stream_reader_start.
struct StreamReader {
    // What was asked.
    uint32_t mode;
    int sealed;
    unsigned char key[SEAL_KEY_SIZE];
    uint64_t sender_id; // 0: asked by tag, any copy of that tag's sender
    uint32_t sequence;
    uint32_t kinds; // bit (1 << kind)
    uint64_t limit; // bytes of the parts asked for, at most
    // What came.
    uint32_t phase;
    uint32_t answer;
    uint64_t got_sender_id;
    uint32_t got_sequence;
    Offer manifest;
    unsigned char nonce[SEAL_NONCE_SIZE];
    uint32_t part;        // index into manifest.part of the part being read
    uint32_t chunk_index; // the next chunk's index within it
    uint32_t filled;      // bytes of that part received
    uint32_t need;        // bytes of the element being gathered in `held`
    uint32_t have;
    SealHash hash;       // of the part being read, up to `filled` (unless its sink hashes)
    unsigned char *held; // STREAM_CHUNK_WIRE_MAX bytes for a head or a chunk
    StreamFailure failure;
    ContentBundle bundle;
    const StreamSink *sink[CONTENT_KINDS + 1]; // by kind; null: into the bundle
    uint32_t sunk;                             // bit (1 << kind): the part went to its sink, whole
    uint32_t refused;                          // bit (1 << kind): its sink refused it
    uint32_t opened; // bit (1 << kind): its sink was opened (dropped at the end)
};

// Sets `reader` up for an answer in `mode` (key: the group key in sealed
// mode, else null) to a request for copy `sender_id`/`sequence` (0/0 when
// asked by tag) and the kinds `kinds`, at most `limit` bytes. 0, or -1
// when no buffer could be had.
int stream_reader_start(StreamReader *reader, uint32_t mode, const unsigned char *key,
                        uint64_t sender_id, uint32_t sequence, uint32_t kinds, uint64_t limit);

// The part of `kind` goes to `sink` (null: into the bundle), from the next
// answer's manifest on. Set after stream_reader_start; the sink outlives the
// reader. After STREAM_DONE, a part in `sunk` is complete in its sink and
// one in `refused` was refused (the copy's other parts are in the bundle).
void stream_reader_set_sink(StreamReader *reader, uint32_t kind, const StreamSink *sink);

// Feeds `size` received bytes. A failure is final; bytes after the last
// chunk are a failure too (STREAM_FAIL_LONGER).
StreamStatus stream_reader_feed(StreamReader *reader, const unsigned char *data, uint32_t size);

// The connection ended (the peer closed): STREAM_DONE when the answer was
// whole, else a failure (a refusal, or STREAM_FAIL_SHORTER).
StreamStatus stream_reader_closed(StreamReader *reader);

// Frees the reader's buffers and whatever parts it holds.
void stream_reader_free(StreamReader *reader);

// Bytes of the parts asked for, once the manifest came (else 0), and those
// received so far.
uint64_t stream_reader_expected(const StreamReader *reader);
uint64_t stream_reader_received(const StreamReader *reader);

const char *stream_failure_message(StreamFailure failure);
