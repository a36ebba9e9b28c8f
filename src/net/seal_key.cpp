// The group key of sealed mode.
//
// 600,000 rounds of PBKDF2 take about 1.3 s under Wine here (a fraction of
// that on a Windows PC), far too long to hold the GUI thread: the tray and
// the clipboard would stand still. So the derivation runs on a worker, and
// the GUI thread only ever sees finished jobs. Each request carries a
// generation number; a user who changes the passphrase twice in a row
// starts a second derivation, and the answer to the first, arriving later,
// is thrown away instead of replacing the newer key.
//
// Nothing here runs per datagram: seal_key_for compares 32 bytes and hands
// back the key in effect.
#include "net/seal_key.h"

#include <stdlib.h>
#include <string.h>

#include "diag/balance.h"
#include "diag/debug_log.h"
#include "diag/tick.h"

const unsigned char SEAL_SALT[SEAL_SALT_SIZE] = {'T', 'a', 'v', 'l', 'o', 'n', ' ', 's',
                                                 'e', 'a', 'l', 'e', 'd', ' ', 'f', 'r',
                                                 'a', 'm', 'e', 's', ' ', 'v', '1'};

namespace {

SealKeySpawner spawner;
SealKeyReady ready_callback;

// The key in effect and the passphrase it belongs to.
bool have_key;
char key_passphrase[PASSPHRASE_SIZE];
unsigned char key[SEAL_KEY_SIZE];

// The latest request: its passphrase and generation, and whether its
// answer is still out. A failed request stays the latest, so that its
// passphrase is not tried again at every datagram.
uint32_t generation;
bool asked;
bool deriving;
char asked_passphrase[PASSPHRASE_SIZE];

void wipe_job(SealKeyJob *job) {
    // volatile: the compiler may not drop a wipe of memory about to be freed.
    volatile unsigned char *p = (volatile unsigned char *)job;
    for (size_t i = 0; i < sizeof *job; i++) {
        p[i] = 0;
    }
}

// Starts a derivation for `passphrase` as the latest request.
void request(const char passphrase[PASSPHRASE_SIZE]) {
    SealKeyJob *job = (SealKeyJob *)calloc(1, sizeof *job);
    if (job == nullptr) {
        debug_log("seal_key_for: no memory for a derivation\n");
        return;
    }
    balance_take(BALANCE_HEAP);
    generation++;
    asked = true;
    deriving = true;
    memcpy(asked_passphrase, passphrase, PASSPHRASE_SIZE);
    job->generation = generation;
    memcpy(job->passphrase, passphrase, PASSPHRASE_SIZE);
    debug_log("seal_key_for: deriving the key (%u rounds)\n", (unsigned)SEAL_ITERATIONS);
    if (spawner == nullptr) {
        seal_key_derive(job);
        seal_key_finished(job);
        return;
    }
    if (spawner(job) != 0) {
        // Asked again at the next use: a worker may be had by then.
        debug_log("seal_key_for: no worker for the derivation\n");
        deriving = false;
        asked = false;
        wipe_job(job);
        free(job);
        balance_give(BALANCE_HEAP);
    }
}

} // namespace

void seal_key_set_spawner(SealKeySpawner new_spawner) {
    spawner = new_spawner;
}

void seal_key_set_ready_callback(SealKeyReady callback) {
    ready_callback = callback;
}

const unsigned char *seal_key_for(const char passphrase[PASSPHRASE_SIZE]) {
    if (have_key && memcmp(key_passphrase, passphrase, PASSPHRASE_SIZE) == 0) {
        return key;
    }
    if (!asked || memcmp(asked_passphrase, passphrase, PASSPHRASE_SIZE) != 0) {
        request(passphrase);
        if (have_key && memcmp(key_passphrase, passphrase, PASSPHRASE_SIZE) == 0) {
            return key;
        }
    }
    return nullptr;
}

int seal_key_deriving() {
    return deriving ? 1 : 0;
}

void seal_key_derive(SealKeyJob *job) {
    uint32_t start = system_tick();
    size_t n = strnlen(job->passphrase, PASSPHRASE_SIZE - 1);
    job->status = seal_derive_key((const unsigned char *)job->passphrase, n, SEAL_SALT,
                                  SEAL_SALT_SIZE, SEAL_ITERATIONS, job->key);
    job->elapsed_ms = system_tick() - start;
}

int seal_key_finished(SealKeyJob *job) {
    int taken = 0;
    if (job->generation != generation) {
        debug_log("seal_key_finished: an older derivation, thrown away\n");
    } else if (job->status != SEAL_OK) {
        debug_log("seal_key_finished: the derivation failed\n");
        deriving = false;
    } else {
        deriving = false;
        memcpy(key, job->key, SEAL_KEY_SIZE);
        memcpy(key_passphrase, job->passphrase, PASSPHRASE_SIZE);
        have_key = true;
        taken = 1;
        debug_log("seal_key_finished: key ready after %u ms\n", (unsigned)job->elapsed_ms);
    }
    wipe_job(job);
    free(job);
    balance_give(BALANCE_HEAP);
    if (taken && ready_callback != nullptr) {
        ready_callback();
    }
    return taken;
}

void seal_key_reset() {
    have_key = false;
    asked = false;
    deriving = false;
    memset(key, 0, sizeof key);
    memset(key_passphrase, 0, sizeof key_passphrase);
    memset(asked_passphrase, 0, sizeof asked_passphrase);
}
