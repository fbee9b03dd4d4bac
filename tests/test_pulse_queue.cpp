// The PulseAudio backend's copy of its stream's queue (PulseQueue.h), without a server: what a
// stop rewrites and keeps, however long the queue, and what the next start writes first. Test
// thread only.
#include "platform/audio/output/PulseQueue.h"

#include "platform/audio/FadeRamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A constant left sample leaves the gain as the only thing that can change it, so a test reads the
// fade straight off the left channel and the frame's place off the right.
constexpr int16_t kLoud = 10000;

// Two 16-bit channels make 4 bytes a frame; every `* 4` in these tests, and the offsets in leftAt
// and rightAt, rely on that.
AudioStreamBasicDescription stereo16() {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerFrame = f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 16;
    return f;
}

// Frames whose left sample is kLoud and right sample the frame's number (from `first`).
std::vector<int16_t> frames(size_t count, int16_t first = 1) {
    std::vector<int16_t> samples;
    for (size_t k = 0; k < count; ++k) {
        samples.push_back(kLoud);
        // The number must fit 16 bits; the longest run used here, 5000 frames, does.
        samples.push_back(int16_t(first + k));
    }
    return samples;
}

// The pointer is good only while the vector lives: a temporary passed to wrote() is gone once that
// statement ends.
const uint8_t *bytes(const std::vector<int16_t> &samples) {
    return reinterpret_cast<const uint8_t *>(samples.data());
}

// Copying the bytes out avoids assuming that the queue's byte buffer is aligned for, or holds,
// int16_t objects.
int16_t leftAt(const uint8_t *data, size_t frame) {
    int16_t sample;
    std::memcpy(&sample, data + frame * 4, 2);
    return sample;
}

int16_t rightAt(const uint8_t *data, size_t frame) {
    int16_t sample;
    std::memcpy(&sample, data + frame * 4 + 2, 2);
    return sample;
}

// The comparisons against this are exact, so its rounding to the nearest integer has to agree with
// the queue's own.
int16_t atLevel(int32_t level) {
    return int16_t(std::lrintf(float(kLoud) * kTwRampGains[size_t(level)]));
}

