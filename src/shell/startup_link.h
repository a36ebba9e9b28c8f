// The shortcut in the user's Startup folder that starts Tavlon with Windows.
// Its presence is the whole of this choice: nothing goes to the registry or
// the INI file.
#pragma once
#include <stddef.h>

// The shortcut's path ("...\Startup\Tavlon.lnk") into `out`; 0, or -1 when
// the folder or the path cannot be had (then `out` holds "").
int startup_link_path(char *out, size_t size);

// 1 when the shortcut is there, else 0.
int startup_link_exists();

// Creates the shortcut to this program (its folder the working directory,
// so that log.txt lands beside it as when started by hand), or removes it.
// 0 when the shortcut is then as asked, -1 when not (logged).
int startup_link_set(int on);
