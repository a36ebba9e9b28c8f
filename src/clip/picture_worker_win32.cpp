// The picture conversions' worker threads on Win32.
//
// Order of events that matters:
// - A job is the worker thread's alone from CreateThread until its
//   PostMessageA succeeds, and the window thread's from then on. The worker
//   writes only the job's output fields; `dropped` is written and read on
//   the window's thread only.
// - A thread is counted as ended before its job is posted: the window's
//   thread may read the balance as soon as it has the job.
// - When the post fails the window is gone (the program ends): the thread
//   frees the job itself, and its context through `discard`.
// - `running[work]` stays set from the start of a thread until its result
//   is handled, so a job started meanwhile waits in `waiting[work]`; the
//   handling of a result starts the waiting job.
#include "clip/picture_worker.h"

#include <stdlib.h>

#include "clip/image.h"
#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/fault.h"
#include "diag/tick.h"

namespace {

HWND report_window;
PictureJob *running[PICTURE_WORKS];
PictureJob *waiting[PICTURE_WORKS];

void convert(PictureJob *job) {
    uint64_t start = precise_us();
    int status = -1;
    if (job->work == PICTURE_TO_PNG) {
        status = image_png_from_dib(job->input, job->input_size, &job->output, &job->output_size);
    } else if (job->work == PICTURE_TO_DIB) {
        status = image_dib_from_png(job->input, job->input_size, job->max_pixels, &job->output,
                                    &job->output_size);
    }
    if (status != 0) {
        job->output = nullptr;
        job->output_size = 0;
    }
    job->work_us = precise_us() - start;
}

DWORD WINAPI convert_on_worker(LPVOID parameter) {
    PictureJob *job = (PictureJob *)parameter;
    HWND window = report_window;
    convert(job);
    balance_give(BALANCE_THREAD);
    if (!PostMessageA(window, WM_PICTURE_DONE, 0, (LPARAM)job)) {
        if (job->discard != nullptr) {
            job->discard(job->context);
        }
        picture_job_free(job);
    }
    return 0;
}

int spawn(PictureJob *job) {
    int err;
    if (report_window == nullptr || fault_hit("CreateThread", &err)) {
        return -1;
    }
    balance_take(BALANCE_THREAD);
    HANDLE thread = CreateThread(nullptr, 0, convert_on_worker, job, 0, nullptr);
    if (thread == nullptr) {
        balance_give(BALANCE_THREAD);
        return -1;
    }
    CloseHandle(thread);
    return 0;
}

int work_of(const PictureJob *job) {
    return job->work >= 0 && job->work < PICTURE_WORKS ? job->work : PICTURE_TO_PNG;
}

void hand_back(PictureJob *job) {
    job->done(job);
}

} // namespace

void picture_worker_attach(HWND window) {
    report_window = window;
}

PictureJob *picture_job_new() {
    PictureJob *job = (PictureJob *)calloc(1, sizeof(PictureJob));
    if (job != nullptr) {
        balance_take(BALANCE_HEAP);
    }
    return job;
}

void picture_job_free(PictureJob *job) {
    if (job == nullptr) {
        return;
    }
    free(job->input);
    free(job->output);
    free(job);
    balance_give(BALANCE_HEAP);
}

int picture_work_start(PictureJob *job) {
    int work = work_of(job);
    if (report_window == nullptr) {
        return -1;
    }
    PictureJob *replaced = waiting[work];
    waiting[work] = nullptr;
    int status = 0;
    if (running[work] == nullptr) {
        if (spawn(job) == 0) {
            running[work] = job;
        } else {
            status = -1;
        }
    } else {
        running[work]->dropped = 1;
        waiting[work] = job;
    }
    if (replaced != nullptr) {
        replaced->dropped = 1;
        hand_back(replaced);
    }
    return status;
}

void picture_work_drop(int work) {
    if (work < 0 || work >= PICTURE_WORKS) {
        return;
    }
    if (running[work] != nullptr) {
        running[work]->dropped = 1;
    }
    PictureJob *replaced = waiting[work];
    waiting[work] = nullptr;
    if (replaced != nullptr) {
        replaced->dropped = 1;
        hand_back(replaced);
    }
}

int picture_work_pending(int work) {
    return work >= 0 && work < PICTURE_WORKS &&
           (running[work] != nullptr || waiting[work] != nullptr);
}

// The ended job is handed back before the waiting one starts: its `done`
// may start or drop jobs of its own work, and those count as newer.
void picture_worker_event(WPARAM, LPARAM lParam) {
    PictureJob *job = (PictureJob *)lParam;
    if (job == nullptr) {
        return;
    }
    int work = work_of(job);
    if (running[work] == job) {
        running[work] = nullptr;
    }
    hand_back(job);
    if (running[work] == nullptr && waiting[work] != nullptr) {
        PictureJob *next = waiting[work];
        waiting[work] = nullptr;
        if (spawn(next) == 0) {
            running[work] = next;
        } else {
            debug_log("picture_worker: no thread for the conversion\n");
            hand_back(next);
        }
    }
}
