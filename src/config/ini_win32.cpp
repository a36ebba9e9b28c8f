// Profile access through the Windows private-profile API.
#include "config/ini.h"

#include <windows.h>
#include <stdlib.h>

static uint32_t real_module_path(char *out, uint32_t size) {
    return GetModuleFileNameA(NULL, out, size);
}

static IniModulePathSource module_path_source = real_module_path;

uint32_t ini_module_path(char *out, uint32_t size) {
    return module_path_source(out, size);
}

void ini_set_module_path_source(IniModulePathSource source) {
    module_path_source = source ? source : real_module_path;
}

// The caller's path is shorter than INI_PATH_SIZE, so its directory fits
// _MAX_DIR and _splitpath cannot overrun either buffer.
void ini_split_dir(const char *path, char *drive, char *dir) {
    _splitpath(path, drive, dir, NULL, NULL);
}

int32_t ini_get_int(const char *section, const char *key, int32_t def, const char *path) {
    return (int32_t)GetPrivateProfileIntA(section, key, def, path);
}

uint32_t ini_get_string(const char *section, const char *key, const char *def, char *out,
                        uint32_t size, const char *path) {
    return GetPrivateProfileStringA(section, key, def, out, size, path);
}

int ini_write_string(const char *section, const char *key, const char *value, const char *path) {
    return WritePrivateProfileStringA(section, key, value, path) ? 0 : -1;
}
