// Soundloom's render callback driven by hand with chosen slices, and Soundloom on the real graph:
// SDL's dummy driver for the transport, its disk driver for the samples heard. Main thread, with
// the callbacks on the render thread in the graph tests.
#include "Classes/Soundloom.h"

#include "Classes/Reelstore.h"
#include "platform/app/RunLoop.h"
#include "platform/foundation/Log.h"
#include "tests/test_soundloom_fixture.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// One slice through the callback, into a buffer that starts out as 0x5555 everywhere.
struct Slice {
    std::vector<int16_t> samples;
    OSStatus status;
};
Slice render(Soundloom *engine, UInt32 frames, UInt32 bus = 0) {
    Slice slice{std::vector<int16_t>(2 * size_t(frames) + 2, 0x5555), -1};
    AudioBufferList list{1, {{2, frames * 4, slice.samples.data()}}};
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp timeStamp{};
    slice.status = audioOutputCallback(engine, &flags, &timeStamp, bus, frames, &list);
    return slice;
}

bool allEqual(const std::vector<int16_t> &samples, size_t count, int16_t value) {
    for (size_t j = 0; j < count; ++j)
        if (samples[j] != value)
            return false;
    return true;
}

class SoundloomRender : public testing::Test {
  protected:
    static void SetUpTestSuite() { songPath = writeTestSong("tidewell-render-song.wav", 44100); }
    static void TearDownTestSuite() { std::remove(songPath.c_str()); }

    // An engine with the song loaded and, if asked, playing (engine and song source both).
    void load(bool playing) {
        engine->setReelstore(openTestSong(songPath));
        engine->loadFile(songPath);
        source = engine->reelstore();
        if (playing) {
            engine->isPlaying = true;
            source->play();
        }
    }

    static std::string songPath;
    std::shared_ptr<OpenSoundloom> engine = std::make_shared<OpenSoundloom>();
    Reelstore *source = nullptr;
};
std::string SoundloomRender::songPath;

TEST_F(SoundloomRender, PlayingSlicesCarryTheSongLeftThenRight) {
    load(true);
    uint64_t frame = 0;
    for (UInt32 frames : {1u, 128u, 77u, 1024u}) {
        const Slice slice = render(engine.get(), frames);
        EXPECT_EQ(slice.status, noErr);
        for (UInt32 k = 0; k < frames; ++k, ++frame) {
            ASSERT_EQ(slice.samples[2 * k], songSample(frame)) << "frame " << frame;
            ASSERT_EQ(slice.samples[2 * k + 1], -songSample(frame)) << "frame " << frame;
        }
        EXPECT_EQ(slice.samples[2 * frames], 0x5555) << "nothing written past the slice";
    }
    EXPECT_EQ(engine->packetsPlayed.load(), frame);
    EXPECT_EQ(source->packetIndex, int64_t(2 * frame));
}

TEST_F(SoundloomRender, ASliceOnAnotherBusWritesAndCountsNothing) {
    load(true);
    const Slice slice = render(engine.get(), 128, 1);
    EXPECT_EQ(slice.status, noErr);
    EXPECT_TRUE(allEqual(slice.samples, slice.samples.size(), 0x5555));
    EXPECT_EQ(engine->packetsPlayed.load(), 0u);
    EXPECT_EQ(source->packetIndex, 0);
    EXPECT_FALSE(engine->SongFinished.load());
}

TEST_F(SoundloomRender, AnEmptySliceTakesNothingButStillTestsForTheEnd) {
    load(true);
    EXPECT_EQ(render(engine.get(), 0).status, noErr);
    EXPECT_EQ(source->packetIndex, 0);
    EXPECT_EQ(engine->packetsPlayed.load(), 0u);
    EXPECT_FALSE(engine->SongFinished.load());
    engine->packetCount = 0;
    render(engine.get(), 0);
    EXPECT_TRUE(engine->SongFinished.load()) << "0 frames played >= a length of 0";
}

TEST_F(SoundloomRender, TheSongEndsWhenThePlayedCountReachesItsLengthExactly) {
    load(true);
    engine->packetCount = 256;
    render(engine.get(), 128);
    render(engine.get(), 127);
    EXPECT_EQ(engine->packetsPlayed.load(), 255u);
    EXPECT_FALSE(engine->SongFinished.load());
    render(engine.get(), 1);
    EXPECT_EQ(engine->packetsPlayed.load(), 256u);
    EXPECT_TRUE(engine->SongFinished.load());
}

