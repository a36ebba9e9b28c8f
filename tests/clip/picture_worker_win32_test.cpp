// The picture worker under Wine: conversions run on threads of their own and
// come back to the window's thread through its message queue; the newest
// job of each work wins, an outdated one still comes back (dropped) so its
// memory is given back, and every thread and job is counted back.
#include "clip/picture_worker.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "clip/image.h"
#include "diag/balance.h"
#include "diag/fault.h"
#include "png_fixtures.h"

namespace {

// What came back, in order: the job's name, and whether it was dropped and
// had an output.
struct Back {
    std::string name;
    int dropped;
    int has_output;
    DWORD thread;
    uint32_t width, height; // the PNG's (to PNG) or the DIB's header (to DIB)
};
std::vector<Back> back;

uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void record(PictureJob *job) {
    Back b = {(const char *)job->context,
              job->dropped,
              job->output != nullptr,
              GetCurrentThreadId(),
              0,
              0};
    if (job->output != nullptr && job->work == PICTURE_TO_PNG) {
        image_png_size(job->output, job->output_size, &b.width, &b.height);
    } else if (job->output != nullptr && job->output_size >= 12) {
        b.width = le32(job->output + 4);
        b.height = le32(job->output + 8);
    }
    back.push_back(b);
    picture_job_free(job);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PICTURE_DONE) {
        picture_worker_event(wParam, lParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// A bottom-up 32-bit BITMAPINFOHEADER block of `width` x `height` pixels.
std::vector<unsigned char> dib(uint32_t width, uint32_t height) {
    std::vector<unsigned char> b(40 + (size_t)width * height * 4);
    unsigned char *h = b.data();
    h[0] = 40;
    memcpy(h + 4, &width, 4);
    memcpy(h + 8, &height, 4);
    h[12] = 1;
    h[14] = 32;
    for (size_t i = 40; i < b.size(); i++) {
        b[i] = (unsigned char)(i * 7);
    }
    return b;
}

PictureJob *job_of(int work, const char *name, const unsigned char *input, size_t size) {
    PictureJob *job = picture_job_new();
    job->work = work;
    job->input = (unsigned char *)malloc(size);
    memcpy(job->input, input, size);
    job->input_size = (uint32_t)size;
    job->max_pixels = IMAGE_PIXELS_MAX;
    job->done = record;
    job->context = (void *)name;
    return job;
}

PictureJob *encode(const char *name, uint32_t width, uint32_t height) {
    std::vector<unsigned char> b = dib(width, height);
    return job_of(PICTURE_TO_PNG, name, b.data(), b.size());
}

class PictureWorker : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        WNDCLASSA window_class;
        memset(&window_class, 0, sizeof window_class);
        window_class.lpfnWndProc = window_proc;
        window_class.lpszClassName = "PictureWorkerTest";
        RegisterClassA(&window_class);
        window = CreateWindowExA(0, "PictureWorkerTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
    }

    void SetUp() override {
        ASSERT_NE(nullptr, window);
        picture_worker_attach(window);
        fault_reset();
        back.clear();
        threads = balance_of(BALANCE_THREAD);
        heap = balance_of(BALANCE_HEAP);
    }

    void TearDown() override {
        // Nothing may be left running for the next test.
        wait_for(back.size() + 8, 2000);
        EXPECT_EQ(0, picture_work_pending(PICTURE_TO_PNG));
        EXPECT_EQ(0, picture_work_pending(PICTURE_TO_DIB));
        EXPECT_EQ(threads, balance_of(BALANCE_THREAD));
        EXPECT_EQ(heap, balance_of(BALANCE_HEAP));
        fault_reset();
    }

    // Runs the window's messages until `count` jobs came back or `ms` passed.
    static void wait_for(size_t count, DWORD ms) {
        DWORD start = GetTickCount();
        while (back.size() < count && GetTickCount() - start < ms) {
            MSG message;
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageA(&message);
            }
            if (picture_work_pending(PICTURE_TO_PNG) == 0 &&
                picture_work_pending(PICTURE_TO_DIB) == 0 && back.size() < count) {
                return;
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
    }

    static HWND window;
    int32_t threads, heap;
};

HWND PictureWorker::window;

TEST_F(PictureWorker, BothConversionsComeBackOnTheWindowsThread) {
    ASSERT_EQ(0, picture_work_start(encode("to png", 5, 3)));
    ASSERT_EQ(
        0, picture_work_start(job_of(PICTURE_TO_DIB, "to dib", PNG_RGBA_3X2, sizeof PNG_RGBA_3X2)));
    EXPECT_EQ(1, picture_work_pending(PICTURE_TO_PNG));
    wait_for(2, 10000);
    ASSERT_EQ(2u, back.size());
    for (const Back &b : back) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(0, b.dropped);
        EXPECT_EQ(1, b.has_output);
        EXPECT_EQ(GetCurrentThreadId(), b.thread);
        EXPECT_EQ(b.name == "to png" ? 5u : 3u, b.width);
        EXPECT_EQ(b.name == "to png" ? 3u : 2u, b.height);
    }
}

// A, B and C started one after the other: B waits behind A and gives way to
// C inside C's start; A ends outdated; C is the one result that counts.
TEST_F(PictureWorker, TheNewestJobWinsAndEveryOtherComesBackDropped) {
    ASSERT_EQ(0, picture_work_start(encode("A", 1200, 800)));
    ASSERT_EQ(0, picture_work_start(encode("B", 4, 4)));
    ASSERT_EQ(0u, back.size());
    ASSERT_EQ(0, picture_work_start(encode("C", 6, 2)));
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ("B", back[0].name);
    EXPECT_EQ(1, back[0].dropped);
    wait_for(3, 20000);
    ASSERT_EQ(3u, back.size());
    EXPECT_EQ("A", back[1].name);
    EXPECT_EQ(1, back[1].dropped);
    EXPECT_EQ("C", back[2].name);
    EXPECT_EQ(0, back[2].dropped);
    EXPECT_EQ(6u, back[2].width);
}

TEST_F(PictureWorker, DroppingOutdatesTheRunningAndTheWaitingJob) {
    ASSERT_EQ(0, picture_work_start(encode("running", 800, 600)));
    ASSERT_EQ(0, picture_work_start(encode("waiting", 3, 3)));
    // The other work is not touched.
    ASSERT_EQ(0, picture_work_start(
                     job_of(PICTURE_TO_DIB, "other work", PNG_RGB_2X2, sizeof PNG_RGB_2X2)));
    picture_work_drop(PICTURE_TO_PNG);
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ("waiting", back[0].name);
    EXPECT_EQ(1, back[0].dropped);
    wait_for(3, 20000);
    ASSERT_EQ(3u, back.size());
    for (const Back &b : back) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.name != "other work", b.dropped != 0);
    }
}

