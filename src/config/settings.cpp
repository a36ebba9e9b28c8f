// The settings table and its INI file "Tavlon.ini" beside the executable.
#include "config/settings.h"

#include "config/ini.h"

#include <stdio.h>
#include <string.h>

namespace {

enum {
    NUMBER_TEXT_SIZE = 64,
    // The longest text row quoted: the text, two quotes and the terminator.
    QUOTED_TEXT_SIZE = PEERS_SETTING_SIZE + 2,
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// The profile API trims blanks and one pair of quotes from what it reads, so
// a text with a blank or quote at either end must be written inside quotes.
bool needs_quotes(const char *text) {
    size_t n = strlen(text);
    if (n == 0)
        return false;
    return is_blank(text[0]) || is_quote(text[0]) || is_blank(text[n - 1]) || is_quote(text[n - 1]);
}

} // namespace

char passphrase[PASSPHRASE_SIZE] = BUILTIN_PASSPHRASE;
char peers_setting[PEERS_SETTING_SIZE];

SettingEntry settings_table[SETTING_ROW_COUNT + 1] = {
    {"NUM_IconNotifTime", 0, 0, 0, 10},
    {"NUM_ClpTextLen", 0, 0, 0, 8000},
    {"NUM_WinPosX", 0, 0, 0, 0},
    {"NUM_WinPosY", 0, 0, 0, 0},
    {"NUM_WinSizeX", 0, 0, 0, 200},
    {"NUM_WinSizeY", 0, 0, 0, 50},
    {"NUM_WinShow", 0, 0, 0, 0},
    {"NUM_TcpipPort", 0, 0, 0, 12345},
    {"NUM_DontSendTime", 0, 0, 0, 2},
    {"NUM_DebugLog", 0, 0, 0, 0},
    {"STR_PassWord", 1, PASSPHRASE_SIZE, (intptr_t)passphrase, (intptr_t)passphrase},
    {"NUM_SendFrames", 0, 0, 0, 1},
    {"NUM_Sealed", 0, 0, 0, 0},
    {"NUM_SendSecrets", 0, 0, 0, 0},
    {"NUM_FrameRepeats", 0, 0, 0, 3},
    {"NUM_ContentLimitKB", 0, 0, 0, 16384},
    {"STR_Peers", 1, PEERS_SETTING_SIZE, (intptr_t)peers_setting, (intptr_t) ""},
    {nullptr, 0, 0, 0, 0},
};

// GetModuleFileNameA reports a path that did not fit by filling the whole
// buffer; that path is cut, so it counts as no path at all.
int ini_path(char *out, size_t size) {
    char module[INI_PATH_SIZE];
    uint32_t n = ini_module_path(module, sizeof module);
    if (n == 0 || n >= sizeof module)
        return -1;
    module[n] = '\0';
    char drive[INI_DRIVE_SIZE];
    char dir[INI_DIR_SIZE];
    ini_split_dir(module, drive, dir);
    int len = snprintf(out, size, "%s%s%s", drive, dir, INI_FILE_NAME);
    if (len < 0 || (size_t)len >= size)
        return -1;
    return 0;
}

namespace {

char ini_file[INI_FILE_PATH_SIZE];

// The INI path of this run: the named file, else beside the executable
// (computed into `buffer`, INI_PATH_SIZE bytes); null when there is none.
const char *current_ini_path(char *buffer) {
    if (ini_file[0] != '\0')
        return ini_file;
    return ini_path(buffer, INI_PATH_SIZE) == 0 ? buffer : nullptr;
}

} // namespace

int settings_set_ini_file(const char *path) {
    if (path == nullptr) {
        ini_file[0] = '\0';
        return 0;
    }
    int len = snprintf(ini_file, sizeof ini_file, "%s", path);
    if (len < 0 || (size_t)len >= sizeof ini_file) {
        ini_file[0] = '\0';
        return -1;
    }
    return 0;
}

uint32_t bound_clip_text_len(int32_t raw) {
    uint32_t len = (uint32_t)raw;
    return len > CLIP_TEXT_LEN_MAX ? (uint32_t)CLIP_TEXT_LEN_MAX : len;
}

void setting_store(SettingRow row, int32_t value) {
    if (row < 0 || row >= SETTING_ROW_COUNT || settings_table[row].is_string)
        return;
    settings_table[row].value = value;
}

// strncpy's zero fill is the invariant: no byte of a longer earlier
// passphrase may survive behind the terminator.
void passphrase_store(const char *text) {
    strncpy(passphrase, text, PASSPHRASE_SIZE - 1);
    passphrase[PASSPHRASE_SIZE - 1] = '\0';
}

void peers_setting_store(const char *text) {
    strncpy(peers_setting, text, PEERS_SETTING_SIZE - 1);
    peers_setting[PEERS_SETTING_SIZE - 1] = '\0';
}

// Without an INI path every row is loaded as if the file were missing: the
// integer rows get their defaults, the passphrase keeps the storage's text.
void read_settings() {
    char buffer[INI_PATH_SIZE];
    const char *path = current_ini_path(buffer);
    bool have_path = path != nullptr;
    for (SettingEntry *row = settings_table; row->key; row++) {
        if (row->is_string) {
            char *storage = (char *)row->value;
            // The passphrase's default is the storage's own text; the profile
            // API must not read it from the buffer it is writing into.
            char fallback[QUOTED_TEXT_SIZE];
            snprintf(fallback, sizeof fallback, "%.*s", row->capacity - 1,
                     (const char *)row->default_value);
            // Read through a buffer two bytes larger than the row: Wine drops
            // the last character of a quoted value that exactly fills the
            // buffer, which is what a quoted 31-byte passphrase does with 32.
            char text[QUOTED_TEXT_SIZE];
            uint32_t size = (uint32_t)row->capacity + 2;
            if (have_path)
                ini_get_string(INI_SECTION, row->key, fallback, text, size, path);
            else
                memcpy(text, fallback, sizeof fallback);
            text[row->capacity - 1] = '\0';
            strncpy(storage, text, (size_t)row->capacity);
        } else {
            int32_t def = (int32_t)row->default_value;
            int32_t value = have_path ? ini_get_int(INI_SECTION, row->key, def, path) : def;
            if (row == &settings_table[ROW_ClpTextLen])
                value = (int32_t)bound_clip_text_len(value);
            row->value = value;
        }
    }
}

void write_settings() {
    char buffer[INI_PATH_SIZE];
    const char *path = current_ini_path(buffer);
    if (path == nullptr)
        return;
    for (const SettingEntry *row = settings_table; row->key; row++) {
        if (row->is_string) {
            const char *text = (const char *)row->value;
            char quoted[QUOTED_TEXT_SIZE];
            if (needs_quotes(text)) {
                snprintf(quoted, sizeof quoted, "\"%.*s\"", row->capacity - 1, text);
                text = quoted;
            }
            ini_write_string(INI_SECTION, row->key, text, path);
        } else {
            char number[NUMBER_TEXT_SIZE];
            snprintf(number, sizeof number, "%d", (int)(int32_t)row->value);
            ini_write_string(INI_SECTION, row->key, number, path);
        }
    }
}