TEST_F(SoundloomRender, OnceFinishedTheSongStaysFinished) {
    load(true);
    engine->packetCount = 100;
    render(engine.get(), 128);
    ASSERT_TRUE(engine->SongFinished.load());
    for (int i = 0; i < 20; ++i)
        render(engine.get(), 128);
    EXPECT_TRUE(engine->SongFinished.load());
    EXPECT_EQ(engine->packetsPlayed.load(), 21u * 128);
}

TEST_F(SoundloomRender, WithNoSongSourceEverySampleIsZero) {
    engine->packetCount = 1000;
    engine->isPlaying = true;
    const Slice slice = render(engine.get(), 128);
    EXPECT_TRUE(allEqual(slice.samples, 256, 0));
    EXPECT_EQ(slice.samples[256], 0x5555);
    EXPECT_EQ(engine->packetsPlayed.load(), 128u);
}

// The mended count: frames rendered while the engine is not playing do not count towards the
// song's length, so a song nobody starts never runs out.
TEST_F(SoundloomRender, SilentSlicesBeforeTheFirstPressDoNotCount) {
    load(false);
    engine->packetCount = 1000;
    for (int i = 0; i < 100; ++i) {
        const Slice slice = render(engine.get(), 128);
        ASSERT_TRUE(allEqual(slice.samples, 256, 0));
    }
    EXPECT_EQ(engine->packetsPlayed.load(), 0u);
    EXPECT_FALSE(engine->SongFinished.load());

    engine->isPlaying = true;
    source->play();
    render(engine.get(), 128);
    EXPECT_EQ(engine->packetsPlayed.load(), 128u);
    EXPECT_FALSE(engine->SongFinished.load());
}

TEST_F(SoundloomRender, PlayingIsReadOnceForTheWholeSlice) {
    load(false);
    // Paused engine, playing song source: the slice carries samples yet does not count, as the
    // slice that a pause interrupts.
    source->play();
    const Slice slice = render(engine.get(), 64);
    EXPECT_EQ(slice.samples[0], songSample(0));
    EXPECT_EQ(engine->packetsPlayed.load(), 0u);
}

// Soundloom on the real graph. SDL's driver is chosen by the environment, before SDL starts.
class SoundloomGraph : public testing::Test {
  protected:
    void TearDown() override {
        engine.reset();
        if (!songPath.empty())
            std::remove(songPath.c_str());
    }
    std::string songPath;
    std::shared_ptr<OpenSoundloom> engine = std::make_shared<OpenSoundloom>();
};

template <class Done> bool waitFor(Done done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        RunLoopRunFor(2);
    }
    return true;
}

TEST_F(SoundloomGraph, PressesStartAndStopTheCountOnTheDummyDevice) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    songPath = writeTestSong("tidewell-dummy-song.wav", 441000);
    engine->setReelstore(openTestSong(songPath));
    engine->loadFile(songPath);
    LogFlush();
    std::fflush(stdout);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    engine->initAudioGraph();
    LogFlush();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "kAudioSessionCategory_LiveAudio\n"
                   "No AudioStreamBasicDescription has been set.\n"
                   "Output Audio Unit: User input AudioStreamBasicDescription\n"
                   " Sample Rate: 0.000000\n"
                   " Channels: 0\n"
                   " Bits Per Channel: 0\n"
                   "AudioStreamBasicDescription has been set, notice you now see the sample rate.\n"
                   "Output Audio Unit: User input AudioStreamBasicDescription\n"
                   " Sample Rate: 44100.000000\n"
                   " Channels: 2\n"
                   " Bits Per Channel: 16\n"
                   "Audio output: SDL driver \"dummy\", device \"\", device period 512 frames, 4 "
                   "slices of 128 frames per device callback\n");
    EXPECT_EQ(out, "Audio graph: 1 node; open, initialized, not running\n"
                   "  node 1: output unit, component 'auou' 'rioc' 'appl'\n"
                   "    input 0: render callback attached\n"
                   "    input format: 'lpcm' 44100 Hz, 2 channels, 16-bit signed integer, "
                   "interleaved, little-endian\n"
                   "    output: SDL audio device, driver \"dummy\", 128-frame slices\n");
    RunLoopRunFor(50);
    EXPECT_EQ(engine->packetsPlayed.load(), 0u) << "the graph runs silent, uncounted";

    engine->playOrPause(); // first press
    ASSERT_TRUE(waitFor([&] { return engine->packetsPlayed.load() >= 3 * 128; }));
    engine->playOrPause(); // second press
    const uint32_t paused = engine->packetsPlayed.load();
    RunLoopRunFor(60);
    EXPECT_EQ(engine->packetsPlayed.load(), paused) << "counted while paused";
    engine->playOrPause();
    ASSERT_TRUE(waitFor([&] { return engine->packetsPlayed.load() >= paused + 3 * 128; }));
    EXPECT_EQ(engine->packetsPlayed.load() % 128, 0u) << "128-frame slices for 2.5 ms";
    EXPECT_FALSE(engine->SongFinished.load());
}

