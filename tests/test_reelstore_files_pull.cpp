// The whole song with the real readers, pulled as fast as a thread can while the refills decode:
// exactly the samples the decoding reader gives. Test thread, one pulling thread, refill threads.
#include "Classes/Reelstore.h"
#include "platform/foundation/CoreFoundation.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "tests/test_audio_file_fixtures.h"
#include "tests/test_reelstore_files.h"
#include "tests/test_reelstore_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// The whole song, pulled as fast as a thread can while the refills decode: exactly the samples
// the decoding reader gives, in order, and the length is the frames it delivers.
class WholeSong : public ::testing::Test, public ::testing::WithParamInterface<const char *> {
  protected:
    void TearDown() override { ThreadWaitForDetached(); }
};

TEST_P(WholeSong, PulledAtFullSpeedIsExactlyTheDecodedSong) {
    const std::string &path = Fixture(GetParam());
    fixtures::Decoded reference = fixtures::decodeFile(path, {262144});
    ASSERT_EQ(reference.openStatus, noErr);
    const std::vector<int16_t> &expected = reference.samples;

    auto source = MakeReelstore();
    LogCapture log;
    ASSERT_EQ(source->openExt(path), noErr);
    EXPECT_EQ(source->packetCount, static_cast<int64_t>(expected.size() / 2));
    source->play();

    int64_t taken = 0, wrong = 0, firstWrong = -1;
    bool ended = false;
    std::thread puller([&] {
        LogMarkRealtimeThread();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (int64_t pulls = 0;; pulls++) {
            int64_t before = source->getIndex();
            auto sample = static_cast<int16_t>(source->getNextPacket());
            if (source->getIndex() == before + 1) {
                if (taken >= static_cast<int64_t>(expected.size()) || sample != expected[taken])
                    if (wrong++ == 0)
                        firstWrong = taken;
                taken++;
            } else if (source->isPlaying.load(std::memory_order_relaxed) == 0) {
                ended = true;
                return;
            }
            if ((pulls & 0xFFFF) == 0 && std::chrono::steady_clock::now() > deadline)
                return;
        }
    });
    puller.join();
    ThreadWaitForDetached();

    EXPECT_TRUE(ended);
    EXPECT_EQ(taken, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(wrong, 0) << "first wrong sample at " << firstWrong;
    EXPECT_EQ(log.count("End of Song"), 1);
    EXPECT_EQ(RingFill(*source), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, WholeSong,
                         ::testing::Values("minute-44100.wav", "minute-48000.wav", "minute.mp3"),
                         [](const auto &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
