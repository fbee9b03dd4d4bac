// The song source under load: a thread that pulls at full speed, as the render thread would,
// while refill threads top the ring up, receives exactly the song's decoded samples in order.
// Test thread, one pulling thread, and the refill threads.
#include "Classes/Reelstore.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "tests/ScriptedAudioFile.h"
#include "tests/test_reelstore_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {
using scripted::SampleAt;

// What the pulling thread saw.
struct PullResult {
    int64_t taken = 0;
    int64_t wrong = 0;
    int64_t firstWrong = -1;
    int64_t emptyPulls = 0;
    bool ended = false;
};

// Pulls like the render thread until the song source ends the song (or a minute passes):
// every pull that takes a sample must give the next one of the song.
PullResult PullUntilTheEnd(Reelstore &source) {
    PullResult result;
    std::thread puller([&] {
        LogMarkRealtimeThread();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (int64_t pulls = 0;; pulls++) {
            int64_t before = source.getIndex();
            uint32_t sample = source.getNextPacket();
            if (source.getIndex() == before + 1) {
                if (sample != static_cast<uint32_t>(SampleAt(result.taken))) {
                    if (result.wrong++ == 0)
                        result.firstWrong = result.taken;
                }
                result.taken++;
            } else if (source.isPlaying.load(std::memory_order_relaxed) == 0) {
                result.ended = true;
                return;
            } else {
                result.emptyPulls++;
            }
            if ((pulls & 0xFFFF) == 0 && std::chrono::steady_clock::now() > deadline)
                return;
        }
    });
    puller.join();
    ThreadWaitForDetached();
    return result;
}

struct LoadCase {
    const char *name;
    int64_t lengthFrames;  // what the header says
    int64_t decodedFrames; // what the reader delivers
    std::vector<UInt32> readCaps;
    bool refillsLandOnAnEmptyRing = false; // each refill's read waits for the ring to run out
};

class FullSpeedPull : public ::testing::TestWithParam<LoadCase> {
  protected:
    void SetUp() override { scripted::Reset(); }
};

TEST_P(FullSpeedPull, ReceivesEverySampleOnceInOrder) {
    const LoadCase &c = GetParam();
    scripted::Song song;
    song.lengthFrames = c.lengthFrames;
    song.decodedFrames = c.decodedFrames;
    song.packetCount = c.lengthFrames;
    song.readCaps = c.readCaps;
    auto source = MakeReelstore();
    if (c.refillsLandOnAnEmptyRing)
        song.onRead = [ring = &source->circularBuffer](int read) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (read > 0 && ring->fillCount.load() != 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    scripted::Register("/song", song);

    LogCapture log;
    ASSERT_EQ(source->openExt("/song"), noErr);
    source->play();
    PullResult result = PullUntilTheEnd(*source);

    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.taken, 2 * c.decodedFrames);
    EXPECT_EQ(result.wrong, 0) << "first wrong sample at " << result.firstWrong;
    EXPECT_EQ(log.count("End of Song"), 1);
    EXPECT_EQ(RingFill(*source), 0);
    if (c.refillsLandOnAnEmptyRing) {
        EXPECT_GT(result.emptyPulls, 0);
    }
    RecordProperty("empty_pulls", std::to_string(result.emptyPulls));
}

std::vector<UInt32> ShortReads() {
    // The first fill in three reads, then refills of odd sizes.
    std::vector<UInt32> caps{700001, 900001};
    for (UInt32 i = 0; i < 60; i++)
        caps.push_back(i % 3 == 0 ? 262144 : 100003 + 7919 * i);
    return caps;
}

INSTANTIATE_TEST_SUITE_P(
    Songs, FullSpeedPull,
    ::testing::Values(LoadCase{"FullReads", 4000000, 4000000, {}},
                      LoadCase{"ShortReads", 4000000, 4000000, ShortReads()},
                      LoadCase{"ReaderRunsDry", 4000000, 3100000, {}},
                      // Refills slower than the pull: the ring runs empty before each lands.
                      LoadCase{"SlowReader", 3000000, 3000000, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The refill thread holds its own reference: the song source outlives everyone else's.
TEST(RefillThread, KeepsTheSongSourceAlive) {
    scripted::Reset();
    std::atomic<bool> released{false}, reached{false};
    scripted::Song song;
    song.lengthFrames = 3000000;
    song.packetCount = 3000000;
    song.onRead = [&](int read) {
        if (read == 1) {
            reached = true;
            reached.notify_all();
            released.wait(false);
        }
    };
    scripted::Register("/song", song);
    auto source = MakeReelstore();
    LogCapture log;
    source->openExt("/song");
    source->play();
    for (int i = 0; i < 1048578; i++)
        source->getNextPacket();
    reached.wait(false);
    std::weak_ptr<Reelstore> watch = source;
    source.reset();
    EXPECT_FALSE(watch.expired());
    released = true;
    released.notify_all();
    ThreadWaitForDetached();
    EXPECT_TRUE(watch.expired());
}

} // namespace
