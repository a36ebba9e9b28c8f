// Busy-clipboard retries of the exchange (see retry.h).
//
// A received text that meets a busy clipboard keeps its block and waits;
// each tick takes it out for one try and, if the clipboard is still busy,
// puts it back until RETRY_TICKS tries after the first have failed. Only one
// text waits: a newer one takes the place of the older, whose block goes
// back to the caller to be freed. A change notification waits the same way,
// without a block: its retry reads whatever the clipboard holds by then.
//
// A try runs between take and again, and may dispatch messages (a write's
// own change notification, a message box of the transport inside it), so a
// newer text or notification can begin waiting meanwhile. The one taken is
// therefore kept apart from the one waiting, and a newer one always wins.
#include "clip/retry.h"

namespace {

struct Wait {
    int waiting;
    uint32_t ticks_left; // tries still to come after the one in hand
    uint32_t tries;      // tries made, the first included
};

void wait_begin(Wait *wait) {
    wait->waiting = 1;
    wait->ticks_left = RETRY_TICKS;
    wait->tries = 1;
}

// Takes the waiting one out for this tick's try into `taken`.
int wait_take(Wait *wait, Wait *taken) {
    if (!wait->waiting) {
        return 0;
    }
    *taken = *wait;
    taken->ticks_left--;
    taken->tries++;
    wait->waiting = 0;
    return 1;
}

// Puts the one taken back, unless a newer one waits or its time is up.
// 1 when something waits after it.
int wait_again(Wait *wait, const Wait *taken) {
    if (wait->waiting) {
        return 1;
    }
    if (taken->ticks_left == 0) {
        return 0;
    }
    *wait = *taken;
    return 1;
}

Wait text_wait, text_taken;
unsigned text_format;
RetryBlock text_block; // the waiting text's block, null while none waits

Wait change_wait, change_taken;

} // namespace

RetryBlock recv_wait_begin(unsigned format, RetryBlock block) {
    RetryBlock older = text_wait.waiting ? text_block : nullptr;
    wait_begin(&text_wait);
    text_format = format;
    text_block = block;
    return older;
}

RetryBlock recv_wait_drop() {
    RetryBlock older = text_wait.waiting ? text_block : nullptr;
    text_wait.waiting = 0;
    text_block = nullptr;
    return older;
}

RetryBlock recv_wait_outdated_by_send() {
    return recv_wait_drop();
}

int recv_wait_take(unsigned *format, RetryBlock *block) {
    if (!wait_take(&text_wait, &text_taken)) {
        return 0;
    }
    *format = text_format;
    *block = text_block;
    text_block = nullptr;
    return 1;
}

// A text that began waiting while this one was tried is newer, and wins:
// this one is given up even with time left.
int recv_wait_again(unsigned format, RetryBlock block) {
    if (text_wait.waiting || !wait_again(&text_wait, &text_taken)) {
        return 0;
    }
    text_format = format;
    text_block = block;
    return 1;
}

uint32_t recv_wait_tries() {
    return text_taken.tries;
}

void change_wait_begin() {
    wait_begin(&change_wait);
}

void change_wait_drop() {
    change_wait.waiting = 0;
}

int change_wait_take() {
    return wait_take(&change_wait, &change_taken);
}

// A newer notification that met the busy clipboard during this try keeps
// its own wait: it stands for this change too.
int change_wait_again() {
    return wait_again(&change_wait, &change_taken);
}

uint32_t change_wait_tries() {
    return change_taken.tries;
}

int retry_pending() {
    return text_wait.waiting || change_wait.waiting;
}
