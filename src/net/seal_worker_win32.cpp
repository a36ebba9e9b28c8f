// The key derivation's worker thread on Win32.
//
// One thread per derivation, ended when it has posted its job: derivations
// happen once per passphrase, so nothing is gained by keeping a thread. The
// job is the thread's alone until PostMessageA succeeds, and the GUI
// thread's from then on; when the post fails (the window is gone, the
// process is ending) the thread frees it itself.
#include "net/seal_worker.h"

#include <stdlib.h>
#include <string.h>

#include "diag/balance.h"
#include "diag/fault.h"
#include "net/seal_key.h"

namespace {

HWND report_window;

DWORD WINAPI derive_on_worker(LPVOID parameter) {
    SealKeyJob *job = (SealKeyJob *)parameter;
    HWND window = (HWND)job->report_to;
    seal_key_derive(job);
    // Counted as ended before the job goes: the GUI thread may read the
    // balance as soon as it has taken it.
    balance_give(BALANCE_THREAD);
    if (!PostMessageA(window, WM_SEAL_KEY, 0, (LPARAM)job)) {
        memset(job, 0, sizeof *job);
        free(job);
        balance_give(BALANCE_HEAP);
    }
    return 0;
}

int spawn(SealKeyJob *job) {
    int err;
    if (report_window == nullptr || fault_hit("CreateThread", &err)) {
        return -1;
    }
    job->report_to = report_window;
    balance_take(BALANCE_THREAD);
    HANDLE thread = CreateThread(nullptr, 0, derive_on_worker, job, 0, nullptr);
    if (thread == nullptr) {
        balance_give(BALANCE_THREAD);
        return -1;
    }
    CloseHandle(thread);
    return 0;
}

} // namespace

void seal_worker_attach(HWND window) {
    report_window = window;
    seal_key_set_spawner(spawn);
}

void seal_worker_event(WPARAM, LPARAM lParam) {
    if (lParam != 0) {
        seal_key_finished((SealKeyJob *)lParam);
    }
}
