// Whether the tick timer has to keep running: the rule every tick applies
// after it has done its work. Portable, so both programs share it.
#pragma once

// A module's answer to "has a coming tick work for you?": non-zero while it
// has (a count to run down, a retry or a wait to finish, a repeat to send).
typedef int (*TickPendingQuery)();

// 1 while any of the `count` queries has work for a coming tick; 0 when none
// has, and the timer may pause until an event gives it work again. The
// queries are asked in order until the first says yes.
int tick_work_left(const TickPendingQuery *queries, int count);
