// The audio session: its statuses and properties, the slice length the preferred duration asks
// for, the output opened ahead at launch, and the listeners' calls on the main loop for route
// changes and a lost output device. Main thread; SDL's device events are pushed by the test.
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/output/OutputCore.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the listeners were called with, and on which thread.
struct Heard {
    std::vector<std::string> calls;
    std::thread::id mainThread = std::this_thread::get_id();
    bool offMain = false;
};
Heard heard;
int clientData;

void interruption(void *inClientData, UInt32 state) {
    heard.offMain |= std::this_thread::get_id() != heard.mainThread;
    heard.calls.push_back(std::string(inClientData == &clientData ? "" : "wrong data ") +
                          (state == kAudioSessionBeginInterruption ? "begin" : "end"));
}

void routeChange(void *inClientData, AudioSessionPropertyID inID, UInt32 inDataSize,
                 const void *inData) {
    heard.offMain |= std::this_thread::get_id() != heard.mainThread;
    std::string call = inClientData == &clientData ? "" : "wrong data ";
    call += inID == kAudioSessionProperty_AudioRouteChange ? "roch" : "other";
    if (inDataSize == 4)
        call += " reason " + std::to_string(*static_cast<const UInt32 *>(inData));
    heard.calls.push_back(call);
}

// The process's one session, initialized with the test's listeners on first use.
void ensureSession() {
    static bool done = false;
    if (done)
        return;
    done = true;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(AudioSessionInitialize(nullptr, nullptr, interruption, &clientData), noErr);
    ASSERT_EQ(AudioSessionAddPropertyListener(kAudioSessionProperty_AudioRouteChange, routeChange,
                                              &clientData),
              noErr);
}

// Runs the main loop until the listeners have been called `count` times in all (up to 10 s).
bool runUntilHeard(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (heard.calls.size() < count && std::chrono::steady_clock::now() < deadline)
        RunLoopRunFor(20);
    return heard.calls.size() >= count;
}

// The length of the last slice a graph's render callback was asked for.
std::atomic<UInt32> lastSliceFrames{0};

OSStatus recordSliceFrames(void *, AudioUnitRenderActionFlags *, const AudioTimeStamp *, UInt32,
                           UInt32 inNumberFrames, AudioBufferList *) {
    lastSliceFrames = inNumberFrames;
    return noErr;
}

// A graph of one output node whose input is callback, open and not yet initialized; null when a
// step fails.
AUGraph openOutputGraph(const AURenderCallbackStruct &callback) {
    AUGraph graph = nullptr;
    AUNode node = 0;
    const AudioComponentDescription output{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO,
                                           kAudioUnitManufacturer_Apple, 0, 0};
    if (NewAUGraph(&graph) == noErr && AUGraphAddNode(graph, &output, &node) == noErr &&
        AUGraphOpen(graph) == noErr &&
        AUGraphSetNodeInputCallback(graph, node, 0, &callback) == noErr)
        return graph;
    if (graph)
        DisposeAUGraph(graph);
    return nullptr;
}

void pushDeviceEvent(Uint32 type, Uint32 which, bool capture) {
    SDL_Event event{};
    event.adevice.type = type;
    event.adevice.which = which;
    event.adevice.iscapture = capture ? 1 : 0;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
}

// Runs first (in declaration order) when the whole binary runs in one process.
TEST(AudioSession, EveryCallNeedsTheSessionInitializedFirst) {
    UInt32 value = kAudioSessionCategory_LiveAudio;
    UInt32 size = sizeof value;
    EXPECT_EQ(AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, 4, &value),
              kAudioSessionNotInitialized);
    EXPECT_EQ(AudioSessionGetProperty(kAudioSessionProperty_AudioCategory, &size, &value),
              kAudioSessionNotInitialized);
    EXPECT_EQ(AudioSessionAddPropertyListener(kAudioSessionProperty_AudioRouteChange, routeChange,
                                              nullptr),
              kAudioSessionNotInitialized);
    EXPECT_EQ(AudioSessionSetActive(true), kAudioSessionNotInitialized);
    EXPECT_EQ(TwAudioSessionPreferredBufferFrames(44100), 0u);
    EXPECT_EQ(AudioSessionInitialize(reinterpret_cast<CFRunLoopRef>(&value), nullptr, interruption,
                                     nullptr),
              kAudioSessionBadArgument);
    ensureSession();
    EXPECT_EQ(AudioSessionInitialize(nullptr, nullptr, interruption, nullptr),
              kAudioSessionAlreadyInitialized);
}

