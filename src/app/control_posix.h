// The running program's control point in the user's runtime directory: a
// lock that keeps a second instance from starting, and a unix socket on
// which `tavlon --status` asks for the status report.
#pragma once

#include <stddef.h>

enum { CONTROL_PATH_SIZE = 108 }; // sun_path

// Writes the status report into `out` (`capacity` bytes); returns its length.
typedef size_t (*ControlReport)(char *out, size_t capacity);

// Takes the instance lock in `dir` and, when `report` is given, opens the
// status socket there, answered with `report`. 0; 1 when another instance
// holds the lock; -1 on failure (the reason in control_error).
int control_open(const char *dir, ControlReport report);

// The status socket's descriptor for the event loop's poll (-1 when none).
int control_fd();

// The event loop's handling of a readable status socket: answers each
// waiting client with the status report and closes it.
void control_readable();

// Removes the socket file and drops the lock (at exit).
void control_close();

// The client's side: connects to the running instance in `dir` and writes
// its report to standard output. 0, or -1 when no instance answers.
int control_query(const char *dir);

const char *control_error();
