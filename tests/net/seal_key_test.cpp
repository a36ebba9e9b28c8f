// The group key's requests and answers: one derivation per passphrase, the
// newest request wins, failures are not retried for the same passphrase.
#include "net/seal_key.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "seal_vectors.h"

namespace {

std::vector<SealKeyJob *> spawned;
int spawn_result;
int ready_calls;

int hold_job(SealKeyJob *job) {
    if (spawn_result == 0) {
        spawned.push_back(job);
    }
    return spawn_result;
}

void count_ready() {
    ready_calls++;
}

// The 32-byte passphrase storage for a text.
std::string storage(const char *text) {
    std::string s(text);
    s.resize(PASSPHRASE_SIZE, '\0');
    return s;
}

// A job answered without the 600,000 rounds: its key is `fill` repeated.
void answer(SealKeyJob *job, unsigned char fill, int status = SEAL_OK) {
    memset(job->key, fill, SEAL_KEY_SIZE);
    job->status = status;
    seal_key_finished(job);
}

bool key_is(const unsigned char *key, unsigned char fill) {
    for (int i = 0; i < SEAL_KEY_SIZE; i++) {
        if (key[i] != fill) {
            return false;
        }
    }
    return true;
}

class SealKey : public ::testing::Test {
  protected:
    void SetUp() override {
        seal_key_reset();
        spawned.clear();
        spawn_result = 0;
        ready_calls = 0;
        seal_key_set_spawner(hold_job);
        seal_key_set_ready_callback(count_ready);
    }
    void TearDown() override {
        // Jobs a test left unanswered are freed by answering them.
        for (SealKeyJob *job : spawned) {
            if (job != nullptr) {
                job->generation = 0;
                seal_key_finished(job);
            }
        }
        spawned.clear();
        seal_key_set_spawner(nullptr);
        seal_key_set_ready_callback(nullptr);
        seal_key_reset();
    }
    // Takes the index-th spawned job out of the list.
    SealKeyJob *take(size_t index) {
        SealKeyJob *job = spawned.at(index);
        spawned[index] = nullptr;
        return job;
    }
};

TEST_F(SealKey, OneDerivationGivesTheReferenceKey) {
    std::string pass = storage("Tavlon");
    EXPECT_EQ(seal_key_for(pass.data()), nullptr);
    EXPECT_EQ(seal_key_deriving(), 1);
    EXPECT_EQ(seal_key_for(pass.data()), nullptr);
    ASSERT_EQ(spawned.size(), 1u) << "asked twice, derived twice";
    SealKeyJob *job = take(0);
    seal_key_derive(job);
    EXPECT_EQ(seal_key_finished(job), 1);
    EXPECT_EQ(ready_calls, 1);
    EXPECT_EQ(seal_key_deriving(), 0);
    const unsigned char *key = seal_key_for(pass.data());
    ASSERT_NE(key, nullptr);
    const Pbkdf2Vector &builtin = PBKDF2_VECTORS[5];
    ASSERT_EQ(builtin.iterations, (uint32_t)SEAL_ITERATIONS);
    char hex[2 * SEAL_KEY_SIZE + 1];
    for (int i = 0; i < SEAL_KEY_SIZE; i++) {
        snprintf(hex + 2 * i, 3, "%02x", key[i]);
    }
    EXPECT_STREQ(hex, builtin.key);
    EXPECT_EQ(spawned.size(), 1u) << "a ready key was derived again";
}

TEST_F(SealKey, TheNewestPassphraseWinsWhateverOrderTheAnswersCome) {
    std::string a = storage("first"), b = storage("second");
    seal_key_for(a.data());
    seal_key_for(b.data());
    ASSERT_EQ(spawned.size(), 2u);
    // The older answer arrives last: it must not replace the newer key.
    answer(take(1), 0xBB);
    answer(take(0), 0xAA);
    EXPECT_EQ(ready_calls, 1);
    ASSERT_NE(seal_key_for(b.data()), nullptr);
    EXPECT_TRUE(key_is(seal_key_for(b.data()), 0xBB));
    // Going back to the first passphrase derives its key again.
    EXPECT_EQ(seal_key_for(a.data()), nullptr);
    ASSERT_EQ(spawned.size(), 3u);
    // Meanwhile b keeps its key, without a derivation.
    EXPECT_TRUE(key_is(seal_key_for(b.data()), 0xBB));
    ASSERT_EQ(spawned.size(), 3u);
    answer(take(2), 0xA2);
    EXPECT_TRUE(key_is(seal_key_for(a.data()), 0xA2));
}

TEST_F(SealKey, AKeyIsNeverHandedOutForAnotherPassphrase) {
    std::string a = storage("alpha"), b = storage("alphb");
    seal_key_for(a.data());
    answer(take(0), 0x11);
    ASSERT_NE(seal_key_for(a.data()), nullptr);
    EXPECT_EQ(seal_key_for(b.data()), nullptr);
    // The same text in another storage finds the same key.
    std::string a_again = storage("alpha");
    EXPECT_NE(seal_key_for(a_again.data()), nullptr);
}

TEST_F(SealKey, AFailedDerivationIsNotRetriedForTheSamePassphrase) {
    std::string a = storage("broken"), b = storage("other");
    seal_key_for(a.data());
    answer(take(0), 0x00, SEAL_ERR);
    EXPECT_EQ(ready_calls, 0);
    EXPECT_EQ(seal_key_deriving(), 0);
    EXPECT_EQ(seal_key_for(a.data()), nullptr);
    EXPECT_EQ(spawned.size(), 1u) << "retried at every use";
    seal_key_for(b.data());
    EXPECT_EQ(spawned.size(), 2u);
}

TEST_F(SealKey, NoWorkerMeansAskingAgainLater) {
    std::string a = storage("Tavlon");
    spawn_result = -1;
    EXPECT_EQ(seal_key_for(a.data()), nullptr);
    EXPECT_EQ(seal_key_deriving(), 0);
    spawn_result = 0;
    EXPECT_EQ(seal_key_for(a.data()), nullptr);
    EXPECT_EQ(spawned.size(), 1u);
    EXPECT_EQ(seal_key_deriving(), 1);
}

TEST_F(SealKey, WithoutASpawnerTheKeyIsDerivedAtOnce) {
    seal_key_set_spawner(nullptr);
    std::string a = storage("");
    const unsigned char *key = seal_key_for(a.data());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(ready_calls, 1);
}

} // namespace
