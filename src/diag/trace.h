// Timestamps of a copy's way through the Linux program, for the benchmarks
// that break its latency down: off unless the environment variable
// TAVLON_TRACE names a file when the program starts. Off, trace_mark costs
// one load and one branch; on, it reads the monotonic clock (no system
// call) into memory, and the marks reach the file when the memory is full
// and at trace_stop.
#pragma once

enum TracePoint {
    TRACE_OWNER_CHANGED, // another program took CLIPBOARD (its notice handled)
    TRACE_TEXT_READ,     // that copy's text and mark are known
    TRACE_SENDING,       // a datagram is handed to the kernel (each send)
    TRACE_RECEIVED,      // a datagram came in (each receive)
    TRACE_OWNED,         // a received text was offered (the ownership asked for)
    TRACE_SERVED,        // a program that pastes was answered with the text
    TRACE_POINT_COUNT
};

// The name of a point in the file ("owner_changed", ...).
const char *trace_point_name(TracePoint point);

// Reads TAVLON_TRACE once; when it names a file, creates (or empties) it and
// turns the marks on. 0, or -1 when the file cannot be made (marks stay off).
int trace_start();

// Notes `point` at the monotonic clock's current time.
void trace_mark(TracePoint point);

// Writes the marks held to the file, one line each ("NAME NANOSECONDS",
// CLOCK_MONOTONIC), closes it and turns the marks off.
void trace_stop();
