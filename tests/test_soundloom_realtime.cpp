// RealtimeSanitizer over the render callback's usual path: the callback and the song source's
// pull with a full ring, by hand and on SDL's audio thread. Render thread inside the real-time
// scopes; main thread around them.
#include "Classes/Soundloom.h"

#include "Classes/Reelstore.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "tests/test_soundloom_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// The runtime's entry points; -fsanitize=realtime (clang 20 on) calls the last two around every
// [[clang::nonblocking]] function, which clang 19 cannot do yet.
extern "C" void __rtsan_init();
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();

namespace {

using namespace std::chrono_literals;

const int rtsanStarted = (__rtsan_init(), 0);

// Inside it, a call that may block, lock, allocate or enter the kernel stops the test.
struct RealtimeScope {
    RealtimeScope() { __rtsan_realtime_enter(); }
    ~RealtimeScope() { __rtsan_realtime_exit(); }
    RealtimeScope(const RealtimeScope &) = delete;
    RealtimeScope &operator=(const RealtimeScope &) = delete;
};

OSStatus realtimeCallback(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                          const AudioTimeStamp *inTimeStamp, UInt32 inBusNumber,
                          UInt32 inNumberFrames, AudioBufferList *ioData) {
    RealtimeScope scope;
    return audioOutputCallback(inRefCon, ioActionFlags, inTimeStamp, inBusNumber, inNumberFrames,
                               ioData);
}

class SoundloomRealtime : public testing::Test {
  protected:
    // A song longer than the ring, so that the first fill leaves it full.
    static void SetUpTestSuite() { songPath = writeTestSong("tidewell-rtsan-song.wav", 2400000); }
    static void TearDownTestSuite() { std::remove(songPath.c_str()); }
    void SetUp() override {
        engine->setReelstore(openTestSong(songPath));
        engine->loadFile(songPath);
        ASSERT_EQ(engine->reelstore()->circularBuffer.fillCount.load(), Reelstore::kRingBytes);
        engine->isPlaying = true;
        engine->reelstore()->play();
    }
    static std::string songPath;
    std::shared_ptr<OpenSoundloom> engine = std::make_shared<OpenSoundloom>();
};
std::string SoundloomRealtime::songPath;

// The sanitizer is at work: the same scope stops an allocation. The child runs this test alone, in
// a fresh process, so that no other thread holds a lock the report needs.
TEST(SoundloomRealtimeCheck, TheSanitizerStopsAnAllocationInARealtimeScope) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RealtimeScope scope;
            std::vector<int> allocated(16);
            std::printf("%d\n", allocated[3]);
        },
        "Real-time violation");
}

TEST_F(SoundloomRealtime, TheCallbacksUsualPathIsRealtimeSafe) {
    // 2,000 slices of 128 frames take 1,024,000 bytes: the ring stays above the refill mark.
    std::vector<int16_t> buffer(256);
    std::thread render([&] {
        LogMarkRealtimeThread();
        AudioBufferList list{1, {{2, 512, buffer.data()}}};
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp timeStamp{};
        for (int slice = 0; slice < 2000; ++slice)
            realtimeCallback(engine.get(), &flags, &timeStamp, 0, 128, &list);
    });
    render.join();
    EXPECT_EQ(engine->packetsPlayed.load(), 256000u);
    EXPECT_EQ(buffer[254], songSample(255999));
    EXPECT_EQ(buffer[255], -songSample(255999));
}

// The rarer paths of a slice: a pause's fade-out and its silence, the resume's fade-in, and
// frames of silence for want of samples.
TEST_F(SoundloomRealtime, FadesAndUnderrunsAreRealtimeSafe) {
    Reelstore *source = engine->reelstore();
    source->indexToBuffer = 4 * source->packetCount; // no refill: the ring runs out
    std::vector<int16_t> buffer(256);
    std::thread render([&] {
        LogMarkRealtimeThread();
        AudioBufferList list{1, {{2, 512, buffer.data()}}};
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp timeStamp{};
        engine->pauseRequested = true;
        for (int slice = 0; slice < 8; ++slice)
            realtimeCallback(engine.get(), &flags, &timeStamp, 0, 128, &list);
        engine->pauseRequested = false;
        for (int slice = 0; slice < 16400; ++slice)
            realtimeCallback(engine.get(), &flags, &timeStamp, 0, 128, &list);
    });
    render.join();
    EXPECT_TRUE(engine->fadedOut.load());
    EXPECT_GT(source->underrunFrames.load(), 0u);
    EXPECT_EQ(engine->packetsPlayed.load(), uint32_t(Reelstore::kRingBytes / 4));
}

TEST_F(SoundloomRealtime, TheCallbackIsRealtimeSafeOnSDLsAudioThread) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    engine->isPlaying = false;
    engine->initAudioGraph();
    ASSERT_EQ(AUGraphStop(engine->graph), noErr);
    AURenderCallbackStruct checked{realtimeCallback, engine.get()};
    ASSERT_EQ(AUGraphSetNodeInputCallback(engine->graph, 1, 0, &checked), noErr);
    engine->playOrPause();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (engine->packetsPlayed.load() < 20 * 128 && std::chrono::steady_clock::now() < deadline)
        RunLoopRunFor(5);
    EXPECT_GE(engine->packetsPlayed.load(), 20u * 128);
    ASSERT_EQ(AUGraphStop(engine->graph), noErr);
}

} // namespace
