// Private-profile access for the settings table: the executable's path and
// the three profile calls the table relies on. Windows uses the profile API;
// elsewhere a small reader and writer gives the same results.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
    INI_PATH_SIZE = 260, // MAX_PATH: the module path and the INI path
    INI_DRIVE_SIZE = 3,  // _MAX_DRIVE: letter, colon, terminator
    INI_DIR_SIZE = 256   // _MAX_DIR
};

// The executable's full path into `out` (`size` bytes), as GetModuleFileNameA
// reports it: the length written, 0 on failure, `size` when it did not fit.
uint32_t ini_module_path(char *out, uint32_t size);

// Test seam: replaces the source of ini_module_path; null restores the real one.
typedef uint32_t (*IniModulePathSource)(char *out, uint32_t size);
void ini_set_module_path_source(IniModulePathSource source);

// Splits `path` into its drive ("C:", or empty) and its directory with the
// trailing separator. `drive` holds INI_DRIVE_SIZE bytes, `dir` INI_DIR_SIZE.
void ini_split_dir(const char *path, char *drive, char *dir);

// The key's integer as GetPrivateProfileIntA parses it, or `def` when the
// file, the section or the key is missing or the value is empty.
int32_t ini_get_int(const char *section, const char *key, int32_t def, const char *path);

// The key's text (trimmed of surrounding blanks and one pair of enclosing
// quotes), or `def` when it is missing; cut to size - 1 bytes and terminated.
// Returns the number of bytes stored without the terminator.
uint32_t ini_get_string(const char *section, const char *key, const char *def, char *out,
                        uint32_t size, const char *path);

// Sets the key's text, creating the file, the section and the key as needed.
// Returns 0, or -1 when the file could not be written.
int ini_write_string(const char *section, const char *key, const char *value, const char *path);
