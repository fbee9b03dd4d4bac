// The song source when its working buffers cannot be allocated: it plays silence and says so
// once. Runs in a process of its own, where allocations of 8 MB fail (AddressSanitizer's limit
// from the test's environment, or an address-space limit without it). Test thread.
#include "Classes/Reelstore.h"
#include "platform/foundation/Thread.h"
#include "tests/ScriptedAudioFile.h"
#include "tests/test_reelstore_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// While it lives, an allocation of 8 MB fails and one of 4 MB may still succeed.
class BigAllocationsFail {
  public:
    BigAllocationsFail() {
#if !defined(__SANITIZE_ADDRESS__)
        getrlimit(RLIMIT_AS, &saved);
        long pages = 0;
        if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        rlimit limit = saved;
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + 6 * 1024 * 1024;
        setrlimit(RLIMIT_AS, &limit);
#endif
    }
    ~BigAllocationsFail() {
#if !defined(__SANITIZE_ADDRESS__)
        setrlimit(RLIMIT_AS, &saved);
#endif
    }
    // Whether the limit is in force (so that the test shows what it means to).
    static bool holds() {
        void *volatile probe = std::malloc(8388608);
        std::free(probe);
        return probe == nullptr;
    }

  private:
    [[maybe_unused]] rlimit saved{};
};

TEST(ReelstoreWithoutMemory, PlaysSilenceAndSaysSoOnce) {
    scripted::Reset();
    scripted::Song song;
    song.lengthFrames = 3000000;
    song.packetCount = 3000000;
    scripted::Register("/song", song);
    auto source = MakeReelstore();
    LogCapture log;
    {
        BigAllocationsFail failing;
        ASSERT_TRUE(BigAllocationsFail::holds());
        EXPECT_EQ(source->openExt("/song"), noErr);
    }
    // The song source's lines, without the sanitizer's own warnings about the failed allocations.
    std::vector<std::string> lines;
    for (const std::string &line : log.lines())
        if (line.rfind("==", 0) != 0)
            lines.push_back(line);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Could not allocate the working buffers: the song plays as silence"});
    EXPECT_EQ(source->audioData, nullptr);
    EXPECT_EQ(source->tempData, nullptr);
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
    EXPECT_EQ(source->isReadyToRead.load(), 0);
    EXPECT_EQ(scripted::TheRecord().decoderReads.load(), 0);

    log.clear();
    source->play();
    for (int i = 0; i < 1000000; i++)
        ASSERT_EQ(source->getNextPacket(), 0u);
    EXPECT_EQ(log.text(), "");
    ThreadWaitForDetached();
}

} // namespace
