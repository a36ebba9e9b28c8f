// Settings table and INI file "Tavlon.ini" beside the executable.
#pragma once
#include <stddef.h>
#include <stdint.h>

// One row of the table. `value` and `default_value` hold a signed 32-bit
// integer for integer rows; for the text row both point at the same storage
// (`passphrase`). They are intptr_t so the row is 32 bits wide in the 32-bit
// product and still holds a pointer in the native test build.
struct SettingEntry {
    const char *key;        // INI key; null in the end row
    int32_t is_string;      // 1: text row, 0: integer row
    int32_t capacity;       // text row: storage size incl. terminator; else 0
    intptr_t value;         // integer value, or the text row's storage
    intptr_t default_value; // built-in default, or the default text
};

// Row indexes, in table order.
enum SettingRow {
    ROW_IconNotifTime,
    ROW_ClpTextLen,
    ROW_WinPosX,
    ROW_WinPosY,
    ROW_WinSizeX,
    ROW_WinSizeY,
    ROW_WinShow,
    ROW_TcpipPort,
    ROW_DontSendTime,
    ROW_DebugLog,
    ROW_PassWord,
    // Rows of the extensions: read and written after the eleven above, so a
    // program that knows only the eleven reads its file unchanged.
    ROW_SendFrames,
    ROW_Sealed,
    ROW_SendSecrets,
    ROW_FrameRepeats,
    ROW_ContentLimitKB,
    ROW_Peers,
    SETTING_ROW_COUNT
};

// The rows every Tavlon program knows, in their fixed order.
enum { CLASSIC_SETTING_ROW_COUNT = ROW_PassWord + 1 };

enum { PASSPHRASE_SIZE = 32, CLIP_TEXT_LEN_MAX = 65535 };

// STR_Peers's storage holds what the file says, up to PEERS_SETTING_SIZE - 1
// bytes: the list counts 255 of them (net/peers.h), and the entries that lie
// past that are named in the log when they are dropped, not cut unseen.
enum { PEERS_SETTING_SIZE = 1024 };

#define INI_SECTION "Tavlon Settings"
#define INI_FILE_NAME "Tavlon.ini"
#define BUILTIN_PASSPHRASE "Tavlon"

// The eleven rows, the extension rows and the all-zero end row.
extern SettingEntry settings_table[SETTING_ROW_COUNT + 1];

// STR_PassWord's storage: at most 31 bytes of text, zero-filled to the end.
extern char passphrase[PASSPHRASE_SIZE];

// STR_Peers's storage: the peers by name or address, as written (default
// empty).
extern char peers_setting[PEERS_SETTING_SIZE];

// The current value of each integer row, read at every use.
#define NUM_IconNotifTime ((int32_t)settings_table[ROW_IconNotifTime].value)
#define NUM_ClpTextLen ((int32_t)settings_table[ROW_ClpTextLen].value)
#define NUM_WinPosX ((int32_t)settings_table[ROW_WinPosX].value)
#define NUM_WinPosY ((int32_t)settings_table[ROW_WinPosY].value)
#define NUM_WinSizeX ((int32_t)settings_table[ROW_WinSizeX].value)
#define NUM_WinSizeY ((int32_t)settings_table[ROW_WinSizeY].value)
#define NUM_WinShow ((int32_t)settings_table[ROW_WinShow].value)
#define NUM_TcpipPort ((int32_t)settings_table[ROW_TcpipPort].value)
#define NUM_DontSendTime ((int32_t)settings_table[ROW_DontSendTime].value)
#define NUM_DebugLog ((int32_t)settings_table[ROW_DebugLog].value)
// 1: each copy also goes out as a frame (UTF-8); 0: classic datagrams only.
#define NUM_SendFrames ((int32_t)settings_table[ROW_SendFrames].value)
// 1: only sealed frames go out and are taken.
#define NUM_Sealed ((int32_t)settings_table[ROW_Sealed].value)
// 1: texts that the copying program marked as secret are sent all the same.
#define NUM_SendSecrets ((int32_t)settings_table[ROW_SendSecrets].value)
// How many times each frame goes out (1: once).
#define NUM_FrameRepeats ((int32_t)settings_table[ROW_FrameRepeats].value)
// KiB of content a copy may carry beyond one datagram (offered, and pulled
// over TCP); 0 turns offers off.
#define NUM_ContentLimitKB ((int32_t)settings_table[ROW_ContentLimitKB].value)

// The peers as written in the file or the dialog.
#define STR_Peers ((const char *)settings_table[ROW_Peers].value)

// Loads every row from the INI file; a missing file, section or key gives the
// row's default. Without an INI path every row gets its built-in default.
void read_settings();

// Saves every row to the INI file, in table order (the eleven first). Without an INI path
// nothing is written.
void write_settings();

// Stores an integer row's value.
void setting_store(SettingRow row, int32_t value);

// Sets the passphrase from at most 31 bytes of `text` and zero-fills the rest.
void passphrase_store(const char *text);

// Sets STR_Peers from at most PEERS_SETTING_SIZE - 1 bytes of `text`.
void peers_setting_store(const char *text);

// The text-capacity bound: NUM_ClpTextLen is an unsigned 32-bit count capped
// at CLIP_TEXT_LEN_MAX (so -1 reads as 65535). Every place where a value
// enters the table for NUM_ClpTextLen goes through this.
uint32_t bound_clip_text_len(int32_t raw);

// Writes the INI path (drive + directory of the executable + "Tavlon.ini")
// into `out`. Returns 0, or -1 when the executable's path cannot be had or the
// result does not fit `size` bytes.
int ini_path(char *out, size_t size);

// Names the INI file outright, for a program whose settings do not lie
// beside its executable (the Linux program: the XDG config directory or
// --config). Null goes back to the path beside the executable. The text is
// copied; a path of INI_FILE_PATH_SIZE bytes or more is refused (-1).
enum { INI_FILE_PATH_SIZE = 4096 };
int settings_set_ini_file(const char *path);