TEST_F(SoundloomGraph, TheSessionListenersHearRouteChangesAndALostDevice) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    engine->initAudioGraph();
    RunLoopRunFor(300); // devices found at start are not changes
    SDL_AudioDeviceID device = 0;
    for (SDL_AudioDeviceID id = 2; id < 32 && device == 0; ++id)
        if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED)
            device = id;
    ASSERT_NE(device, 0u);

    LogFlush();
    std::fflush(stdout);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    SDL_Event event{};
    event.adevice.type = SDL_AUDIODEVICEADDED;
    event.adevice.which = 1;
    SDL_PushEvent(&event);
    RunLoopRunFor(400);
    event.adevice.type = SDL_AUDIODEVICEREMOVED;
    event.adevice.which = device;
    SDL_PushEvent(&event);
    // The lost device comes back on a retry, within a few seconds.
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        RunLoopRunFor(100);
        LogFlush();
        if (log = testing::internal::GetCapturedStderr();
            log.find("end interuption") != std::string::npos)
            break;
        testing::internal::CaptureStderr();
        std::fprintf(stderr, "%s", log.c_str());
    }
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "property listener\nproperty listener\n");
    const size_t begin = log.find("begin interuption\n");
    const size_t end = log.find("end interuption\n");
    ASSERT_NE(begin, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(begin, end);
}

TEST_F(SoundloomGraph, TheSongIsHeardWholeOnceThenSilenceAndTheControlGoesDead) {
    const std::string capture =
        testing::TempDir() + std::to_string(getpid()) + "-tidewell-soundloom-capture.raw";
    std::remove(capture.c_str());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    const uint32_t frames = 22050;
    songPath = writeTestSong("tidewell-disk-song.wav", frames);
    engine->setReelstore(openTestSong(songPath));
    engine->loadFile(songPath);
    engine->initAudioGraph();
    // Wait for the capture to hold a second of sound rendered silent, uncounted (the disk driver
    // runs faster than real time).
    auto captured = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(capture, error);
        return error ? 0 : size_t(size) / 4;
    };
    ASSERT_TRUE(waitFor([&] { return captured() >= 44100; }));
    EXPECT_FALSE(engine->SongFinished.load());
    EXPECT_EQ(engine->packetsPlayed.load(), 0u);

    engine->playOrPause();
    ASSERT_TRUE(waitFor([&] { return engine->SongFinished.load(); }));
    EXPECT_GE(engine->packetsPlayed.load(), frames);
    engine->playOrPause();
    EXPECT_TRUE(engine->isPlaying.load()) << "a press once finished does nothing";
    const size_t atTheEnd = captured();
    ASSERT_TRUE(waitFor([&] { return captured() >= atTheEnd + 44100; }));
    engine.reset(); // the teardown closes the capture

    std::ifstream file(capture, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::remove(capture.c_str());
    const auto *samples = reinterpret_cast<const int16_t *>(bytes.data());
    const size_t frameCount = bytes.size() / 4;
    size_t first = 0;
    while (first < frameCount && samples[2 * first] == 0 && samples[2 * first + 1] == 0)
        ++first;
    ASSERT_GT(first, 44100u) << "silence before the press";
    ASSERT_LE(first + frames, frameCount);
    for (uint32_t k = 0; k < frames; ++k) {
        ASSERT_EQ(samples[2 * (first + k)], songSample(k)) << "frame " << k;
        ASSERT_EQ(samples[2 * (first + k) + 1], -songSample(k)) << "frame " << k;
    }
    size_t after = first + frames;
    ASSERT_GT(frameCount - after, 4410u) << "silence after the end";
    for (; after < frameCount; ++after)
        ASSERT_EQ(samples[2 * after] | samples[2 * after + 1], 0) << "frame " << after;
}

} // namespace
