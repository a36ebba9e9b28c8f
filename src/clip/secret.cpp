// Secret marks: the decision, shared by every platform's exchange.
#include "clip/secret.h"

#include <string.h>

namespace {

const char *const MARK_NAMES[SECRET_MARK_COUNT] = {
    nullptr,
    "ExcludeClipboardContentFromMonitorProcessing",
    "Clipboard Viewer Ignore",
    "CanIncludeInClipboardHistory",
    "x-kde-passwordManagerHint",
};

} // namespace

const char *secret_mark_name(SecretMark mark) {
    return mark > SECRET_NONE && mark < SECRET_MARK_COUNT ? MARK_NAMES[mark] : nullptr;
}

// The first two marks mean "do not look at this" by their presence alone;
// the history format is a DWORD, and only 0 asks to keep the text out.
SecretMark secret_mark_of(int has_exclude, int has_viewer_ignore, int has_history,
                          const unsigned char *history_data, size_t history_size) {
    if (has_exclude) {
        return SECRET_EXCLUDE_FROM_MONITOR;
    }
    if (has_viewer_ignore) {
        return SECRET_VIEWER_IGNORE;
    }
    if (has_history && history_data != nullptr && history_size >= 4) {
        uint32_t value = history_data[0] | (uint32_t)history_data[1] << 8 |
                         (uint32_t)history_data[2] << 16 | (uint32_t)history_data[3] << 24;
        if (value == 0) {
            return SECRET_NO_HISTORY;
        }
    }
    return SECRET_NONE;
}

SecretMark secret_mark_of_hint(const unsigned char *hint_data, size_t hint_size) {
    static const char SECRET[] = "secret";
    return hint_data != nullptr && hint_size == sizeof SECRET - 1 &&
                   memcmp(hint_data, SECRET, hint_size) == 0
               ? SECRET_PASSWORD_HINT
               : SECRET_NONE;
}

int secret_may_send(SecretMark mark, int32_t send_secrets) {
    return mark == SECRET_NONE || send_secrets == 1 ? 1 : 0;
}
