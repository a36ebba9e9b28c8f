// System DLLs that only a rare path needs (WIC and COM for pictures and the
// start-up shortcut, CNG for sealed mode), or that the program's oldest
// Windows lacks (Winsock 2's extras, the adapter listings, the per-monitor
// DPI calls), loaded at their first use instead of at start: an import loads
// a DLL and everything it loads before WinMain, and under Wine those pages
// stay resident for the life of the program.
//
// A table names the DLL and its entry points; late_dll_bind loads the DLL
// from the system directory only (never one beside the program or in the
// current directory by its bare name) and looks every entry up once, from
// any thread. It asks the fault seam with the table's `seam` name first, so a
// test can make the DLL missing.
#pragma once

typedef void (*LateEntry)(void);

struct LateDll {
    const char *name;         // "ole32.dll": a DLL of the system directory
    const char *seam;         // asked of the fault seam before the load; null: not asked
    const char *const *names; // its entry points, `count` of them
    int count;
    LateEntry *entries;  // filled in the same order
    volatile long bound; // 1 once every entry is there
};

// 0 once every entry point of `dll` is in dll->entries; -1 when the DLL or
// one of them cannot be had (nothing is filled in then, and the next call
// tries again).
int late_dll_bind(LateDll *dll);

// Entry point `index` of `dll`, bound as late_dll_bind binds it; null when
// the table cannot be bound.
LateEntry late_dll_entry(LateDll *dll, int index);
