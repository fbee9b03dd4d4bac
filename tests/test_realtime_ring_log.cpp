// Under RealtimeSanitizer: the ring's pull and append, the log and the thread start, called in a
// real-time context as the render thread calls them, never allocate, lock or block.
// Test main thread (marked real-time for the log where it says so).
//
// clang 19's driver has no -fsanitize=realtime yet, so the test links the sanitizer's runtime
// itself and enters and leaves the real-time context explicitly, as the nonblocking attribute
// would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Classes/MirrorRing.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

extern "C" void __rtsan_init();
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();

namespace {

const bool sanitizerStarted = (__rtsan_init(), true);

// Runs body as the render thread's code runs: any allocation, lock or system call in it is fatal.
template <class Body> auto inRealtime(Body body) {
    struct Context {
        Context() { __rtsan_realtime_enter(); }
        ~Context() { __rtsan_realtime_exit(); }
    } context;
    return body();
}

int16_t pullOne(MirrorRing *ring) {
    int32_t available;
    auto *tail = static_cast<const int16_t *>(MirrorRingTail(ring, &available));
    if (available < 2)
        return 0;
    int16_t sample = *tail;
    MirrorRingConsume(ring, 2);
    return sample;
}

bool append(MirrorRing *ring, const void *bytes, int32_t size) {
    return MirrorRingProduceBytes(ring, bytes, size);
}

void logAsTheRenderThread(const std::optional<std::string> &path) {
    Log("render: %@ %d %ld %f", path, 128, -1L, 0.25);
    Log("render: %s", "a message long enough to take more than one record of the queue, "
                      "which a render thread is allowed to log as well, so that it spans the "
                      "records and is still only copied into them, with no allocation at all, "
                      "no lock and no system call, whatever its length up to the cut, which "
                      "lies far beyond this sentence; it goes on a little longer so as to pass "
                      "the size of one record for certain, five hundred bytes being the length "
                      "of the text that one record holds, as the log's own source says.");
}

TEST(Realtime, TheSanitizerCatchesAnAllocation) {
    ASSERT_TRUE(sanitizerStarted);
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the log's writer thread runs
    EXPECT_DEATH(free(inRealtime([] { return malloc(16); })),
                 "Real-time violation: .* `malloc` in real-time context");
}

TEST(Realtime, PullAndAppendStayNonblocking) {
    MirrorRing ring{};
    ASSERT_TRUE(MirrorRingInit(&ring, 4096));
    const int16_t samples[4] = {1, -2, 3, -4};
    for (int round = 0; round < 3000; ++round) {
        ASSERT_TRUE(inRealtime([&] { return append(&ring, samples, sizeof samples); }));
        for (int16_t expected : samples)
            ASSERT_EQ(inRealtime([&] { return pullOne(&ring); }), expected);
    }
    MirrorRingRelease(&ring);
}

TEST(Realtime, LoggingStaysNonblocking) {
    LogMarkRealtimeThread();
    const std::optional<std::string> path = "/share/tidewell/midnight-ride.mp3", absent;
    for (int i = 0; i < 50; ++i) {
        const std::optional<std::string> &which = i % 2 ? path : absent;
        inRealtime([&] { logAsTheRenderThread(which); });
    }
    LogFlush();
}

// The hand-over's wake, the one system call allowed here: a line or a thread handed over while
// the writer and the launcher sleep wakes them from the real-time context.
TEST(Realtime, HandingOverToASleepingThreadStaysNonblocking) {
    ThreadPrepare();
    LogMarkRealtimeThread();
    struct Work {
        std::atomic<int> runs{0};
        void run() { runs.fetch_add(1); }
    };
    auto work = std::make_shared<Work>();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // both asleep again
        inRealtime([&] {
            Log("render: a line for the sleeping writer");
            return detachNewThreadSelector(&Work::run, work);
        });
    }
    ThreadWaitForDetached();
    EXPECT_EQ(work->runs.load(), 20);
    LogFlush();
}

} // namespace
