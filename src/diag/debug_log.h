// Optional debug log "log.txt" in the current directory, one time-stamped line
// per call while the switch is on.
#pragma once
#include <stdint.h>

#if defined(__MINGW32__)
#define DEBUG_LOG_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#else
#define DEBUG_LOG_FORMAT __attribute__((format(printf, 1, 2)))
#endif

// Writes "%4u:%02u:%02u.%03u " from the tick count, then the caller's format
// expanded. A caller's text (a clipboard text) is only ever an argument.
void debug_log(const char *format, ...) DEBUG_LOG_FORMAT;

// Empties "log.txt" when the switch is on; the next line opens it again.
void debug_log_reset();

// Non-zero turns the log on, zero turns it off.
void debug_log_enable(int on);

// Names the log file (copied; "log.txt" in the current directory until
// then). The Linux program keeps it in its XDG state directory. -1 when the
// path does not fit LOG_PATH_SIZE bytes; the name is then unchanged.
enum { LOG_PATH_SIZE = 4096 };
int debug_log_set_file(const char *path);

// Test seam: replaces the tick source (GetTickCount on Windows); null restores it.
typedef uint32_t (*DebugLogTickSource)();
void debug_log_set_tick_source(DebugLogTickSource source);
