// Under RealtimeSanitizer: the sample pull, as the render thread makes it, never allocates, locks
// or makes a system call: not on its usual path, not in the pull that starts a refill, not at the
// end of the song. Test thread (marked real-time for the log) and the refill threads.
//
// clang 19's driver has no -fsanitize=realtime yet, so the test links the sanitizer's runtime
// itself and enters and leaves the real-time context around each pull, as the nonblocking
// attribute would.
#include "Classes/Reelstore.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "tests/ScriptedAudioFile.h"

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" void __rtsan_init();
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();

namespace {

const bool sanitizerStarted = (__rtsan_init(), true);

uint32_t PullInRealtime(Reelstore &source) {
    __rtsan_realtime_enter();
    uint32_t sample = source.getNextPacket();
    __rtsan_realtime_exit();
    return sample;
}

TEST(ReelstoreRealtime, TheSanitizerCatchesAnAllocation) {
    ASSERT_TRUE(sanitizerStarted);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            __rtsan_realtime_enter();
            std::free(std::malloc(16));
        },
        "Real-time violation");
}

// A whole song of 3,000,000 frames: four pulls start refills, the last one ends the song.
TEST(ReelstoreRealtime, EveryPullOfASongStaysNonblocking) {
    scripted::Reset();
    scripted::Song song;
    song.lengthFrames = 3000000;
    song.packetCount = 3000000;
    scripted::Register("/song", song);
    auto source = std::make_shared<Reelstore>();
    source->init();
    ASSERT_EQ(source->openExt("/song"), noErr);
    source->play();
    LogMarkRealtimeThread();

    int64_t taken = 0, refills = 0;
    for (int64_t pulls = 0; source->isPlaying.load() != 0 && pulls < 20000000; pulls++) {
        int64_t before = source->getIndex();
        bool gateOpen = source->isReadyToRead.load() != 0;
        uint32_t sample = PullInRealtime(*source);
        if (source->getIndex() == before + 1) {
            ASSERT_EQ(sample, static_cast<uint32_t>(scripted::SampleAt(taken)));
            taken++;
        }
        if (gateOpen && source->isReadyToRead.load() == 0 && source->isPlaying.load() != 0) {
            refills++;
            ThreadWaitForDetached();
        }
    }
    EXPECT_EQ(taken, 6000000);
    EXPECT_EQ(refills, 4);
    ThreadWaitForDetached();
}

} // namespace