TEST(AudioSession, PropertiesAreCheckedStoredAndReadBack) {
    ensureSession();
    UInt32 category = 0;
    UInt32 size = 4;
    // The first read may follow another test's set in the same process; set the default back.
    const UInt32 solo = kAudioSessionCategory_SoloAmbientSound;
    ASSERT_EQ(AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, 4, &solo), noErr);
    ASSERT_EQ(AudioSessionGetProperty(kAudioSessionProperty_AudioCategory, &size, &category),
              noErr);
    EXPECT_EQ(category, kAudioSessionCategory_SoloAmbientSound);
    const UInt32 live = kAudioSessionCategory_LiveAudio;
    ASSERT_EQ(AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, 4, &live), noErr);
    size = 8;
    ASSERT_EQ(AudioSessionGetProperty(kAudioSessionProperty_AudioCategory, &size, &category),
              noErr);
    EXPECT_EQ(category, kAudioSessionCategory_LiveAudio);
    EXPECT_EQ(size, 4u);

    const Float32 duration = 0.0025f;
    struct Case {
        AudioSessionPropertyID id;
        UInt32 size;
        const void *data;
        OSStatus set;
    };
    const Float32 zero = 0, negative = -1, tooLong = 2, notANumber = std::nanf("");
    const Case cases[] = {
        {kAudioSessionProperty_AudioCategory, 2, &live, kAudioSessionBadPropertySize},
        {kAudioSessionProperty_AudioCategory, 4, nullptr, kAudioSessionBadArgument},
        {kAudioSessionProperty_PreferredHardwareIOBufferDuration, 8, &duration,
         kAudioSessionBadPropertySize},
        {kAudioSessionProperty_PreferredHardwareIOBufferDuration, 4, &zero,
         kAudioSessionIllegalPropertyValue},
        {kAudioSessionProperty_PreferredHardwareIOBufferDuration, 4, &negative,
         kAudioSessionIllegalPropertyValue},
        {kAudioSessionProperty_PreferredHardwareIOBufferDuration, 4, &tooLong,
         kAudioSessionIllegalPropertyValue},
        {kAudioSessionProperty_PreferredHardwareIOBufferDuration, 4, &notANumber,
         kAudioSessionIllegalPropertyValue},
        {kAudioSessionProperty_AudioRouteChange, 4, &live, kAudioSessionUnsupportedProperty},
        {FourCC("what"), 4, &live, kAudioSessionUnsupportedProperty},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AudioSessionSetProperty(c.id, c.size, c.data), c.set) << c.id << " " << c.size;
    size = 2;
    EXPECT_EQ(AudioSessionGetProperty(kAudioSessionProperty_AudioCategory, &size, &category),
              kAudioSessionBadPropertySize);
    EXPECT_EQ(AudioSessionGetProperty(kAudioSessionProperty_AudioCategory, nullptr, &category),
              kAudioSessionBadArgument);
    EXPECT_EQ(
        AudioSessionAddPropertyListener(kAudioSessionProperty_AudioCategory, routeChange, nullptr),
        kAudioSessionUnsupportedProperty);
    EXPECT_EQ(
        AudioSessionAddPropertyListener(kAudioSessionProperty_AudioRouteChange, nullptr, nullptr),
        kAudioSessionBadArgument);
}

