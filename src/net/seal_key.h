// The group key of sealed mode: PBKDF2-HMAC-SHA256 of the passphrase,
// derived once for each passphrase, away from the GUI thread.
#pragma once
#include <stdint.h>

#include "config/settings.h"
#include "net/seal.h"

enum { SEAL_ITERATIONS = 600000, SEAL_SALT_SIZE = 23 };

// The fixed salt, "Tavlon sealed frames v1" (no terminator).
extern const unsigned char SEAL_SALT[SEAL_SALT_SIZE];

// One derivation, handed to a worker and back.
struct SealKeyJob {
    uint32_t generation;              // which request this answers
    char passphrase[PASSPHRASE_SIZE]; // the passphrase storage it was asked for
    unsigned char key[SEAL_KEY_SIZE]; // the result
    int status;                       // of seal_derive_key
    uint32_t elapsed_ms;              // the derivation's own time
    void *report_to;                  // the spawner's: where the worker reports
};

// Starts `job` on a worker, which runs seal_key_derive(job) and hands the
// job back to seal_key_finished on the GUI thread. 0, or -1 when no worker
// could be had (the job stays the caller's).
typedef int (*SealKeySpawner)(SealKeyJob *job);

// Sets the spawner; null (the default) derives on the calling thread at once.
void seal_key_set_spawner(SealKeySpawner spawner);

// Called on the GUI thread once a new key is in effect.
typedef void (*SealKeyReady)();
void seal_key_set_ready_callback(SealKeyReady callback);

// The key of `passphrase` (the 32-byte storage), or null while it is not
// ready. Asking for a passphrase that has no key and no derivation under
// way starts one; a passphrase whose derivation failed is not tried again
// until another passphrase has been asked for.
const unsigned char *seal_key_for(const char passphrase[PASSPHRASE_SIZE]);

// 1 while the derivation last asked for is under way.
int seal_key_deriving();

// The worker's part: derives job->key from job->passphrase (the bytes before
// its first zero, at most 31) and records status and time. Any thread.
void seal_key_derive(SealKeyJob *job);

// Takes a finished job on the GUI thread and frees it. Its key comes into
// effect only when it answers the latest request; an older answer is
// thrown away. Returns 1 when the key came into effect (the ready callback
// has then run), else 0.
int seal_key_finished(SealKeyJob *job);

// Forgets the key and every request (tests).
void seal_key_reset();
