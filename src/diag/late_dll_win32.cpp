#include "diag/late_dll.h"

#include <windows.h>

#include "diag/fault.h"

namespace {

// One binding at a time; a table once bound is read without it.
SRWLOCK bind_lock = SRWLOCK_INIT;

// Looks every entry up into `out`: 0, or -1 at the first one missing.
int look_up(HMODULE module, const LateDll *dll, LateEntry *out) {
    for (int i = 0; i < dll->count; i++) {
        // Through the generic function type: a FARPROC cast straight to
        // another function type draws -Wcast-function-type.
        out[i] = (LateEntry)(void (*)(void))GetProcAddress(module, dll->names[i]);
        if (out[i] == nullptr) {
            return -1;
        }
    }
    return 0;
}

} // namespace

int late_dll_bind(LateDll *dll) {
    if (InterlockedCompareExchange((volatile LONG *)&dll->bound, 0, 0) != 0) {
        return 0;
    }
    AcquireSRWLockExclusive(&bind_lock);
    int status = 0;
    if (dll->bound == 0) {
        int err;
        HMODULE module = nullptr;
        if (fault_hit("LoadLibrary", &err)) {
            SetLastError((DWORD)err);
        } else {
            // Loaded for good once bound: the entries stay in use.
            module = LoadLibraryA(dll->name);
        }
        status = -1;
        if (module != nullptr) {
            enum { MOST = 16 };
            LateEntry found[MOST];
            if (dll->count <= MOST && look_up(module, dll, found) == 0) {
                for (int i = 0; i < dll->count; i++) {
                    dll->entries[i] = found[i];
                }
                InterlockedExchange((volatile LONG *)&dll->bound, 1);
                status = 0;
            } else {
                FreeLibrary(module);
            }
        }
    }
    ReleaseSRWLockExclusive(&bind_lock);
    return status;
}
