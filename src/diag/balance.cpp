// The resource balance (see balance.h).
#include "diag/balance.h"

#include <stdio.h>

namespace {

// Keeps one signed counter per kind, changed with relaxed atomics: each count is exact, but it
// orders no other memory between threads.
int32_t held[BALANCE_KIND_COUNT];

const char *const NAMES[BALANCE_KIND_COUNT] = {
    "global", "heap", "socket", "timer", "gdi", "dc", "window", "thread", "handle", "clipboard",
};

} // namespace

void balance_take(BalanceKind kind) {
    __atomic_add_fetch(&held[kind], 1, __ATOMIC_RELAXED);
}

void balance_give(BalanceKind kind) {
    __atomic_sub_fetch(&held[kind], 1, __ATOMIC_RELAXED);
}

int32_t balance_of(BalanceKind kind) {
    return __atomic_load_n(&held[kind], __ATOMIC_RELAXED);
}

const char *balance_name(BalanceKind kind) {
    return kind >= 0 && kind < BALANCE_KIND_COUNT ? NAMES[kind] : "?";
}

int balance_format(char *out, int size) {
    int length = 0;
    if (size > 0) {
        out[0] = '\0';
    }
    for (int k = 0; k < BALANCE_KIND_COUNT && length < size; k++) {
        int n = snprintf(out + length, (size_t)(size - length), "%s%s=%ld", k == 0 ? "" : " ",
                         NAMES[k], (long)balance_of((BalanceKind)k));
        if (n < 0) {
            break;
        }
        // snprintf returns the length it wanted, so `length` may reach or pass `size`. That ends
        // the loop, and the return value becomes size - 1, the characters that fit before the
        // terminator.
        length += n;
    }
    return length < size ? length : (size > 0 ? size - 1 : 0);
}
