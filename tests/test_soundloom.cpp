// Soundloom's render callback driven by hand with chosen slices, and Soundloom on the real graph:
// SDL's dummy driver for the transport, its disk driver for the samples heard. Main thread, with
// the callbacks on the render thread in the graph tests.
#include "Classes/Soundloom.h"

#include "Classes/Reelstore.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "tests/test_soundloom_fixture.h"
#include "tests/test_soundloom_ramps.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

// A song whose data ends before the length its header gave is finished where the song source
// ends it, not after silence up to that length.
TEST_F(SoundloomRender, TheSongEndsWhereTheSongSourceEndsIt) {
    load(true);
    source->packetCount = 100;
    engine->packetCount = 100000;
    render(engine.get(), 64);
    EXPECT_FALSE(engine->SongFinished.load());
    render(engine.get(), 64);
    EXPECT_TRUE(engine->SongFinished.load()) << "the source ended the song at frame 100";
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

// The frames of a slice that carry song frames [from, from + count) at the given ramp levels
// (kFullLevel: as they are), one level per frame.
void expectFrames(const Slice &slice, size_t at, uint64_t from, size_t count,
                  const std::function<int32_t(size_t)> &level) {
    for (size_t k = 0; k < count; ++k) {
        const int32_t l = level(k);
        const int16_t left = l == Soundloom::kFullLevel
                                 ? songSample(from + k)
                                 : Soundloom::rampSample(songSample(from + k), l);
        const int16_t right = l == Soundloom::kFullLevel
                                  ? int16_t(-songSample(from + k))
                                  : Soundloom::rampSample(int16_t(-songSample(from + k)), l);
        ASSERT_EQ(slice.samples[2 * (at + k)], left) << "frame " << at + k;
        ASSERT_EQ(slice.samples[2 * (at + k) + 1], right) << "frame " << at + k;
    }
}

// A pause fades the frames that follow it out over kRampFrames frames, then the output is silent
// and pulls nothing until the graph stops; the resume fades in from the very next frame, and
// after the ramp the song plays as it is.
TEST_F(SoundloomRender, APauseFadesOutAndTheResumeFadesInOnTheNextFrames) {
    constexpr int32_t R = Soundloom::kRampFrames;
    load(true);
    render(engine.get(), 100);
    engine->pauseRequested = true;
    Slice out = render(engine.get(), 1024);
    expectFrames(out, 0, 100, R, [](size_t k) { return int32_t(R - k); });
    EXPECT_TRUE(allEqual(std::vector<int16_t>(out.samples.begin() + 2 * R, out.samples.end() - 2),
                         2 * (1024 - R), 0));
    EXPECT_TRUE(engine->fadedOut.load());
    EXPECT_EQ(source->packetIndex, 2 * (100 + R)) << "the silence pulls nothing";
    EXPECT_EQ(engine->packetsPlayed.load(), uint32_t(100 + R));
    render(engine.get(), 128);
    EXPECT_EQ(source->packetIndex, 2 * (100 + R));

    engine->playOrPause(); // the pause itself: no graph here, so no wait
    EXPECT_FALSE(engine->isPlaying.load());
    EXPECT_EQ(source->isPlaying.load(), 0);
    engine->playOrPause(); // the resume
    Slice in = render(engine.get(), 1024);
    expectFrames(in, 0, 100 + R, R, [](size_t k) { return int32_t(k + 1); });
    expectFrames(in, R, 100 + 2 * R, 1024 - R, [](size_t) { return Soundloom::kFullLevel; });
    EXPECT_EQ(engine->packetsPlayed.load(), uint32_t(100 + R + 1024));
}

// A pause during a fade-in turns the ramp round where it is: no jump in the gain.
TEST_F(SoundloomRender, APauseDuringTheFadeInFadesOutFromWhereTheRampIs) {
    load(true);
    engine->rampLevel = 0; // as after a pause
    render(engine.get(), 100);
    engine->pauseRequested = true;
    Slice turn = render(engine.get(), 128);
    expectFrames(turn, 0, 100, 99, [](size_t k) { return int32_t(99 - k); });
    EXPECT_TRUE(
        allEqual(std::vector<int16_t>(turn.samples.begin() + 2 * 99, turn.samples.end() - 2),
                 2 * (128 - 99), 0));
    EXPECT_EQ(engine->packetsPlayed.load(), 199u);
}

// The ramp's gains rise from silence to the song as they are, never overshooting.
TEST(SoundloomRamp, GainsRiseFromZeroToOne) {
    EXPECT_EQ(Soundloom::rampGain(0), 0.0f);
    EXPECT_EQ(Soundloom::rampGain(Soundloom::kFullLevel), 1.0f);
    for (int32_t level = 1; level <= Soundloom::kFullLevel; ++level)
        ASSERT_GT(Soundloom::rampGain(level), Soundloom::rampGain(level - 1)) << level;
    // The loudest samples stay in range and in order at every level.
    for (int32_t level = 1; level <= Soundloom::kRampFrames; ++level) {
        ASSERT_LE(Soundloom::rampSample(-32768, level), Soundloom::rampSample(-32768, level - 1));
        ASSERT_GE(Soundloom::rampSample(32767, level), Soundloom::rampSample(32767, level - 1));
        ASSERT_LE(Soundloom::rampSample(32767, level), 32767 - (level < 400 ? 1 : 0));
    }
}

// The capture check itself, on a toy ramp of 2 frames at gains 1/3 and 2/3: it finds fades that
// lose or repeat nothing, and only those.
TEST(SoundloomRampCheck, FindsTheSongOnlyWithWholeFadesOnTheNextFrames) {
    const ramps::Scale third = [](int16_t sample, int32_t level) {
        return int16_t(sample * level / 3);
    };
    // Song frames (left = right) 30, 60, ..., and the capture as a list of left samples.
    std::vector<int16_t> song;
    for (int k = 1; k <= 80; ++k)
        song.insert(song.end(), {int16_t(30 * k), int16_t(30 * k)});
    auto captureOf = [](std::vector<int> lefts) {
        std::vector<int16_t> samples;
        for (int v : lefts)
            samples.insert(samples.end(), {int16_t(v), int16_t(v)});
        return samples;
    };
    std::vector<int> whole;
    for (int k = 1; k <= 80; ++k)
        whole.push_back(30 * k);
    auto withPause = [&](std::vector<int> rampAndSilence, int at, int skip) {
        std::vector<int> lefts = {0, 0};
        lefts.insert(lefts.end(), whole.begin(), whole.begin() + at);
        lefts.insert(lefts.end(), rampAndSilence.begin(), rampAndSilence.end());
        lefts.insert(lefts.end(), whole.begin() + at + skip, whole.end());
        lefts.push_back(0);
        return lefts;
    };
    struct Case {
        const char *what;
        std::vector<int> lefts;
        bool found;
    } cases[] = {
        {"no pause", withPause({}, 0, 0), true},
        // Frames 5 and 6 fade out (at 2/3, 1/3), 7 and 8 fade in (1/3, 2/3).
        {"a pause", withPause({100, 60, 0, 0, 0, 70, 160}, 4, 4), true},
        {"a frame lost in the silence", withPause({100, 60, 0, 0, 0, 80, 180}, 4, 5), false},
        {"a frame repeated", withPause({100, 60, 0, 0, 0, 60, 140}, 4, 3), false},
        {"a hard cut", withPause({0, 0, 0}, 4, 0), false},
        {"a fade-out only", withPause({100, 60, 0, 0}, 4, 2), false},
        {"the first frame faded", {0, 10, 40, 90, 120}, false},
    };
    for (const Case &c : cases) {
        const std::vector<int16_t> capture = captureOf(c.lefts);
        const ramps::Playthrough found = ramps::findSongWithFades(
            capture.data(), capture.size() / 2, song.data(), song.size() / 2, 2, third);
        EXPECT_EQ(found.problem.empty(), c.found) << c.what << ": " << found.problem;
    }
}

// Underruns: a frame whose left sample the ring cannot give is silence, left and right, counted
// in the song source's underrunFrames and not in packetsPlayed; the song goes on with the frame
// after the last one played once samples come again.
TEST_F(SoundloomRender, UnderrunsAreWholeFramesOfSilenceCountedApartFromTheSong) {
    load(true);
    // The ring holds the song's first 300 frames, fully decoded, so that no refill comes.
    std::vector<int16_t> frames;
    for (uint64_t k = 0; k < 428; ++k) {
        frames.push_back(songSample(k));
        frames.push_back(int16_t(-songSample(k)));
    }
    MirrorRing &ring = source->circularBuffer;
    MirrorRingConsume(&ring, ring.fillCount.load());
    MirrorRingProduceBytes(&ring, frames.data(), 300 * 4);
    source->indexToBuffer = 4 * source->packetCount;
    LogFlush();
    testing::internal::CaptureStderr();
    Slice first = render(engine.get(), 128);
    render(engine.get(), 128);
    Slice third = render(engine.get(), 128);
    Slice fourth = render(engine.get(), 128);
    expectFrames(first, 0, 0, 128, [](size_t) { return Soundloom::kFullLevel; });
    expectFrames(third, 0, 256, 44, [](size_t) { return Soundloom::kFullLevel; });
    EXPECT_TRUE(allEqual(std::vector<int16_t>(third.samples.begin() + 88, third.samples.end() - 2),
                         2 * 84, 0));
    EXPECT_TRUE(allEqual(fourth.samples, 256, 0));
    EXPECT_EQ(source->underrunFrames.load(), 84u + 128u);
    EXPECT_EQ(engine->packetsPlayed.load(), 300u) << "silence for want of samples does not count";

    // Samples again (as a refill lands): the next frame of the song, left then right.
    MirrorRingProduceBytes(&ring, frames.data() + 600, 128 * 4);
    Slice fifth = render(engine.get(), 128);
    expectFrames(fifth, 0, 300, 128, [](size_t) { return Soundloom::kFullLevel; });
    EXPECT_EQ(engine->packetsPlayed.load(), 428u);
    EXPECT_EQ(source->underrunFrames.load(), 212u);

    LogFlush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Output underrun: 84 frames of silence so far\n")
        << "the first underrun is logged at once, the next not within a second of output";
}

// The render callback logs the underrun report itself: at the first underrun, then once a second
// of output (44,100 frames since the last line) while more come, and a pause logs what came since;
// with nothing new, or paused, no line. The ring is empty and no refill comes: every frame is an
// underrun.
TEST_F(SoundloomRender, UnderrunsAreLoggedAtOnceThenOnceASecondOfOutputAndAtAPause) {
    load(true);
    MirrorRing &ring = source->circularBuffer;
    MirrorRingConsume(&ring, ring.fillCount.load());
    source->indexToBuffer = 4 * source->packetCount;
    auto slices = [&](int count) {
        for (int k = 0; k < count; ++k)
            render(engine.get(), 128);
    };
    LogFlush();
    testing::internal::CaptureStderr();
    slices(1);   // the first: at once
    slices(344); // 44,032 frames since the line: not yet
    LogFlush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Output underrun: 128 frames of silence so far\n");
    EXPECT_EQ(source->underrunFrames.load(), 345u * 128);

    testing::internal::CaptureStderr();
    slices(1); // 44,160 frames since: the second line
    const std::vector<int16_t> song(2 * 200 * 128, 7);
    MirrorRingProduceBytes(&ring, song.data(), int32_t(song.size() * 2));
    slices(200); // the song plays: nothing new, no line
    slices(2);   // underruns again, within a second of the line
    EXPECT_EQ(engine->packetsPlayed.load(), 200u * 128);
    engine->playOrPause(); // the pause logs them
    source->underrunFrames = 50000;
    slices(400); // paused: nothing more
    LogFlush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Output underrun: 44288 frames of silence so far\n"
              "Output underrun: 44544 frames of silence so far\n");
}

