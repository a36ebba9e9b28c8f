// The worker thread that derives sealed mode's key for the Linux program,
// and the pipe that brings each result back to the event loop.
#pragma once

// Makes the pipe and has every derivation from now on run on a thread of
// its own. 0, or -1 when no pipe could be had (derivations then run on the
// calling thread, holding it for about a second).
int seal_worker_start();

// The pipe's reading end for the event loop's poll, -1 before the start.
int seal_worker_fd();

// The event loop's handling of a readable pipe: hands each finished job to
// seal_key_finished.
void seal_worker_readable();
