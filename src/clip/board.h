// The desktop's clipboard under the Linux program's exchange. A backend
// (X11: clip/selection_x11, Wayland: clip/selection_wayland) only moves
// bytes: it tells of copies made by other programs, lists and reads what
// their owners offer when asked, and serves the copy it is handed to every
// program that pastes. Which type is read, in which order, when a read is
// given up or tried again, and what a copy offers are decided here and in
// the exchange (clip/exchange_posix.h), once for every backend.
//
// Type names are the desktop's own: X targets and Wayland MIME types share
// them ("UTF8_STRING", "text/plain;charset=utf-8", ...).
#pragma once
#include <stddef.h>

#include <string>

#include "content/bundle.h"

enum {
    // A copy is read up to at least this many bytes of each type (the
    // largest datagram's text, four UTF-8 bytes a character at worst, with
    // room to spare); board_set_read_limit raises it.
    BOARD_READ_LIMIT = 262144,
    // Ticks a program that pastes may keep a transfer open (stops reading,
    // never takes the last chunk) before it is dropped: 5 s.
    BOARD_SERVE_TICKS = 50,
    // Most types a copy offers.
    BOARD_OFFER_MAX = 8,
};

// What a backend tells the exchange. Each call may come from within any
// backend function except open.
struct BoardEvents {
    // Another program made a copy (our own ownership is never told).
    void (*copied)();
    // The answer to list: the `count` types the copy's owner offers, or
    // count -1 when it would not say (refused, or let the deadline pass).
    void (*listed)(const char *const *types, int count);
    // The answer to read: the `size` bytes of the type asked for, or data
    // null when the owner refused it or broke off.
    void (*read)(const unsigned char *data, size_t size);
    // More of the data asked for came in: the step's deadline starts over.
    void (*alive)();
};

struct BoardBackend {
    // The name that the status report and the log give it.
    const char *name;
    // What it connects to, for messages ("X display").
    const char *desktop;
    // Ticks a read of a copy may wait for the owner's next answer before
    // the exchange gives up what it still waits for.
    int step_ticks;
    // 1 when an owner's list is whole once told (it names no type it would
    // refuse a moment later); 0 where an owner may list a copy before its
    // data is there (X owners under Wine).
    int lists_whole;
    // Connects to the desktop and starts listening. 0, or -1 with the reason
    // in error.
    int (*open)(const BoardEvents *events);
    const char *(*error)();
    // The one descriptor the event loop polls for reading: the connection,
    // and the pipes of transfers where the desktop hands those out.
    int (*fd)();
    // Handles every event that waits and flushes what was asked; -1 when the
    // connection to the desktop is lost.
    int (*dispatch)();
    // Asks the owner what it offers (answers through listed). One list and
    // one read may be under way at once; either, asked while neither is, is
    // of the newest copy told, and the requests that follow are of that copy.
    void (*list)();
    // Asks the owner for the data of `type` (answers through read); one read
    // at a time.
    void (*read)(const char *type);
    // Forgets the list and the read under way: their answers, should they
    // come, are not told.
    void (*drop_step)();
    // Takes a copy of `copy` (text in the desktop's form: UTF-8 with LF line
    // ends) and makes it the clipboard, offering each type of board_offer.
    // The copy is stored before the ownership is asked for, so a program
    // that pastes the moment the owner changes gets it.
    void (*own)(const ContentBundle *copy);
    // 1 while a program that pastes is being served.
    int (*pending)();
    // One tick: transfers of BOARD_SERVE_TICKS without progress end.
    void (*tick)();
    void (*close)();
};

// The bytes a backend reads of one type: BOARD_READ_LIMIT, or what
// board_set_read_limit made it. A backend hands over one byte more than
// this when the owner had more (the rest is dropped): the exchange then
// knows the copy was beyond the limit.
size_t board_read_limit();
void board_set_read_limit(size_t bytes);

// The hint type that password managers offer beside a secret copy
// (clip/secret.h reads its data).
extern const char BOARD_PASSWORD_HINT[];

// The type a copy's text is read from when its owner would not list its
// types.
extern const char BOARD_TEXT_FALLBACK[];

// The types a copy's HTML and picture are read from and served as.
extern const char BOARD_HTML_TYPE[];
extern const char BOARD_PNG_TYPE[];

// 1 when `types` holds `type` (MIME names compared case-blind).
int board_lists(const char *const *types, int count, const char *type);

// The best type to read a copy's text from, of the `count` types offered
// (null when none is usable). UTF-8 types first, Latin-1 STRING last.
const char *board_text_type(const char *const *types, int count);

// A copy's HTML as UTF-8 from the bytes of text/html: some programs (Firefox)
// give UTF-16 with a byte order mark, which becomes UTF-8 (an unpaired
// surrogate U+FFFD); a UTF-8 byte order mark is dropped; anything else is
// kept as it is. Into `out`, which it replaces.
void board_html_of(const unsigned char *data, size_t size, std::string *out);

// 1 when `types` holds the password manager's hint.
int board_has_hint(const char *const *types, int count);

// A copy's text as UTF-8 from the bytes of `type` (board_text_type's
// choice): STRING is Latin-1, the others UTF-8. The text ends at its first
// zero byte. Into `out`, which it replaces.
void board_text_of(const char *type, const unsigned char *data, size_t size, std::string *out);

// Every type name the exchange reads or offers (a backend that must
// register names, as X interns atoms, registers these), BOARD_TYPE_COUNT of
// them. board_text_type and board_offer return pointers into it.
extern const char *const BOARD_TYPES[];
enum { BOARD_TYPE_COUNT = 8 };

// What a backend keeps of a copy it is handed: `kept` becomes a copy of
// every part of `copy`. 0, or -1 (kept emptied) when memory ran out.
int board_keep(ContentBundle *kept, const ContentBundle *copy);

// The types a received copy offers, best first, into `types` (at most
// BOARD_OFFER_MAX). Returns the count.
int board_offer(const ContentBundle *copy, const char **types);

// What a program that pastes `type` of `copy` gets: 0 with the bytes in
// `out` and, through `encoding`, the type the data is in (TEXT is served as
// UTF8_STRING); -1 when the copy does not offer `type`.
int board_serve(const ContentBundle *copy, const char *type, std::string *out,
                const char **encoding);