TEST_F(PictureWorker, APictureBeyondTheLimitIsRefusedAndFailuresComeBackEmpty) {
    std::vector<unsigned char> huge(PNG_RGBA_3X2, PNG_RGBA_3X2 + sizeof PNG_RGBA_3X2);
    png_put32(&huge[16], 100000);
    png_put32(&huge[20], 100000);
    png_fix_ihdr_crc(huge.data());
    ASSERT_EQ(0, picture_work_start(job_of(PICTURE_TO_DIB, "huge", huge.data(), huge.size())));
    const unsigned char garbage[] = "no DIB at all, not even a header";
    ASSERT_EQ(0, picture_work_start(job_of(PICTURE_TO_PNG, "garbage", garbage, sizeof garbage)));
    wait_for(2, 10000);
    ASSERT_EQ(2u, back.size());
    for (const Back &b : back) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(0, b.dropped);
        EXPECT_EQ(0, b.has_output);
    }
}

// No thread at the start: the job stays the caller's. No thread for the
// job that waited: it comes back empty, not lost.
TEST_F(PictureWorker, NoThreadLeavesTheJobToItsOwner) {
    fault_arm("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY, 1);
    PictureJob *refused = encode("refused", 2, 2);
    EXPECT_EQ(-1, picture_work_start(refused));
    EXPECT_EQ(0, picture_work_pending(PICTURE_TO_PNG));
    picture_job_free(refused);

    ASSERT_EQ(0, picture_work_start(encode("first", 640, 480)));
    ASSERT_EQ(0, picture_work_start(encode("second", 2, 2)));
    fault_arm("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY, 1);
    wait_for(2, 20000);
    ASSERT_EQ(2u, back.size());
    EXPECT_EQ("first", back[0].name);
    EXPECT_EQ("second", back[1].name);
    EXPECT_EQ(0, back[1].dropped);
    EXPECT_EQ(0, back[1].has_output);
}

// What a screenshot takes: the PNG made on one worker decodes on another to
// the same size.
std::vector<unsigned char> made_png;

void keep_png(PictureJob *job) {
    made_png.assign(job->output, job->output + job->output_size);
    record(job);
}

TEST_F(PictureWorker, AScreenshotGoesToPngAndBack) {
    PictureJob *job = encode("screen to png", 1920, 1080);
    job->done = keep_png;
    ASSERT_EQ(0, picture_work_start(job));
    wait_for(1, 20000);
    ASSERT_EQ(1u, back.size());
    ASSERT_EQ(0, picture_work_start(
                     job_of(PICTURE_TO_DIB, "png to dib", made_png.data(), made_png.size())));
    wait_for(2, 20000);
    ASSERT_EQ(2u, back.size());
    EXPECT_EQ(1, back[1].has_output);
    EXPECT_EQ(1920u, back[1].width);
}
} // namespace
