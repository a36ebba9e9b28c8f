#include "diag/late_dll.h"

#include <windows.h>

#include <stdio.h>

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

// `name` from the system directory. LOAD_LIBRARY_SEARCH_SYSTEM32 keeps a
// DLL of that name beside the program, or in the current directory, from
// being loaded in its place (and the DLLs it loads in turn). Windows before 8
// without KB2533623 refuses the flag with ERROR_INVALID_PARAMETER: there the
// DLL is named by its full path in the system directory, and
// LOAD_WITH_ALTERED_SEARCH_PATH makes what it loads searched from there.
HMODULE load_from_system(const char *name) {
    int err;
    HMODULE module = nullptr;
    if (fault_hit("LOAD_LIBRARY_SEARCH_SYSTEM32", &err)) {
        SetLastError((DWORD)err);
    } else {
        module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) {
        return module;
    }
    char path[MAX_PATH];
    UINT length = GetSystemDirectoryA(path, sizeof path);
    if (length == 0 || length >= sizeof path ||
        snprintf(path + length, sizeof path - length, "\\%s", name) >=
            (int)(sizeof path - length)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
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
        if (dll->seam != nullptr && fault_hit(dll->seam, &err)) {
            SetLastError((DWORD)err);
        } else {
            // Loaded for good once bound: the entries stay in use.
            module = load_from_system(dll->name);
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

LateEntry late_dll_entry(LateDll *dll, int index) {
    return late_dll_bind(dll) == 0 ? dll->entries[index] : nullptr;
}
