// Debug log "log.txt" in the current directory. The file is opened by the
// first line written while the switch is on and then stays open for the life
// of the process; every line is flushed at once so that a crash loses none.
// Lines come from more than one thread (the Windows program pulls on a
// worker): a line is written whole under a small spin lock, so two never mix.
#include "diag/debug_log.h"

#include "diag/debug_log_seam.h"
#include "diag/tick.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

enum { PREFIX_SIZE = 32 };

char log_file_name[LOG_PATH_SIZE] = "log.txt";

int log_switch = 1;
FILE *log_file = nullptr;
DebugLogTickSource tick_source = system_tick;
char writing; // the lock: set while a line is being written

void lock_log() {
    while (__atomic_test_and_set(&writing, __ATOMIC_ACQUIRE)) {
    }
}

void unlock_log() {
    __atomic_clear(&writing, __ATOMIC_RELEASE);
}

} // namespace

// Text mode: on Windows each "\n" of a message is stored as CR LF.
void debug_log(const char *format, ...) {
    uint32_t t = tick_source();
    if (!log_switch)
        return;
    char prefix[PREFIX_SIZE];
    snprintf(prefix, sizeof prefix, "%4u:%02u:%02u.%03u ", (unsigned)(t / 3600000u),
             (unsigned)(t / 60000u % 60u), (unsigned)(t / 1000u % 60u), (unsigned)(t % 1000u));
    lock_log();
    if (!log_file) {
        // Mode "w": the first line of a run empties what an earlier run left.
        log_file = fopen(log_file_name, "w");
    }
    if (log_file) {
        fputs(prefix, log_file);
        va_list args;
        va_start(args, format);
        vfprintf(log_file, format, args);
        va_end(args);
        fflush(log_file);
    }
    unlock_log();
}

// Called once at start-up before any line; the open file (if any) is dropped
// without closing, as the product never has one open at that point.
void debug_log_reset() {
    if (!log_switch)
        return;
    FILE *file = fopen(log_file_name, "w+");
    if (file)
        fclose(file);
    log_file = nullptr;
}

void debug_log_enable(int on) {
    log_switch = on;
}

int debug_log_set_file(const char *path) {
    size_t n = strlen(path);
    if (n >= sizeof log_file_name)
        return -1;
    memcpy(log_file_name, path, n + 1);
    return 0;
}

void debug_log_set_tick_source(DebugLogTickSource source) {
    tick_source = source ? source : system_tick;
}

void debug_log_test_restart() {
    if (log_file)
        fclose(log_file);
    log_file = nullptr;
    log_switch = 1;
}
