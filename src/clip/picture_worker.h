// PNG work off the window's thread. WIC takes 100-600 ms to encode a
// screenshot's DIB and about 50 ms to decode it again; on the window's
// thread that would stall the clipboard chain, the sockets and the tray
// meanwhile. Each job runs on a thread of its own and comes back to the
// window as WM_PICTURE_DONE, which the window procedure hands to
// picture_worker_event; the job's `done` then runs on the window's thread.
//
// The newest picture wins: at most one job of each work runs at a time, a
// job started meanwhile waits (a newer one takes its place), and a running
// job that a newer one or picture_work_drop outdated still ends, with
// `dropped` set, so that its memory is given back on the window's thread.
#pragma once
#include <windows.h>

#include <stdint.h>

#define WM_PICTURE_DONE (WM_USER + 5)

enum PictureWork {
    PICTURE_TO_PNG, // a CF_DIB or CF_DIBV5 block to PNG (image_png_from_dib)
    PICTURE_TO_DIB, // a PNG to a CF_DIB block (image_dib_from_png)
    PICTURE_WORKS
};

struct PictureJob;

// Called on the window's thread with a job that ended: the job and its
// context are the callee's from then on (picture_job_free frees the job).
typedef void (*PictureDone)(PictureJob *job);

// Called instead of `done`, on the worker's thread, when the result cannot
// reach the window (it is gone: the program ends): frees the context only.
typedef void (*PictureDiscard)(void *context);

struct PictureJob {
    int work;             // PictureWork
    unsigned char *input; // malloc'd, freed with the job
    uint32_t input_size;
    uint64_t max_pixels;   // PICTURE_TO_DIB: a larger header is refused before decoding
    unsigned char *output; // the result (malloc'd, freed with the job), null when it failed
    uint32_t output_size;
    int dropped;      // a newer job or picture_work_drop outdated this one
    uint64_t work_us; // how long the conversion took on the worker
    PictureDone done;
    PictureDiscard discard;
    void *context; // the caller's
};

// Results are posted to `window` from now on.
void picture_worker_attach(HWND window);

// A zeroed job (counted as heap in diag/balance), or null.
PictureJob *picture_job_new();

// Frees the job with its input and output (not its context).
void picture_job_free(PictureJob *job);

// Runs `job` (input, work, done and context set; the job is the worker's
// from now on): at once when no job of its work runs, else once that one
// ended, in place of any job of its work that was waiting (that one goes to
// its `done` with `dropped` set, inside this call). A running job of its
// work is outdated. 0, or -1 when no thread could be had or no window is
// attached (the job is still the caller's then).
int picture_work_start(PictureJob *job);

// Outdates every job of `work`: a waiting one goes to its `done` with
// `dropped` set inside this call, a running one when it ends.
void picture_work_drop(int work);

// 1 while a job of `work` runs or waits (its result is still to come).
int picture_work_pending(int work);

// WM_PICTURE_DONE.
void picture_worker_event(WPARAM wParam, LPARAM lParam);