TEST(PulseQueue, AStopFadesOutWhatTheServerHasNotReadAndTheStartWritesTheRestFirstFadingIn) {
    TwPulseQueue queue;
    queue.reserve(stereo16(), 4410);
    queue.wrote(bytes(frames(3000)), 3000 * 4);
    size_t size = 0;
    // The server has read 1000 frames: 2000 are queued.
    const uint8_t *rewrite = queue.takeBack(2000 * 4, &size);
    ASSERT_NE(rewrite, nullptr);
    ASSERT_EQ(size, 2000u * 4);
    // The first frame rewritten is still at level kTwRampFrames and the last of the ramp at level
    // 1; silence follows.
    for (size_t k = 0; k < size_t(kTwRampFrames); ++k)
        ASSERT_EQ(leftAt(rewrite, k), atLevel(kTwRampFrames - int32_t(k))) << "frame " << k;
    for (size_t k = kTwRampFrames; k < 2000; ++k)
        ASSERT_EQ(leftAt(rewrite, k), 0) << "frame " << k;
    EXPECT_EQ(queue.keptFrames(), 2000u - kTwRampFrames);
    EXPECT_EQ(queue.takeBack(2000 * 4, &size), nullptr) << "taken back twice";

    // Frame 1442 is the first the fade-out left: it comes first, faded in, the rest as it was.
    const uint8_t *kept = queue.giveBack(false, &size);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(size, (2000u - kTwRampFrames) * 4);
    // The fade scales the right channel too, so a frame number can be read only past the ramp:
    // with 441 ramp frames, index 441 holds frame 1883.
    EXPECT_EQ(rightAt(kept, kTwRampFrames), 1000 + kTwRampFrames + 1 + kTwRampFrames);
    for (size_t k = 0; k < size_t(kTwRampFrames); ++k)
        ASSERT_EQ(leftAt(kept, k), atLevel(int32_t(k) + 1)) << "frame " << k;
    for (size_t k = kTwRampFrames; k < size / 4; ++k)
        ASSERT_EQ(leftAt(kept, k), kLoud) << "frame " << k;
    EXPECT_EQ(queue.keptFrames(), 0u);
    EXPECT_EQ(queue.giveBack(false, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

// A fade-in longer than the frames kept goes on over those written next.
TEST(PulseQueue, AFadeInLongerThanWhatWasKeptGoesOnOverTheNextFrames) {
    TwPulseQueue queue;
    queue.reserve(stereo16(), 4410);
    queue.wrote(bytes(frames(1000)), 1000 * 4);
    size_t size = 0;
    // 541 frames are the 441 of the fade-out and 100 more, which are kept.
    ASSERT_NE(queue.takeBack(541 * 4, &size), nullptr);
    ASSERT_EQ(queue.keptFrames(), 100u);
    ASSERT_NE(queue.giveBack(true, &size), nullptr);
    std::vector<int16_t> next = frames(500);
    queue.fadeIn(reinterpret_cast<uint8_t *>(next.data()), next.size() * 2);
    for (size_t k = 0; k < 500; ++k) {
        // The 100 kept frames used up levels 1 to 100, so the next frame written takes level 101,
        // and the level then rises by one a frame until full.
        const int32_t level = std::min(kTwFullLevel, int32_t(k) + 101);
        ASSERT_EQ(leftAt(bytes(next), k), atLevel(level)) << "frame " << k;
    }
}

// One stop and what it should yield. `rewritten` is the least of `written`, `queued` and the 2000
// frames reserved; `faded` is that, up to kTwRampFrames; `kept` is the remainder, or 0 for
// silence.
struct Queued {
    const char *name;
    size_t written, queued; // frames
    bool silent;            // what was written is silence
    size_t rewritten, faded, kept;
};

class PulseQueueCases : public testing::TestWithParam<Queued> {};

TEST_P(PulseQueueCases, RewritesWhatItCanAndKeepsOnlySound) {
    const Queued &c = GetParam();
    TwPulseQueue queue;
    queue.reserve(stereo16(), 2000);
    const std::vector<int16_t> written =
        c.silent ? std::vector<int16_t>(c.written * 2, 0) : frames(c.written);
    queue.wrote(bytes(written), c.written * 4);
    size_t size = 0;
    const uint8_t *rewrite = queue.takeBack(int64_t(c.queued) * 4, &size);
    EXPECT_EQ(size, c.rewritten * 4);
    EXPECT_EQ(rewrite == nullptr, c.rewritten == 0);
    EXPECT_EQ(queue.keptFrames(), c.kept);
    for (size_t k = 0; k < c.faded && !c.silent; ++k) {
        // Down the whole ramp, however few the frames: the last near silence.
        EXPECT_LT(leftAt(rewrite, k), k == 0 ? kLoud + 1 : leftAt(rewrite, k - 1) + 1);
        EXPECT_GE(leftAt(rewrite, k), 0);
    }
    // A short fade must skip levels to get down in time. Over 100 frames the bound is level 441 *
    // 2 / 100 = 8, whereas one level a frame would still be at 342 by the last.
    if (c.faded > 0 && !c.silent) {
        EXPECT_LE(leftAt(rewrite, c.faded - 1), atLevel(kTwRampFrames * 2 / int32_t(c.faded)));
    }
    for (size_t k = c.faded; k < c.rewritten; ++k)
        ASSERT_EQ(leftAt(rewrite, k), 0) << "frame " << k;
}

// For example, 500 frames written with 800 said to be queued can give back only 500: 441 faded and
// 59 kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, PulseQueueCases,
    testing::Values(Queued{"ShorterThanTheRamp", 1000, 100, false, 100, 100, 0},
                    Queued{"LongerThanTheCopy", 5000, 3000, false, 2000, kTwRampFrames,
                           2000 - kTwRampFrames},
                    Queued{"LongerThanWhatWasWritten", 500, 800, false, 500, kTwRampFrames,
                           500 - kTwRampFrames},
                    Queued{"Silence", 1500, 1200, true, 1200, kTwRampFrames, 0},
                    Queued{"NothingQueued", 1000, 0, false, 0, 0, 0}),
    [](const testing::TestParamInfo<Queued> &info) { return std::string(info.param.name); });

} // namespace