TEST(AudioSession, PreferredDurationAsksForThePowerOfTwoAtOrAboveIt) {
    ensureSession();
    struct Case {
        Float32 seconds;
        Float64 rate;
        UInt32 frames;
    };
    const Case cases[] = {
        {0.0025f, 44100, 128}, // 110.25 frames
        {0.0025f, 48000, 128}, // 120
        {0.0029f, 44100, 128}, // 127.9
        {128 / 44100.0f, 44100, 128}, {0.003f, 44100, 256},
        {0.0232f, 44100, 1024},       {1.0f, 44100, 65536},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(AudioSessionSetProperty(kAudioSessionProperty_PreferredHardwareIOBufferDuration,
                                          4, &c.seconds),
                  noErr);
        EXPECT_EQ(TwAudioSessionPreferredBufferFrames(c.rate), c.frames) << c.seconds << " s";
        Float32 readBack = 0;
        UInt32 size = 4;
        ASSERT_EQ(AudioSessionGetProperty(kAudioSessionProperty_PreferredHardwareIOBufferDuration,
                                          &size, &readBack),
                  noErr);
        EXPECT_EQ(readBack, c.seconds);
    }
}

TEST(AudioSession, ThePreferredDurationSetsTheGraphsSlices) {
    ensureSession();
    const Float32 duration = 0.0025f;
    ASSERT_EQ(AudioSessionSetProperty(kAudioSessionProperty_PreferredHardwareIOBufferDuration, 4,
                                      &duration),
              noErr);
    lastSliceFrames = 0;
    const AURenderCallbackStruct callback{recordSliceFrames, nullptr};
    AUGraph graph = openOutputGraph(callback);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(AUGraphInitialize(graph), noErr);
    ASSERT_EQ(AUGraphStart(graph), noErr);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lastSliceFrames.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(lastSliceFrames.load(), 128u);
    EXPECT_EQ(DisposeAUGraph(graph), noErr);
}

// The output opened ahead (at the application's launch) is taken over by the graph: it logs and
// shows what it would have without the open ahead and plays on the device opened ahead (no device
// thread starts as it initializes); once it is gone SDL's audio is let go of, no reference left
// behind. Where nothing opens ahead the graph says why as it would.
TEST(AudioSession, AGraphTakesOverWhatStartedAheadAsIfItHadStartedItItself) {
    ensureSession();
    const Float32 duration = 0.0025f; // 128-frame slices, as the engine asks
    ASSERT_EQ(AudioSessionSetProperty(kAudioSessionProperty_PreferredHardwareIOBufferDuration, 4,
                                      &duration),
              noErr);
    // SDL's device threads that are not among those given (a thread names itself as it starts,
    // after its open returned, so it is told by its id and counted once it has rendered).
    const auto threadIds = [] {
        std::vector<std::string> ids;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
            ids.push_back(task.path().filename());
        return ids;
    };
    const auto deviceThreadsBesides = [](const std::vector<std::string> &known) {
        int count = 0;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::ifstream(task.path() / "comm") >> name;
            count += name.rfind("SDLAudioP", 0) == 0 &&
                     std::find(known.begin(), known.end(), task.path().filename()) == known.end();
        }
        return count;
    };
    struct Run {
        std::string log;
        int threadsStarted = 0;
        UInt32 frames = 0;
    };
    const auto run = [&](bool ahead) {
        if (ahead) {
            TwOutputBeginAhead();
            std::this_thread::sleep_for(500ms); // the open ahead is done, or nearly
        }
        Run r;
        const std::vector<std::string> before = threadIds();
        lastSliceFrames = 0;
        const AURenderCallbackStruct callback{recordSliceFrames, nullptr};
        AUGraph graph = openOutputGraph(callback);
        EXPECT_NE(graph, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(AUGraphInitialize(graph), noErr);
        LogFlush();
        r.log = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStdout();
        CAShow(graph);
        r.log += testing::internal::GetCapturedStdout();
        EXPECT_EQ(AUGraphStart(graph), noErr);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (lastSliceFrames.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        r.frames = lastSliceFrames.load();
        r.threadsStarted = deviceThreadsBesides(before); // named by now: it has rendered
        EXPECT_EQ(DisposeAUGraph(graph), noErr);
        EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO | SDL_INIT_EVENTS), 0u)
            << (ahead ? "opened ahead" : "own open");
        return r;
    };
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const Run own = run(false), ahead = run(true);
    EXPECT_EQ(ahead.log, own.log);
    EXPECT_NE(own.log.find("SDL driver \"dummy\""), std::string::npos) << own.log;
    EXPECT_EQ(own.threadsStarted, 1);
    EXPECT_EQ(ahead.threadsStarted, 0) << "the graph opened a device of its own";
    EXPECT_EQ(own.frames, 128u);
    EXPECT_EQ(ahead.frames, 128u);

    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    const Run ownSilent = run(false), aheadSilent = run(true);
    EXPECT_EQ(aheadSilent.log, ownSilent.log);
    EXPECT_NE(ownSilent.log.find("not available): playing silently"), std::string::npos)
        << ownSilent.log;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

