// The Linux side of reach's address watch: an rtnetlink socket for the
// program's one event loop (reach.h has the portable half).
#pragma once

// The watch's descriptor for the event loop's poll, -1 when none.
int reach_watch_fd();

// The event loop's handling of a readable watch: reads the news and marks
// a change for the next reach_follow.
void reach_watch_readable();
