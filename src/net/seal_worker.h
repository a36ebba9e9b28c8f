// The worker thread that derives sealed mode's key, and the message that
// brings each result back to the GUI thread.
#pragma once
#include <windows.h>

// Posted to the attached window when a derivation has finished; lParam is
// the job. The window procedure hands it to seal_worker_event.
#define WM_SEAL_KEY (WM_USER + 3)

// Derivations from now on run on a worker and report to `window`. Called by
// the transport with its notification window at every open.
void seal_worker_attach(HWND window);

// The handling of WM_SEAL_KEY.
void seal_worker_event(WPARAM wParam, LPARAM lParam);