TEST(AudioSession, TheSilentOutputRendersSeveralSlicesPerWakeAtRealTimePace) {
    ensureSession();
    const Float32 duration = 0.0025f;
    ASSERT_EQ(AudioSessionSetProperty(kAudioSessionProperty_PreferredHardwareIOBufferDuration, 4,
                                      &duration),
              noErr);
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    struct Wakes {
        std::atomic<uint64_t> frames{0};
        std::atomic<int> wakes{0};
        std::chrono::steady_clock::time_point last{};
    } seen;
    AURenderCallbackStruct callback{
        [](void *ref, AudioUnitRenderActionFlags *, const AudioTimeStamp *, UInt32,
           UInt32 inNumberFrames, AudioBufferList *) -> OSStatus {
            auto *w = static_cast<Wakes *>(ref);
            const auto now = std::chrono::steady_clock::now();
            if (now - w->last > std::chrono::milliseconds(2))
                w->wakes.fetch_add(1); // slices of one wake come back to back
            w->last = now;
            w->frames.fetch_add(inNumberFrames);
            return noErr;
        },
        &seen};
    AUGraph graph = openOutputGraph(callback);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(AUGraphInitialize(graph), noErr);
    // No device: SDL's audio is let go again (no driver thread stays behind to look for cards).
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(AUGraphStart(graph), noErr);
    double ahead = 0, behind = 0;
    for (int look = 0; look < 32; ++look) {
        std::this_thread::sleep_for(100ms);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double due = seconds * 44100;
        const double rendered = double(seen.frames.load());
        ahead = std::max(ahead, rendered - due);
        behind = std::max(behind, due - rendered);
    }
    ASSERT_EQ(AUGraphStop(graph), noErr);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // At every look, never ahead of real time (but for a little rounding), and behind it by a
    // wake's worth (65,536 frames) at most, with some scheduling slack.
    EXPECT_LT(ahead, 441) << "frames ahead of real time";
    EXPECT_LT(behind, 65536 + 4410) << "frames behind real time";
    // 128-frame slices, about 0.67 wakes a second (two in these three seconds) rather than 344.
    const double wakesPerSecond = seen.wakes.load() / seconds;
    EXPECT_LT(wakesPerSecond, 1.6);
    EXPECT_GT(wakesPerSecond, 0.5);
    EXPECT_EQ(DisposeAUGraph(graph), noErr);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

// Started and stopped ten times a second, the silent output renders what real time has reached
// while it was started (give or take 50 ms), neither ahead nor behind, and it still plays on in
// real time after.
TEST(AudioSession, TheSilentOutputFollowsRealTimeThroughQuickStartsAndStops) {
    ensureSession();
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    static std::atomic<uint64_t> frames{0};
    AURenderCallbackStruct callback{[](void *, AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                                       UInt32, UInt32 inNumberFrames,
                                       AudioBufferList *) -> OSStatus {
                                        frames.fetch_add(inNumberFrames);
                                        return noErr;
                                    },
                                    nullptr};
    AUGraph graph = openOutputGraph(callback);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(AUGraphInitialize(graph), noErr);
    // The time the output was surely started (from the start's return to the stop's call) and
    // the time it may have been (from the start's call to the stop's return): a loaded machine
    // can hold either call up.
    double surelySeconds = 0, maybeSeconds = 0;
    auto runFor = [&](std::chrono::milliseconds time) {
        using Clock = std::chrono::steady_clock;
        const auto called = Clock::now();
        ASSERT_EQ(AUGraphStart(graph), noErr);
        const auto started = Clock::now();
        std::this_thread::sleep_for(time);
        const auto stopping = Clock::now();
        ASSERT_EQ(AUGraphStop(graph), noErr);
        surelySeconds += std::chrono::duration<double>(stopping - started).count();
        maybeSeconds += std::chrono::duration<double>(Clock::now() - called).count();
    };
    // Within 50 ms of real time after every stop, ahead or behind, whatever the wakes.
    auto expectRealTime = [&](int press) {
        EXPECT_LE(double(frames.load()), (maybeSeconds + 0.05) * 44100) << "start " << press;
        EXPECT_GE(double(frames.load()), (surelySeconds - 0.05) * 44100) << "start " << press;
    };
    for (int press = 0; press < 10; ++press) {
        runFor(100ms);
        expectRealTime(press);
        std::this_thread::sleep_for(100ms);
    }
    runFor(1700ms);
    expectRealTime(10);
    EXPECT_GE(frames.load(), 65536u) << "a wake's frames once real time has reached them";
    EXPECT_EQ(DisposeAUGraph(graph), noErr);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

TEST(AudioSession, RouteChangesAndALostOutputReachTheListenersOnTheMainLoop) {
    ensureSession();
    ASSERT_EQ(AudioSessionSetActive(true), noErr);
    // A graph playing on the dummy device; find the device SDL opened for it.
    static std::atomic<int> calls{0};
    AURenderCallbackStruct callback{[](void *, AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                                       UInt32, UInt32, AudioBufferList *) -> OSStatus {
                                        calls.fetch_add(1);
                                        return noErr;
                                    },
                                    nullptr};
    AUGraph graph = openOutputGraph(callback);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(AUGraphInitialize(graph), noErr);
    ASSERT_EQ(AUGraphStart(graph), noErr);
    SDL_AudioDeviceID device = 0;
    for (SDL_AudioDeviceID id = 2; id < 32 && device == 0; ++id)
        if (SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_PLAYING)
            device = id;
    ASSERT_NE(device, 0u);
    // Devices SDL found when it started are not changes.
    RunLoopRunFor(300);
    heard.calls.clear();

    pushDeviceEvent(SDL_AUDIODEVICEADDED, 0, true); // an input: not a route change
    pushDeviceEvent(SDL_AUDIODEVICEADDED, 1, false);
    ASSERT_TRUE(runUntilHeard(1));
    RunLoopRunFor(200);
    EXPECT_EQ(heard.calls, (std::vector<std::string>{"roch reason 1"}));

    // Another device going away is a route change only; the graph's own is also an
    // interruption, which ends once the graph plays on a device again.
    heard.calls.clear();
    pushDeviceEvent(SDL_AUDIODEVICEREMOVED, device + 100, false);
    ASSERT_TRUE(runUntilHeard(1));
    pushDeviceEvent(SDL_AUDIODEVICEREMOVED, device, false);
    ASSERT_TRUE(runUntilHeard(4));
    EXPECT_EQ(heard.calls,
              (std::vector<std::string>{"roch reason 2", "roch reason 2", "begin", "end"}));
    EXPECT_FALSE(heard.offMain);
    const int before = calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_GT(calls.load(), before) << "the graph plays on after the interruption";
    EXPECT_EQ(DisposeAUGraph(graph), noErr);
}

} // namespace
