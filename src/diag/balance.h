// What the program holds of each kind of resource it takes from the system
// and gives back: every wrapper of a taking call counts a take when the call
// succeeds, every wrapper of a giving call a give. A test reads the balance
// before and after N copies; a leak of ours shows as a count that grew,
// whatever the system's own memory does meanwhile (Wine's clipboard grows
// on its own with every copy). One relaxed atomic add per call, from any
// thread.
#pragma once
#include <stdint.h>

enum BalanceKind {
    BALANCE_GLOBAL,    // GlobalAlloc blocks still ours (a block SetClipboardData took is given)
    BALANCE_HEAP,      // heap blocks of the exchange and the transport (malloc, HeapAlloc)
    BALANCE_SOCKET,    // sockets open
    BALANCE_TIMER,     // timers set (SetTimer, a timerfd armed)
    BALANCE_GDI,       // GDI objects: fonts, icons
    BALANCE_DC,        // device contexts got (GetDC) and not released
    BALANCE_WINDOW,    // windows created and not destroyed
    BALANCE_THREAD,    // threads running, or their handles still open
    BALANCE_HANDLE,    // other kernel handles (events, files)
    BALANCE_CLIPBOARD, // the clipboard opened by this program and not closed
    BALANCE_KIND_COUNT
};

// Counts one of `kind` taken, or given back.
void balance_take(BalanceKind kind);
void balance_give(BalanceKind kind);

// What is held of `kind` now: takes minus gives.
int32_t balance_of(BalanceKind kind);

// The kind's name in reports ("global", "heap", ...).
const char *balance_name(BalanceKind kind);

// Writes "global=1 heap=4 ..." (every kind) into `out`, always terminated;
// returns its length.
int balance_format(char *out, int size);
