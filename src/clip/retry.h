// Busy-clipboard retries of the exchange: what waits when the clipboard
// cannot be opened, for how long, which one wins, when it is given up.
// Portable: the platform file asks these functions and only moves bytes.
// Blocks are opaque handles; each one handed in is handed back exactly once
// (to be written, or to be freed).
#pragma once
#include <stdint.h>

// How many following ticks a busy clipboard is tried again: 1 s of 100 ms
// ticks.
enum { RETRY_TICKS = 10 };

// A block of clipboard data, as the platform knows it; null is none.
typedef void *RetryBlock;

// ---- a received text waiting for the clipboard ----------------------------

// The first try of a received text of clipboard `format` found the clipboard
// busy: the text waits, to be tried on each of the next RETRY_TICKS ticks.
// Returns the block of an older text that was still waiting (the newest text
// wins: that block is now the caller's to free), or null.
RetryBlock recv_wait_begin(unsigned format, RetryBlock block);

// A newer text is about to be written: the waiting one, if any, is out of
// the race. Returns its block, now the caller's to free, or null.
RetryBlock recv_wait_drop();

// On a tick: 1 when a text waits, handing its format and block out for one
// more try (the wait holds it no longer); 0 when none waits.
int recv_wait_take(unsigned *format, RetryBlock *block);

// The try just taken found the clipboard busy again. 1 when the text waits
// on (the wait holds `block` again); 0 when its time is up or a newer text
// waits meanwhile: given up, `block` is the caller's to free.
int recv_wait_again(unsigned format, RetryBlock block);

// Tries made of the text last taken, the first (before it waited) included.
uint32_t recv_wait_tries();

// A local change was just sent: the other PCs now hold a newer text than the
// waiting one, which is given up (written later, it would leave this PC out
// of step with them). Returns its block, now the caller's to free, or null.
RetryBlock recv_wait_outdated_by_send();

// ---- a change notification waiting for the clipboard ----------------------

// A change notification found the clipboard busy: the change is read again
// on each of the next RETRY_TICKS ticks. A newer notification replaces a
// waiting one, and its wait starts afresh.
void change_wait_begin();

// A change notification read the clipboard: a waiting one is done with.
void change_wait_drop();

// On a tick: 1 when a change waits and is to be read now (the wait ends
// with this try); 0 when none waits.
int change_wait_take();

// The try just taken found the clipboard busy again. 1 when a change waits
// on (this one, or a newer notification that came meanwhile); 0 when its
// time is up: given up.
int change_wait_again();

// Tries made of the change last taken, the first (before it waited)
// included.
uint32_t change_wait_tries();

// ---- both -------------------------------------------------------------------

// Non-zero while a text or a change waits, i.e. a coming tick has a try to
// make. The platform file wakes the tick whenever it makes something wait.
int retry_pending();
