// Texts that the copying program marked as secret: on Windows password
// managers put one of three registered formats beside the text, on X11 they
// offer the target "x-kde-passwordManagerHint" holding "secret". Such a text
// stays on this PC unless the user asks otherwise (NUM_SendSecrets 1).
#pragma once
#include <stddef.h>
#include <stdint.h>

enum SecretMark {
    SECRET_NONE,
    SECRET_EXCLUDE_FROM_MONITOR, // "ExcludeClipboardContentFromMonitorProcessing", any data
    SECRET_VIEWER_IGNORE,        // "Clipboard Viewer Ignore", any data
    SECRET_NO_HISTORY,           // "CanIncludeInClipboardHistory" holding the DWORD 0
    SECRET_PASSWORD_HINT,        // X11 target "x-kde-passwordManagerHint" holding "secret"
    SECRET_MARK_COUNT
};

// The registered format (or X target) name of a mark (SECRET_NONE has
// none: null).
const char *secret_mark_name(SecretMark mark);

// The mark of a clipboard change, from what it holds: whether each of the
// three formats is present, and the data of the history format (may be null).
// A history format holding anything but a DWORD 0 (1 means "may be kept")
// is no mark.
SecretMark secret_mark_of(int has_exclude, int has_viewer_ignore, int has_history,
                          const unsigned char *history_data, size_t history_size);

// The mark of an X11 copy whose owner offers the password manager's hint
// target, from the hint's data: exactly "secret" marks it; anything else
// ("accepted", say, or nothing) is no mark.
SecretMark secret_mark_of_hint(const unsigned char *hint_data, size_t hint_size);

// 1 when a change with this mark may be sent: it has none, or
// `send_secrets` (NUM_SendSecrets) is exactly 1; any other value keeps
// secrets home.
int secret_may_send(SecretMark mark, int32_t send_secrets);
