// System DLLs that only a rare path needs (WIC and COM for pictures and the
// start-up shortcut, CNG for sealed mode), loaded at their first use instead
// of at start: an import loads a DLL and everything it loads before WinMain,
// and under Wine those pages stay resident for the life of the program.
//
// A table names the DLL and its entry points; late_dll_bind loads the DLL
// and looks every entry up once, from any thread. It asks the fault seam
// with "LoadLibrary" first, so a test can make the DLL missing.
#pragma once

typedef void (*LateEntry)(void);

struct LateDll {
    const char *name;         // "ole32.dll"
    const char *const *names; // its entry points, `count` of them
    int count;
    LateEntry *entries;  // filled in the same order
    volatile long bound; // 1 once every entry is there
};

// 0 once every entry point of `dll` is in dll->entries; -1 when the DLL or
// one of them cannot be had (nothing is filled in then, and the next call
// tries again).
int late_dll_bind(LateDll *dll);
