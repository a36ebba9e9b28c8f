// The Windows clipboard's formats for each kind of content. The registered
// formats are looked up by name on each call (RegisterClipboardFormat gives
// the same number for a name every time). Wine's X bridge maps "PNG" to
// image/png and "HTML Format" to text/html, so what is written here is also
// what X programs on the same display paste.
//
// The calls whose failure changes what happens (GlobalAlloc, GlobalLock,
// GetClipboardData, EmptyClipboard, SetClipboardData, GlobalFree, and the
// CreateThread of a pulled text's helper threads) go
// through the fault seam under their own names, so each failure row can be
// made to happen on demand; the global blocks are counted in diag/balance.
#include "clip/kinds.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "clip/html.h"
#include "clip/image.h"
#include "clip/utf8_stream.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/fault.h"
#include "net/seal.h"

namespace {

const char HTML_FORMAT[] = "HTML Format";
const char PNG_FORMAT[] = "PNG";

int fails(const char *name) {
    int err;
    if (fault_hit(name, &err)) {
        SetLastError((DWORD)err);
        return 1;
    }
    return 0;
}

HANDLE os_get_clipboard_data(UINT format) {
    return fails("GetClipboardData") ? nullptr : GetClipboardData(format);
}

void *os_global_lock(HGLOBAL block) {
    return fails("GlobalLock") ? nullptr : GlobalLock(block);
}

HGLOBAL os_global_alloc(SIZE_T size) {
    HGLOBAL block = fails("GlobalAlloc") ? nullptr : GlobalAlloc(GMEM_MOVEABLE, size);
    if (block != nullptr) {
        balance_take(BALANCE_GLOBAL);
    }
    return block;
}

BOOL os_empty_clipboard() {
    return fails("EmptyClipboard") ? FALSE : EmptyClipboard();
}

// A block the clipboard took is the system's from then on.
HANDLE os_set_clipboard_data(UINT format, HANDLE data) {
    HANDLE taken = fails("SetClipboardData") ? nullptr : SetClipboardData(format, data);
    if (taken != nullptr) {
        balance_give(BALANCE_GLOBAL);
    }
    return taken;
}

// Counted like the others so a test can see that a block is freed once.
void os_global_free(HGLOBAL block) {
    if (!fails("GlobalFree") && GlobalFree(block) == nullptr) {
        balance_give(BALANCE_GLOBAL);
    }
}

// A locked clipboard block: its bytes and their count.
struct Locked {
    HGLOBAL handle;
    const unsigned char *bytes;
    uint32_t size;
};

// Locks the clipboard's data of `format`; 0, or -1 when it cannot be had.
int lock_format(UINT format, Locked *out) {
    if (format == 0 || !IsClipboardFormatAvailable(format)) {
        return -1;
    }
    out->handle = (HGLOBAL)os_get_clipboard_data(format);
    if (out->handle == nullptr) {
        return -1;
    }
    SIZE_T size = GlobalSize(out->handle);
    out->bytes = (const unsigned char *)os_global_lock(out->handle);
    if (out->bytes == nullptr) {
        return -1;
    }
    out->size = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
    return 0;
}

// The result of reading one format.
enum { READ_OK = 0, READ_ABSENT = 1, READ_NO_MEMORY = -1 };

int read_text(ContentBundle *out) {
    Locked block;
    if (lock_format(CF_UNICODETEXT, &block) != 0) {
        return READ_ABSENT;
    }
    const wchar_t *text = (const wchar_t *)block.bytes;
    uint32_t units = (uint32_t)wcsnlen(text, block.size / sizeof(wchar_t));
    int bytes = 0;
    if (units > 0) {
        bytes = WideCharToMultiByte(CP_UTF8, 0, text, (int)units, nullptr, 0, nullptr, nullptr);
    }
    int status = READ_ABSENT;
    if (units == 0 || bytes > 0) {
        unsigned char *utf8 = (unsigned char *)malloc((size_t)bytes + 1);
        status = READ_NO_MEMORY;
        if (utf8 != nullptr) {
            if (bytes > 0) {
                WideCharToMultiByte(CP_UTF8, 0, text, (int)units, (char *)utf8, bytes, nullptr,
                                    nullptr);
            }
            bundle_adopt(out, CONTENT_TEXT, utf8, (uint32_t)bytes);
            status = READ_OK;
        }
    }
    GlobalUnlock(block.handle);
    return status;
}

int read_html(ContentBundle *out) {
    Locked block;
    if (lock_format(RegisterClipboardFormatA(HTML_FORMAT), &block) != 0) {
        return READ_ABSENT;
    }
    // The block is text: it ends at its NUL when it has one.
    const char *cf = (const char *)block.bytes;
    uint32_t length = (uint32_t)strnlen(cf, block.size);
    unsigned char *html;
    uint32_t html_size;
    int status = READ_ABSENT;
    if (html_from_cf_html(cf, length, &html, &html_size) == 0) {
        bundle_adopt(out, CONTENT_HTML, html, html_size);
        status = READ_OK;
    }
    GlobalUnlock(block.handle);
    return status;
}

int read_png(ContentBundle *out) {
    Locked block;
    if (lock_format(RegisterClipboardFormatA(PNG_FORMAT), &block) != 0) {
        return READ_ABSENT;
    }
    uint32_t length = image_png_length(block.bytes, block.size);
    int status = READ_ABSENT;
    if (length > 0) {
        status =
            bundle_set(out, CONTENT_IMAGE, block.bytes, length) == 0 ? READ_OK : READ_NO_MEMORY;
    }
    GlobalUnlock(block.handle);
    return status;
}

// Of CF_DIB and CF_DIBV5, the one the clipboard lists first: the format its
// owner put (the one Windows or Wine makes of it is listed after the owner's
// formats), or the owner's first choice when it put both. Taking it spares
// the conversion and the second 8 MB of a screenshot that the other one
// costs (Wine renders a CF_DIBV5 from a CF_DIB when asked, and hands it to
// its server), and it is the owner's own block: a CF_DIBV5 it put carries
// its alpha as it meant it. 0 when neither is listed.
UINT dib_format_put() {
    for (UINT format = EnumClipboardFormats(0); format != 0;
         format = EnumClipboardFormats(format)) {
        if (format == CF_DIB || format == CF_DIBV5) {
            return format;
        }
    }
    return 0;
}

int read_dib(unsigned char **dib, uint32_t *dib_size) {
    Locked block;
    UINT first = dib_format_put();
    UINT second = first == CF_DIBV5 ? CF_DIB : CF_DIBV5;
    if (first == 0 || (lock_format(first, &block) != 0 && lock_format(second, &block) != 0)) {
        return READ_ABSENT;
    }
    int status = READ_NO_MEMORY;
    unsigned char *copy = (unsigned char *)malloc(block.size > 0 ? block.size : 1);
    if (copy != nullptr) {
        memcpy(copy, block.bytes, block.size);
        *dib = copy;
        *dib_size = block.size;
        status = READ_OK;
    }
    GlobalUnlock(block.handle);
    return status;
}

// A movable global block holding `size` bytes of `data` and then `zeros`
// zero bytes; null when it cannot be had.
HGLOBAL global_block(const void *data, uint32_t size, uint32_t zeros) {
    if ((uint64_t)size + zeros > UINT32_MAX) {
        return nullptr;
    }
    HGLOBAL block = os_global_alloc((SIZE_T)size + zeros);
    if (block == nullptr) {
        return nullptr;
    }
    unsigned char *bytes = (unsigned char *)os_global_lock(block);
    if (bytes == nullptr) {
        os_global_free(block);
        return nullptr;
    }
    if (size > 0) {
        memcpy(bytes, data, size);
    }
    memset(bytes + size, 0, zeros);
    GlobalUnlock(block);
    return block;
}

// CF_UNICODETEXT of the UTF-8 text, NUL-terminated (a malformed sequence
// becomes U+FFFD); null when it cannot be had.
HGLOBAL text_block(const ContentPart &text) {
    int units = 0;
    if (text.size > 0) {
        units =
            MultiByteToWideChar(CP_UTF8, 0, (const char *)text.data, (int)text.size, nullptr, 0);
        if (units <= 0) {
            return nullptr;
        }
    }
    HGLOBAL block = os_global_alloc(((SIZE_T)units + 1) * sizeof(wchar_t));
    if (block == nullptr) {
        return nullptr;
    }
    wchar_t *wide = (wchar_t *)os_global_lock(block);
    if (wide == nullptr) {
        os_global_free(block);
        return nullptr;
    }
    if (units > 0) {
        MultiByteToWideChar(CP_UTF8, 0, (const char *)text.data, (int)text.size, wide, units);
    }
    wide[units] = L'\0';
    GlobalUnlock(block);
    return block;
}

HGLOBAL html_block(const ContentPart &html) {
    char *cf;
    uint32_t cf_size;
    if (cf_html_from_html(html.data, html.size, &cf, &cf_size) != 0) {
        return nullptr;
    }
    HGLOBAL block = global_block(cf, cf_size, 1);
    free(cf);
    return block;
}

// ---- the pulled text, made CF_UNICODETEXT as it arrives ---------------------
//
// The sink's calls come one at a time from whichever thread runs the pull's
// reader (the pull's worker; the window's thread when it drops the pull).
// Two threads of their own read what take() copies into a ring: the decoder
// makes the block's units of it, the hasher its SHA-256 (the sink hashes its
// part, so the reader's thread only reads, checks and copies). They are made
// with the first pulled text and kept until the program ends
// (kinds_end_pulled_text): under Wine, making a thread and waiting for its
// end cost a millisecond or more each, on the way of every pull. While the
// ring is full, take() makes the block's next pages resident ahead of the
// decoder.
//
// Hand-over:
// - A part is the readers' from open's increment of `part` (the part's
//   state, its counts at 0, set before it) until each reader has published
//   that number in its `done`; close and drop wait for both, so the sink
//   touches the decoder's and hasher's results, and frees the ring and the
//   block, only while no reader works on them. Between parts the readers
//   touch nothing of `pulled`.
// - Within a part, the ring's bytes between the slower reader's count
//   (`taken` of the decoder or of the hasher) and `put` are the readers', the
//   rest the sink's; each side publishes its count with an interlocked write
//   after its bytes are in place (or out). The decoder alone writes `count`,
//   `utf8` and the block's units (the sink's page touches change no byte),
//   the hasher alone `hash`.
// - `bad` goes from 0 to 1 once, on the decoder: the text is then hashed on
//   to its end (a wrong hash is told before a bad text) and refused at close.
//   `ended` (every byte put) ends a reader's part once it has taken them
//   all; `dropped` with it makes the readers take what is left unread.
// - A side about to sleep says so (`sleeping`) and looks again before it
//   waits, so the other side's SetEvent is never missed, and no event is set
//   while nobody sleeps.
// - The part's digest is kept beside the block, past a close that refused
//   the text, until the next part opens.
// - The program's end (`quit`) wakes the readers between parts, and waits
//   for their threads.

enum {
    RING_SIZE = 128 * 1024,
    PAGE = 4096,
    // Looks at the other side's count before sleeping: a wake through the
    // Wine server costs more than the few microseconds the next piece takes.
    SPIN_LOOKS = 4000,
    TOUCH_PAGES = 8,
    THREAD_STACK = 256 * 1024,
    READER_JOIN_MS = 5000
};

// One of the ring's two readers: its thread lives from the first pulled
// text to the program's end.
struct RingReader {
    HANDLE thread;
    volatile LONG taken; // bytes of the part it took out (mod 2^32)
    volatile LONG done;  // the last part it finished
    volatile LONG sleeping;
    HANDLE has_bytes; // auto-reset: for this reader
    void (*use)(const unsigned char *, uint32_t);
};

RingReader decoder_reader;
RingReader hasher_reader;
HANDLE has_room; // auto-reset: for the sink
volatile LONG sink_sleeping;
volatile LONG part; // parts given to the readers
volatile LONG quit; // the program ends

// One pull at a time: its text's block, locked while it is being filled.
struct PulledText {
    HGLOBAL block;
    uint16_t *units;
    uint32_t count; // units written
    uint32_t room;  // units the block holds, the terminator's included
    Utf8Stream utf8;
    SealHash hash;
    int finished; // whole, unlocked, shrunk and NUL-terminated
    // The ring (null: take() decodes and hashes at once), the readers' part.
    unsigned char *ring;
    volatile LONG put;     // bytes put into the ring (mod 2^32)
    volatile LONG ended;   // the last byte was put, or the part is dropped
    volatile LONG dropped; // the part goes: nothing more is decoded or hashed
    volatile LONG bad;     // the decoder found the text bad (final)
    volatile LONG decoded; // `count` as the decoder last published it
    uintptr_t touched;     // the sink's: the block's next page to make resident
};
PulledText pulled;
unsigned char part_digest[SEAL_HASH_SIZE];
int part_digest_ready;

// Decodes `size` bytes into the block: 0, or -1 (and `bad`) once the text
// is not UTF-8 without a zero byte or would not fit.
int decode(const unsigned char *data, uint32_t size) {
    uint32_t units;
    if (pulled.bad || (uint64_t)pulled.count + size >= pulled.room ||
        utf8_stream_decode(&pulled.utf8, data, size, pulled.units + pulled.count, &units) != 0) {
        InterlockedExchange(&pulled.bad, 1);
        return -1;
    }
    pulled.count += units;
    return 0;
}

LONG load(volatile LONG *count) {
    return InterlockedCompareExchange(count, 0, 0);
}

// Whether a waiting side may go on: `seen` is its own count.
int bytes_came(LONG taken) {
    return load(&pulled.put) != taken || load(&pulled.ended);
}

// Room behind the slower reader.
int room_came(LONG put) {
    uint32_t behind_decoder = (uint32_t)(put - load(&decoder_reader.taken));
    uint32_t behind_hasher = (uint32_t)(put - load(&hasher_reader.taken));
    return (behind_decoder > behind_hasher ? behind_decoder : behind_hasher) < RING_SIZE;
}

// A part after the one `seen` was given, or the program ends.
int part_came(LONG seen) {
    return load(&part) != seen || load(&quit);
}

// Both readers finished part `number`.
int readers_done(LONG number) {
    return load(&decoder_reader.done) == number && load(&hasher_reader.done) == number;
}

// Waits until `test(seen)` holds, spinning a little first; `sleeping` and
// `event` are the waiting side's.
void wait_until(int (*test)(LONG), LONG seen, volatile LONG *sleeping, HANDLE event) {
    for (int i = 0; i < SPIN_LOOKS; i++) {
        if (test(seen)) {
            return;
        }
        if (i < SPIN_LOOKS / 2) {
            YieldProcessor();
        } else {
            SwitchToThread();
        }
    }
    while (!test(seen)) {
        InterlockedExchange(sleeping, 1);
        if (test(seen)) {
            InterlockedExchange(sleeping, 0);
            return;
        }
        WaitForSingleObject(event, INFINITE);
    }
}

void wake(volatile LONG *sleeping, HANDLE event) {
    if (InterlockedExchange(sleeping, 0) != 0) {
        SetEvent(event);
    }
}

// A page of the block costs the thread that writes it first a fault (the
// system gives it then): about a third of the decoder's time. While the ring
// is full, the sink's thread takes those faults ahead of the decoder, up to
// TOUCH_PAGES at a time, one write per page that leaves the page's bytes as
// they are (an atomic OR of 0, so a unit the decoder writes there at the
// same moment stands). It goes only as far as the text is sure to fill:
// whatever is left of it, of at least one unit per three bytes, after the
// units decoded so far; no page the text leaves empty is made resident. 1
// when it made a page resident, 0 when none is left to make now.
int touch_ahead() {
    uintptr_t base = (uintptr_t)pulled.units;
    uint32_t size = pulled.room - 1;
    uint32_t decoded = (uint32_t)load(&pulled.decoded);
    uint32_t taken = (uint32_t)load(&decoder_reader.taken);
    uintptr_t written = base + (uintptr_t)decoded * sizeof(uint16_t);
    uintptr_t sure = written + (uintptr_t)((size - taken) / 3) * sizeof(uint16_t);
    if (pulled.touched < written) {
        pulled.touched = (written + PAGE - 1) & ~(uintptr_t)(PAGE - 1);
    }
    int made = 0;
    while (made < TOUCH_PAGES && pulled.touched + sizeof(LONG) <= sure) {
        InterlockedOr((volatile LONG *)pulled.touched, 0);
        pulled.touched += PAGE;
        made++;
    }
    return made > 0;
}

// A reader's part: each run of bytes in order goes to its `use` (none once
// the part is dropped) until the last byte put was taken.
void read_part(RingReader *self) {
    for (;;) {
        LONG taken = self->taken;
        wait_until(bytes_came, taken, &self->sleeping, self->has_bytes);
        // `ended` is read after `put`: every byte put before the end counts.
        LONG put = load(&pulled.put);
        if (put == taken) {
            if (load(&pulled.ended)) {
                return;
            }
            continue;
        }
        uint32_t at = (uint32_t)taken % RING_SIZE;
        uint32_t size = (uint32_t)(put - taken);
        if (size > RING_SIZE - at) {
            size = RING_SIZE - at;
        }
        if (!load(&pulled.dropped)) {
            self->use(pulled.ring + at, size);
        }
        InterlockedExchange(&self->taken, taken + (LONG)size);
        wake(&sink_sleeping, has_room);
    }
}

void decode_run(const unsigned char *data, uint32_t size) {
    decode(data, size); // a bad text is still taken out, unread
    InterlockedExchange(&pulled.decoded, (LONG)pulled.count);
}

void hash_run(const unsigned char *data, uint32_t size) {
    seal_hash_update(&pulled.hash, data, size);
}

// The stack aligned for SSE code (the SHA extensions' and the decoder's), as
// Windows starts a thread with 4 bytes' alignment only.
__attribute__((force_align_arg_pointer)) DWORD WINAPI ring_reader(void *context) {
    RingReader *self = (RingReader *)context;
    for (;;) {
        LONG seen = self->done;
        wait_until(part_came, seen, &self->sleeping, self->has_bytes);
        if (load(&quit)) {
            return 0;
        }
        LONG number = load(&part);
        read_part(self);
        InterlockedExchange(&self->done, number);
        wake(&sink_sleeping, has_room);
    }
}

// The reader's thread, made once: 0, or -1 when it cannot be had.
int reader_ready(RingReader *reader, void (*use)(const unsigned char *, uint32_t)) {
    if (reader->thread != nullptr) {
        return 0;
    }
    if (reader->has_bytes == nullptr) {
        reader->has_bytes = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    if (reader->has_bytes == nullptr || fails("CreateThread")) {
        return -1;
    }
    reader->use = use;
    reader->done = load(&part);
    reader->thread = CreateThread(nullptr, THREAD_STACK, ring_reader, reader,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return reader->thread != nullptr ? 0 : -1;
}

int readers_ready() {
    if (has_room == nullptr) {
        has_room = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    return has_room != nullptr && reader_ready(&decoder_reader, decode_run) == 0 &&
                   reader_ready(&hasher_reader, hash_run) == 0
               ? 0
               : -1;
}

// The readers let go of the part once they have taken every byte put (or,
// dropped, at once, unread): waited for.
void end_part(int dropping) {
    if (pulled.ring == nullptr) {
        return;
    }
    if (dropping) {
        InterlockedExchange(&pulled.dropped, 1);
    }
    InterlockedExchange(&pulled.ended, 1);
    wake(&decoder_reader.sleeping, decoder_reader.has_bytes);
    wake(&hasher_reader.sleeping, hasher_reader.has_bytes);
    wait_until(readers_done, load(&part), &sink_sleeping, has_room);
    free(pulled.ring);
    pulled.ring = nullptr;
}

void pulled_free() {
    end_part(1);
    if (pulled.block != nullptr) {
        if (pulled.units != nullptr) {
            GlobalUnlock(pulled.block);
        }
        os_global_free(pulled.block);
    }
    memset(&pulled, 0, sizeof pulled);
}

// The part goes to the readers when their threads and a ring can be had;
// without them take() decodes and hashes at once, as fast as one thread goes.
void start_part() {
    if (readers_ready() != 0) {
        return;
    }
    pulled.ring = (unsigned char *)malloc(RING_SIZE);
    if (pulled.ring == nullptr) {
        return;
    }
    decoder_reader.taken = 0;
    hasher_reader.taken = 0;
    InterlockedIncrement(&part);
    wake(&decoder_reader.sleeping, decoder_reader.has_bytes);
    wake(&hasher_reader.sleeping, hasher_reader.has_bytes);
}

// A UTF-8 text never has more UTF-16 units than bytes: the block is had at
// that bound. Its pages are made resident only as they are written (a text
// of CJK characters fills two thirds of it, an ASCII one all), and it is
// shrunk to the text at the end.
int pulled_open(void *, uint32_t size) {
    pulled_free();
    part_digest_ready = 0;
    if (size >= UINT32_MAX / sizeof(wchar_t)) {
        return -1;
    }
    pulled.block = os_global_alloc(((SIZE_T)size + 1) * sizeof(wchar_t));
    if (pulled.block == nullptr) {
        return -1;
    }
    pulled.units = (uint16_t *)os_global_lock(pulled.block);
    if (pulled.units == nullptr) {
        pulled_free();
        return -1;
    }
    pulled.room = size + 1;
    utf8_stream_begin(&pulled.utf8);
    seal_hash_begin(&pulled.hash);
    start_part();
    return 0;
}

// Every byte is taken, a bad text's too (it is hashed to its end and refused
// at close); only a part that is not open is refused.
int pulled_take(void *, const unsigned char *data, uint32_t size) {
    if (pulled.units == nullptr || pulled.finished || pulled.ended) {
        pulled_free();
        return -1;
    }
    if (pulled.ring == nullptr) {
        decode(data, size);
        seal_hash_update(&pulled.hash, data, size);
        return 0;
    }
    while (size > 0) {
        LONG put = pulled.put;
        while (!room_came(put) && !load(&pulled.bad) && touch_ahead()) {
        }
        wait_until(room_came, put, &sink_sleeping, has_room);
        uint32_t at = (uint32_t)put % RING_SIZE;
        uint32_t used = (uint32_t)(put - load(&decoder_reader.taken));
        uint32_t used_hasher = (uint32_t)(put - load(&hasher_reader.taken));
        uint32_t room = RING_SIZE - (used > used_hasher ? used : used_hasher);
        uint32_t n = size < room ? size : room;
        if (n > RING_SIZE - at) {
            n = RING_SIZE - at;
        }
        memcpy(pulled.ring + at, data, n);
        InterlockedExchange(&pulled.put, put + (LONG)n);
        wake(&decoder_reader.sleeping, decoder_reader.has_bytes);
        wake(&hasher_reader.sleeping, hasher_reader.has_bytes);
        data += n;
        size -= n;
    }
    return 0;
}

int pulled_close(void *) {
    end_part(0);
    if (pulled.units != nullptr) {
        seal_hash_end(&pulled.hash, part_digest);
        part_digest_ready = 1;
    }
    if (pulled.units == nullptr || pulled.bad || utf8_stream_end(&pulled.utf8) != 0) {
        pulled_free();
        return -1;
    }
    pulled.units[pulled.count] = 0;
    GlobalUnlock(pulled.block);
    pulled.units = nullptr;
    // Shrinking keeps the block where it is (the heap only lowers its size),
    // so it costs no copy; should it fail, the larger block is as good.
    HGLOBAL shrunk =
        GlobalReAlloc(pulled.block, ((SIZE_T)pulled.count + 1) * sizeof(wchar_t), GMEM_MOVEABLE);
    if (shrunk != nullptr) {
        pulled.block = shrunk;
    }
    pulled.finished = 1;
    return 0;
}

int pulled_digest(void *, unsigned char out[SEAL_HASH_SIZE]) {
    if (!part_digest_ready) {
        return -1;
    }
    memcpy(out, part_digest, SEAL_HASH_SIZE);
    return 0;
}

void pulled_drop(void *) {
    pulled_free();
}

void end_reader(RingReader *reader) {
    if (reader->thread != nullptr) {
        if (WaitForSingleObject(reader->thread, READER_JOIN_MS) != WAIT_OBJECT_0) {
            debug_log("kinds: a pulled text's reader did not end in %u ms\n",
                      (unsigned)READER_JOIN_MS);
        }
        CloseHandle(reader->thread);
        reader->thread = nullptr;
    }
    if (reader->has_bytes != nullptr) {
        CloseHandle(reader->has_bytes);
        reader->has_bytes = nullptr;
    }
}

const StreamSink PULLED_TEXT_SINK = {pulled_open, pulled_take, pulled_close,
                                     pulled_drop, nullptr,     pulled_digest};

} // namespace

const StreamSink *kinds_pulled_text_sink() {
    return &PULLED_TEXT_SINK;
}

void kinds_end_pulled_text() {
    pulled_free();
    InterlockedExchange(&quit, 1);
    wake(&decoder_reader.sleeping, decoder_reader.has_bytes);
    wake(&hasher_reader.sleeping, hasher_reader.has_bytes);
    end_reader(&decoder_reader);
    end_reader(&hasher_reader);
    if (has_room != nullptr) {
        CloseHandle(has_room);
        has_room = nullptr;
    }
    InterlockedExchange(&quit, 0);
}

void *kinds_take_pulled_text() {
    if (!pulled.finished) {
        return nullptr;
    }
    HGLOBAL block = pulled.block;
    memset(&pulled, 0, sizeof pulled);
    return block;
}

int kinds_read_open_clipboard(ContentBundle *out, unsigned char **dib, uint32_t *dib_size) {
    *dib = nullptr;
    *dib_size = 0;
    ContentBundle read = {};
    int status = read_text(&read);
    if (status != READ_NO_MEMORY) {
        status = read_html(&read);
    }
    if (status != READ_NO_MEMORY) {
        status = read_png(&read);
        // Windows' own "PNG" beside a DIB is the same picture without the
        // encoding work; only without one is a DIB taken.
        if (status == READ_ABSENT) {
            status = read_dib(dib, dib_size);
        }
    }
    if (status == READ_NO_MEMORY) {
        bundle_free(&read);
        free(*dib);
        *dib = nullptr;
        *dib_size = 0;
        return -1;
    }
    for (int kind = 1; kind <= CONTENT_KINDS; kind++) {
        if (read.part[kind].data != nullptr) {
            bundle_adopt(out, kind, read.part[kind].data, read.part[kind].size);
            read.part[kind].data = nullptr;
        }
    }
    return 0;
}

int kinds_open_clipboard_has_more() {
    const UINT formats[] = {RegisterClipboardFormatA(HTML_FORMAT),
                            RegisterClipboardFormatA(PNG_FORMAT), CF_DIBV5, CF_DIB};
    for (UINT format : formats) {
        if (format != 0 && IsClipboardFormatAvailable(format)) {
            return 1;
        }
    }
    return 0;
}

int kinds_write_open_clipboard(const ContentBundle *bundle, void *text, const unsigned char *dib,
                               uint32_t dib_size) {
    enum { SLOTS = 4 };
    UINT formats[SLOTS] = {CF_UNICODETEXT, RegisterClipboardFormatA(HTML_FORMAT),
                           RegisterClipboardFormatA(PNG_FORMAT), CF_DIB};
    int wanted[SLOTS] = {text != nullptr || bundle_has(bundle, CONTENT_TEXT),
                         bundle_has(bundle, CONTENT_HTML), bundle_has(bundle, CONTENT_IMAGE),
                         dib != nullptr};
    HGLOBAL blocks[SLOTS] = {(HGLOBAL)text, nullptr, nullptr, nullptr};
    int made = 1;
    for (int i = 0; i < SLOTS && made; i++) {
        if (!wanted[i] || blocks[i] != nullptr) {
            continue;
        }
        if (formats[i] == 0) {
            made = 0;
        } else if (i == 0) {
            blocks[i] = text_block(bundle->part[CONTENT_TEXT]);
        } else if (i == 1) {
            blocks[i] = html_block(bundle->part[CONTENT_HTML]);
        } else if (i == 2) {
            const ContentPart &png = bundle->part[CONTENT_IMAGE];
            blocks[i] = global_block(png.data, png.size, 0);
        } else {
            blocks[i] = global_block(dib, dib_size, 0);
        }
        made = made && blocks[i] != nullptr;
    }
    int emptied = made && os_empty_clipboard();
    int status = emptied ? 0 : -1;
    for (int i = 0; i < SLOTS; i++) {
        if (blocks[i] == nullptr) {
            continue;
        }
        // Once SetClipboardData succeeds the block is the system's. A part
        // that fails does not keep the others off the clipboard.
        if (!emptied || os_set_clipboard_data(formats[i], blocks[i]) == nullptr) {
            os_global_free(blocks[i]);
            status = -1;
        }
    }
    return status;
}
