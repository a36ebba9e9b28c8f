// Fault injection for the OS calls behind the Win32 layers. Each wrapper of an
// OS call asks `fault_hit` with the call's name before making the real call;
// a test arms a plan "fail the Nth call of NAME with ERR, COUNT times".
// With nothing armed, `fault_hit` costs one load and one branch.
#pragma once

// Makes calls number nth, nth+1, ... nth+count-1 of `name` (counted from the
// arming, 1-based) fail with `err`. count < 0 means every call from nth on.
// Returns 0, or -1 when the plan table is full.
int fault_arm(const char *name, int nth, int err, int count);

// Clears every plan and every call count.
void fault_reset();

// Counts a call of `name`; returns 1 and sets *err when it is to fail.
int fault_hit(const char *name, int *err);

// Calls of `name` counted since it was armed (0 when not armed).
int fault_calls(const char *name);
