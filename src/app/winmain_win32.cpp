// Start-up, message loop and shutdown of Tavlon.exe.
//
// The order matters: the settings come first (the log switch and every size
// depend on them); the single-instance test before anything is created;
// clip_text before the window. Then everything a copy or a received text
// needs is in place before the clipboard can say anything: the window (the
// notification target, hidden), the tick, the open transport; only then is
// the viewer chain joined, whose first notification takes the text already
// on the clipboard (shown, not broadcast, its hold-off counting at once).
// The tray icon and the pane come last: from the moment a user sees either,
// a copy goes out and a received text is written.
#include <windows.h>

#include "shell/handles.h"
#include "app/main_window.h"
#include "shell/ticker.h"
#include "shell/tray.h"
#include "clip/exchange.h"
#include "config/settings.h"
#include "diag/debug_log.h"
#include "net/transport.h"

namespace {

const char ERROR_CAPTION[] = "Error";

// The start-up's own failures: a box without owner, then the end.
int fail(const char *text) {
    MessageBoxA(nullptr, text, ERROR_CAPTION, MB_OK | MB_ICONINFORMATION);
    return 0;
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    app_instance = instance;
    read_settings();
    debug_log_enable(NUM_DebugLog);
    if (NUM_DebugLog != 0) {
        debug_log_reset();
    }

    HWND running = FindWindowA(MAIN_CLASS_NAME, nullptr);
    if (running != nullptr) {
        if (IsIconic(running)) {
            ShowWindow(running, SW_RESTORE);
        }
        SetForegroundWindow(running);
        return 0;
    }

    if (alloc_clip_text() != 0) {
        return fail("クリップボード取得用メモリが確保できません");
    }
    if (register_main_class(app_instance) == 0) {
        return fail("RegisterClassEx failed");
    }
    main_window = InitInstance(app_instance);
    if (main_window == nullptr) {
        return fail("InitInstance failed");
    }
    ticker_start(main_window, tick_proc);
    init_winsock(ClipBoardRecvCallBackFunc);
    transport_set_datagram_callback(exchange_received);
    open_winsock(main_window);
    exchange_offers_open(main_window);
    join_viewer_chain(main_window);
    tray_add();
    main_window_show(main_window);

    // Dialogs and the tray menu are modal and run loops of their own, so
    // there is no dialog filtering and no accelerator table here.
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }

    tray_remove();
    ticker_stop();
    // PostQuitMessage(0) is the only quit; the exit code is 0 on every path.
    return 0;
}