// Soundloom on the real graph. SDL's driver is chosen by the environment, before SDL starts.
class SoundloomGraph : public testing::Test {
  protected:
    void TearDown() override {
        engine.reset();
        if (!songPath.empty())
            std::remove(songPath.c_str());
    }
    // SDL's disk driver, flat out, writing to a capture file of the test's own: its path.
    static std::string captureToDisk(const std::string &name) {
        const std::string capture = testing::TempDir() + std::to_string(getpid()) + "-" + name;
        std::remove(capture.c_str());
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
        return capture;
    }
    // The frames the capture holds so far.
    static size_t capturedFrames(const std::string &capture) {
        std::error_code error;
        const auto size = std::filesystem::file_size(capture, error);
        return error ? 0 : size_t(size) / 4;
    }
    // The whole capture's bytes; the file is removed.
    static std::vector<char> takeCapture(const std::string &capture) {
        std::ifstream file(capture, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        std::remove(capture.c_str());
        return bytes;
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
                   "    output: SDL driver \"dummy\", 128-frame slices\n");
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
    // 128-frame slices for 2.5 ms; the pause's fade-out took its 441 frames from the song, then
    // the output stayed silent, pulling and counting nothing, until the graph stopped.
    EXPECT_EQ((paused - uint32_t(Soundloom::kRampFrames)) % 128, 0u);
    EXPECT_EQ(engine->packetsPlayed.load() % 128, paused % 128);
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
    const std::string capture = captureToDisk("tidewell-soundloom-capture.raw");
    const uint32_t frames = 22050;
    songPath = writeTestSong("tidewell-disk-song.wav", frames);
    engine->setReelstore(openTestSong(songPath));
    engine->loadFile(songPath);
    engine->initAudioGraph();
    // Wait for the capture to hold a second of sound rendered silent, uncounted (the disk driver
    // runs faster than real time).
    auto captured = [&] { return capturedFrames(capture); };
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

    const std::vector<char> bytes = takeCapture(capture);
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

// A loud, low song on a DC offset, where cutting the output at a pause is a step of up to the
// whole sample: a 40 Hz tone of 22,000 on an offset of 8,000, the right channel a little later.
int16_t loudLowSample(uint64_t frame, int channel) {
    const double phase = 2 * M_PI * 40.0 * double(frame) / 44100.0 + 0.7 * channel;
    return int16_t(std::lround(8000.0 + 22000.0 * std::sin(phase)));
}

// Through the real graph and SDL's disk driver: two pauses and resumes in the middle of the song.
// Each fades out and in with no step above 3 times the song's own largest one, nothing is lost or
// repeated, every frame outside the ramps is bit-exact, and the song's first frame is as it is.
TEST_F(SoundloomGraph, PausesAndResumesFadeOnALoudLowSongOnAnOffset) {
    const std::string capture = captureToDisk("tidewell-soundloom-fades.raw");
    const uint32_t frames = 441000;
    songPath = writeSong("tidewell-fades-song.wav", frames, loudLowSample);
    engine->setReelstore(openTestSong(songPath));
    engine->loadFile(songPath);
    engine->initAudioGraph();
    auto captured = [&] { return capturedFrames(capture); };
    ASSERT_TRUE(waitFor([&] { return captured() >= 4410; }));
    engine->playOrPause();
    for (uint32_t at : {100000u, 250000u}) {
        ASSERT_TRUE(waitFor([&] { return engine->packetsPlayed.load() >= at; }));
        engine->playOrPause();
        ASSERT_FALSE(engine->SongFinished.load());
        RunLoopRunFor(20);
        engine->playOrPause();
    }
    ASSERT_TRUE(waitFor([&] { return engine->SongFinished.load(); }));
    const size_t atTheEnd = captured();
    ASSERT_TRUE(waitFor([&] { return captured() >= atTheEnd + 4410; }));
    engine.reset();

    const std::vector<char> bytes = takeCapture(capture);
    const auto *samples = reinterpret_cast<const int16_t *>(bytes.data());
    std::vector<int16_t> song;
    for (uint64_t k = 0; k < frames; ++k) {
        song.push_back(loudLowSample(k, 0));
        song.push_back(loudLowSample(k, 1));
    }
    const ramps::Playthrough found =
        ramps::findSongWithFades(samples, bytes.size() / 4, song.data(), frames,
                                 Soundloom::kRampFrames, Soundloom::rampSample);
    ASSERT_EQ(found.problem, "");
    ASSERT_EQ(found.fadeOuts.size(), 2u);
    EXPECT_GT(found.first, 0u) << "silence before the first press";

    const int own = ramps::largestStep(song.data(), 0, frames);
    const size_t R = Soundloom::kRampFrames;
    for (size_t j = 0; j < 2; ++j) {
        const int out =
            ramps::largestStep(samples, found.fadeOuts[j] - 1, found.fadeOuts[j] + R + 1);
        const int in = ramps::largestStep(samples, found.fadeIns[j] - 1, found.fadeIns[j] + R + 1);
        EXPECT_LE(out, 3 * own) << "pause " << j;
        EXPECT_LE(in, 3 * own) << "resume " << j;
        RecordProperty("pause_step_ratio_" + std::to_string(j), std::to_string(double(out) / own));
        RecordProperty("resume_step_ratio_" + std::to_string(j), std::to_string(double(in) / own));
        std::printf(
            "pause %zu: largest step %d, resume: %d; the song's own %d (ratios %.2f, %.2f)\n", j,
            out, in, own, double(out) / own, double(in) / own);
    }
    EXPECT_LE(ramps::largestStep(samples, found.first, found.end), 3 * own)
        << "anywhere from the song's first frame to its last";
}

} // namespace
