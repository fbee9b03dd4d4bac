// The output graph on SDL's dummy and disk drivers and on the silent output: statuses, start,
// stop, restart, teardown, the captured samples, CAShow and the stop at exit. Main thread, with
// the callbacks on the render thread.
#include "platform/audio/AudioGraph.h"
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What the render thread saw, checked on the main thread.
struct Recorder {
    // Raised at the very end of the callback, after `frames` is stored, so a main thread that sees
    // N calls also sees the frames of those N calls.
    std::atomic<int> calls{0};
    std::atomic<uint64_t> frames{0};
    // Set and never cleared, so one bad slice is still visible when the test checks the flag at
    // its end.
    std::atomic<bool> wrongCall{false};
    // A plain double because recordingCallback alone reads and writes it. It is not reset on a
    // stop, so a restarted graph must carry its sample time on from where it stopped or
    // `wrongCall` is set.
    double nextSampleTime = 0;
};

// Writes a ramp that never repeats within 32,000 frames and is never zero: left k+1, right -(k+1).
OSStatus recordingCallback(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                           const AudioTimeStamp *inTimeStamp, UInt32 inBusNumber,
                           UInt32 inNumberFrames, AudioBufferList *ioData) {
    auto *recorder = static_cast<Recorder *>(inRefCon);
    // The two pointers are tested before the flags and time are read through them. The size check
    // is two 16-bit channels per frame: a slice of 1,024 frames must offer 4,096 bytes. The exact
    // comparison of doubles holds because the sum of whole frame counts has no rounding at these
    // sizes.
    if (!ioActionFlags || !inTimeStamp || inBusNumber != 0 || ioData->mNumberBuffers != 1 ||
        ioData->mBuffers[0].mNumberChannels != 2 ||
        ioData->mBuffers[0].mDataByteSize != inNumberFrames * 4 ||
        !(inTimeStamp->mFlags & kAudioTimeStampSampleTimeValid) ||
        inTimeStamp->mSampleTime != recorder->nextSampleTime)
        recorder->wrongCall = true;
    recorder->nextSampleTime += inNumberFrames;
    auto *samples = static_cast<int16_t *>(ioData->mBuffers[0].mData);
    // The callback is the sole writer, so a separate load here and store below lose nothing. The
    // count before this slice is where the ramp continues.
    const uint64_t first = recorder->frames.load();
    for (UInt32 i = 0; i < inNumberFrames; ++i) {
        // Frame 31,999 gives 32,000 and frame 32,000 gives 1 again. Both the value and its
        // negative fit in int16_t, and since zero never occurs, a zero frame in a capture can be
        // told from a rendered one.
        const int value = int((first + i) % 32000) + 1;
        samples[2 * i] = int16_t(value);
        samples[2 * i + 1] = int16_t(-value);
    }
    // Stored before `calls` is raised; in the other order a waiter could see the new call with the
    // old frame count.
    recorder->frames.store(first + inNumberFrames);
    recorder->calls.fetch_add(1);
    return noErr;
}

// The sizes must agree with each other: 2 channels of 16 bits make 4 bytes a frame, and one frame
// a packet makes 4 bytes a packet. Tests that want a refusal start from this format and spoil it.
AudioStreamBasicDescription pcmFormat() {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 16;
    return f;
}

constexpr AudioComponentDescription kOutput{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO,
                                            kAudioUnitManufacturer_Apple, 0, 0};

// An open graph with the recorder attached and the PCM format set, not yet initialized.
struct TestGraph {
    // A test that disposes the graph itself must set this to null, or the destructor disposes it a
    // second time.
    AUGraph graph = nullptr;
    AUNode node = 0;
    AudioUnit unit = nullptr;
    // The graph's callback holds this member's address, so a TestGraph must stay where it was
    // built. The destructor's body disposes the graph before the members are destroyed, which
    // keeps the recorder alive for as long as callbacks can come.
    Recorder recorder;

    // The order matters: the node is added before the open, and the unit can be fetched only after
    // it. The checks are EXPECT because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    TestGraph() {
        EXPECT_EQ(NewAUGraph(&graph), noErr);
        EXPECT_EQ(AUGraphAddNode(graph, &kOutput, &node), noErr);
        EXPECT_EQ(AUGraphOpen(graph), noErr);
        EXPECT_EQ(AUGraphNodeInfo(graph, node, nullptr, &unit), noErr);
        AURenderCallbackStruct callback{recordingCallback, &recorder};
        EXPECT_EQ(AUGraphSetNodeInputCallback(graph, node, 0, &callback), noErr);
        const AudioStreamBasicDescription format = pcmFormat();
        EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input,
                                       0, &format, sizeof format),
                  noErr);
    }
    // Also reached when an ASSERT leaves a test early, so the graph may still be running here.
    ~TestGraph() {
        if (graph)
            DisposeAUGraph(graph);
    }

    // Waits (up to 10 s) until the render thread has made at least `count` calls.
    bool waitForCalls(int count) const {
        // `count` is compared with the total since construction, not since the last start: after a
        // restart a caller has to add the calls already made, as in `afterStop + 3`.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (recorder.calls.load() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// CAShow writes to standard output, so its text is taken from there. gtest allows one capture of
// stdout at a time, so this must not be called inside another.
std::string captureShow(AUGraph graph) {
    testing::internal::CaptureStdout();
    CAShow(graph);
    return testing::internal::GetCapturedStdout();
}

// Walks one graph through its stages, with calls that come too early, too late or with bad
// arguments at each. Later steps build on the earlier ones, so moving a call changes the status it
// should get.
TEST(AudioGraphStatuses, BadCallsAreRefusedWithTheirOwnStatus) {
    // The variable stays set for the rest of the process, so each test names its driver before it
    // builds a graph.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_EQ(NewAUGraph(nullptr), kAUGraphErr_BadArgument);
    EXPECT_EQ(AUGraphOpen(nullptr), kAUGraphErr_BadArgument);
    EXPECT_EQ(AUGraphStart(nullptr), kAUGraphErr_BadArgument);
    EXPECT_EQ(AUGraphStop(nullptr), kAUGraphErr_BadArgument);
    EXPECT_EQ(AUGraphUninitialize(nullptr), kAUGraphErr_BadArgument);
    EXPECT_EQ(AUGraphClose(nullptr), kAUGraphErr_BadArgument);
    EXPECT_EQ(DisposeAUGraph(nullptr), kAUGraphErr_BadArgument);

    AUGraph graph = nullptr;
    ASSERT_EQ(NewAUGraph(&graph), noErr);
    AUNode node = 0;
    AudioComponentDescription mixer = kOutput;
    mixer.componentSubType = FourCC("mcmx");
    // The refused node must not take the graph's single place: the good one is added two calls
    // later.
    EXPECT_EQ(AUGraphAddNode(graph, &mixer, &node), kAUGraphErr_ComponentNotFound);
    EXPECT_EQ(AUGraphInitialize(graph), kAUGraphErr_NotOpen);
    ASSERT_EQ(AUGraphAddNode(graph, &kOutput, &node), noErr);
    // A graph holds one node. The lookups below go on using `node`, so this refusal must leave the
    // first id in it.
    EXPECT_EQ(AUGraphAddNode(graph, &kOutput, &node), kAUGraphErr_TooManyNodes);

    // A value other than null, so that the null check below proves AUGraphNodeInfo wrote to it.
    AudioUnit unit = reinterpret_cast<AudioUnit>(1);
    AudioComponentDescription description{};
    EXPECT_EQ(AUGraphNodeInfo(graph, node + 1, &description, &unit), kAUGraphErr_NodeNotFound);
    ASSERT_EQ(AUGraphNodeInfo(graph, node, &description, &unit), noErr);
    EXPECT_EQ(unit, nullptr) << "no unit before the graph is open";
    EXPECT_EQ(description.componentSubType, kAudioUnitSubType_RemoteIO);
    EXPECT_EQ(AUGraphStart(graph), kAUGraphErr_NotInitialized);
    ASSERT_EQ(AUGraphOpen(graph), noErr);
    ASSERT_EQ(AUGraphNodeInfo(graph, node, nullptr, &unit), noErr);
    ASSERT_NE(unit, nullptr);

    AURenderCallbackStruct callback{recordingCallback, nullptr};
    EXPECT_EQ(AUGraphSetNodeInputCallback(graph, node, 1, &callback), kAUGraphErr_InvalidInput);
    EXPECT_EQ(AUGraphSetNodeInputCallback(graph, node, 0, nullptr), kAUGraphErr_BadArgument);

    AudioStreamBasicDescription format = pcmFormat();
    // In and out: the caller gives the room it has and the getter may write back what it used, so
    // it is set again before each get.
    UInt32 size = sizeof format;
    struct PropertyCase {
        AudioUnitPropertyID id;
        AudioUnitScope scope;
        AudioUnitElement element;
        UInt32 size;
        OSStatus get;
        OSStatus set;
    };
    // Each row differs from the accepted first row in one respect: the scope, the element, the
    // size or the property id. 40 is the full size of the format structure, and 39 is one byte
    // short. The output scope can be read but not written.
    const PropertyCase cases[] = {
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, 40, noErr, noErr},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, 40, noErr,
         kAudioUnitErr_PropertyNotWritable},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Global, 0, 40, kAudioUnitErr_InvalidScope,
         kAudioUnitErr_InvalidScope},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, 40,
         kAudioUnitErr_InvalidElement, kAudioUnitErr_InvalidElement},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, 39,
         kAudioUnitErr_InvalidPropertySize, kAudioUnitErr_InvalidPropertySize},
        {14, kAudioUnitScope_Input, 0, 40, kAudioUnitErr_InvalidProperty,
         kAudioUnitErr_InvalidProperty},
    };
    for (const PropertyCase &c : cases) {
        size = c.size;
        EXPECT_EQ(AudioUnitGetProperty(unit, c.id, c.scope, c.element, &format, &size), c.get)
            << c.id << " " << c.scope << " " << c.element << " " << c.size;
        // A successful get has overwritten `format`, so a valid one is put back; otherwise the set
        // could fail for its contents rather than for the row's own fault.
        format = pcmFormat();
        EXPECT_EQ(AudioUnitSetProperty(unit, c.id, c.scope, c.element, &format, c.size), c.set)
            << c.id << " " << c.scope << " " << c.element << " " << c.size;
    }
    EXPECT_EQ(AudioUnitGetProperty(nullptr, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input,
                                   0, &format, &size),
              kAUGraphErr_BadArgument);

    // Formats the output cannot take.
    auto unsupported = [&](auto change) {
        // Each caller changes a fresh valid format, so a refusal comes from that change alone and
        // not from an earlier one.
        AudioStreamBasicDescription f = pcmFormat();
        change(f);
        return AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                    &f, sizeof f);
    };
    EXPECT_EQ(unsupported([](auto &f) { f.mFormatID = kAudioFormatMPEGLayer3; }),
              kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(unsupported([](auto &f) { f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; }),
              kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(unsupported([](auto &f) {
                  // The sizes are changed with the depth, 3 bytes times 2 channels being 6, so the
                  // format is consistent and the 24 bits are what is refused.
                  f.mBitsPerChannel = 24;
                  f.mBytesPerFrame = f.mBytesPerPacket = 6;
              }),
              kAudioUnitErr_FormatNotSupported);
    // Here the layout contradicts itself: two 16-bit channels need 4 bytes, not 8.
    EXPECT_EQ(unsupported([](auto &f) { f.mBytesPerFrame = 8; }), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(unsupported([](auto &f) { f.mSampleRate = 0; }), kAudioUnitErr_FormatNotSupported);

    // Once initialized the input format is fixed and the output scope tells the device's.
    ASSERT_EQ(AUGraphInitialize(graph), noErr);
    // The same format was accepted before AUGraphInitialize, so the refusal below can come only
    // from the graph's state.
    format = pcmFormat();
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &format, sizeof format),
              kAudioUnitErr_PropertyNotWritable);
    AudioStreamBasicDescription device{};
    // More room than needed is accepted, and the getter must write back the 40 bytes it used.
    size = 64;
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                                   &device, &size),
              noErr);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(device.mSampleRate, 44100.0);
    EXPECT_EQ(device.mChannelsPerFrame, 2u);
    EXPECT_EQ(AUGraphSetNodeInputCallback(graph, node, 0, &callback), noErr);
    EXPECT_EQ(AUGraphStart(graph), noErr);
    EXPECT_EQ(AUGraphSetNodeInputCallback(graph, node, 0, &callback),
              kAUGraphErr_CannotDoWhileRunning);
    EXPECT_EQ(DisposeAUGraph(graph), noErr);
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &format, &size),
              kAUGraphErr_BadArgument)
        << "a disposed graph's unit is refused, not read";
}

// Builds the graph by hand because TestGraph's constructor already sets a format, and this test
// needs a unit that has none.
TEST(AudioGraphFormat, UnsetUntilSetThenDefaultsWhenInitialized) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    AUGraph graph = nullptr;
    AUNode node = 0;
    AudioUnit unit = nullptr;
    ASSERT_EQ(NewAUGraph(&graph), noErr);
    ASSERT_EQ(AUGraphAddNode(graph, &kOutput, &node), noErr);
    ASSERT_EQ(AUGraphOpen(graph), noErr);
    ASSERT_EQ(AUGraphNodeInfo(graph, node, nullptr, &unit), noErr);
    AudioStreamBasicDescription format{};
    // A mark that the getter must overwrite: without it, a getter that wrote nothing would look
    // the same as one that reported an unset format of zeros.
    format.mSampleRate = 1;
    UInt32 size = sizeof format;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &format, &size),
              noErr);
    EXPECT_EQ(format.mSampleRate, 0.0);
    EXPECT_EQ(format.mChannelsPerFrame, 0u);
    ASSERT_EQ(AUGraphInitialize(graph), noErr);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &format, &size),
              noErr);
    EXPECT_EQ(format.mSampleRate, 44100.0);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBitsPerChannel, 16u);
    EXPECT_EQ(DisposeAUGraph(graph), noErr);
}

// Takes one graph through two runs and a teardown from the running state. After each stop the call
// count is read, time is allowed to pass, and the count must not have moved.
TEST(AudioGraphDummy, StartStopRestartAndTeardown) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    TestGraph g;
    ASSERT_EQ(AUGraphInitialize(g.graph), noErr);
    EXPECT_EQ(g.recorder.calls.load(), 0) << "no callback before start";
    ASSERT_EQ(AUGraphStart(g.graph), noErr);
    ASSERT_TRUE(g.waitForCalls(3));
    // Valid even if another slice ends meanwhile, because `frames` grows by a whole slice at a
    // time: 3 calls give 3,072 and a fourth 4,096.
    EXPECT_EQ(g.recorder.frames.load() % 1024, 0u) << "whole 1,024-frame slices";

    ASSERT_EQ(AUGraphStop(g.graph), noErr);
    const int afterStop = g.recorder.calls.load();
    // A slice of 1,024 frames at 44,100 Hz lasts about 23 ms, so an output still running would
    // have made about four more calls in this time.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g.recorder.calls.load(), afterStop) << "a callback ran after AUGraphStop returned";
    EXPECT_EQ(AUGraphStop(g.graph), noErr) << "stopping a stopped graph";

    ASSERT_EQ(AUGraphStart(g.graph), noErr);
    ASSERT_EQ(AUGraphStart(g.graph), noErr) << "starting a running graph";
    ASSERT_TRUE(g.waitForCalls(afterStop + 3));

    // The graph is still running here, so uninitializing has to stop the callbacks too. The count
    // is read as soon as it returns and must hold through the close and the disposal.
    ASSERT_EQ(AUGraphUninitialize(g.graph), noErr);
    const int afterTeardown = g.recorder.calls.load();
    ASSERT_EQ(AUGraphClose(g.graph), noErr);
    ASSERT_EQ(DisposeAUGraph(g.graph), noErr);
    g.graph = nullptr;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(g.recorder.calls.load(), afterTeardown);
    EXPECT_FALSE(g.recorder.wrongCall.load()) << "a slice came with wrong arguments";
}

TEST(AudioGraphDummy, StopIsABarrierEvenWhileCallbacksAreSlow) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Declared before the TestGraph below, so it is destroyed after it and outlives the callbacks
    // that point to it.
    struct Slow {
        std::atomic<bool> inside{false};
        std::atomic<int> calls{0};
    } slow;
    // The lambda captures nothing, which is what lets it convert to a plain function pointer; its
    // state comes in through `ref`.
    AURenderCallback proc = [](void *ref, AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                               UInt32, UInt32, AudioBufferList *) -> OSStatus {
        auto *s = static_cast<Slow *>(ref);
        s->inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Counted before `inside` is cleared, so the main thread can wake on the new count and
        // call AUGraphStop while the callback has not yet returned.
        s->calls.fetch_add(1);
        s->inside = false;
        return noErr;
    };
    TestGraph g;
    AURenderCallbackStruct callback{proc, &slow};
    // Replaces the recording callback that TestGraph's constructor attached.
    ASSERT_EQ(AUGraphSetNodeInputCallback(g.graph, g.node, 0, &callback), noErr);
    ASSERT_EQ(AUGraphInitialize(g.graph), noErr);
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(AUGraphStart(g.graph), noErr);
        // The count runs on over the rounds. If round 0 makes 3 calls, rounds 1 and 2 do not wait
        // at all, so a stop may also come straight after a start.
        while (slow.calls.load() <= round)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(AUGraphStop(g.graph), noErr);
        EXPECT_FALSE(slow.inside.load()) << "AUGraphStop returned during a callback";
        const int calls = slow.calls.load();
        // Longer than one slice of about 23 ms, so a callback that was still due would show in the
        // count.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(slow.calls.load(), calls);
    }
}

TEST(AudioGraphDisk, CapturesEveryRenderedFrameBitExact) {
    // The process id keeps test processes that run at the same time from writing to each other's
    // capture.
    const std::string path =
        testing::TempDir() + std::to_string(getpid()) + "-tidewell-graph-capture.raw";
    std::remove(path.c_str());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    // Takes away the disk driver's wait between writes, so the capture need not take as long as
    // the sound would.
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    {
        TestGraph g;
        ASSERT_EQ(AUGraphInitialize(g.graph), noErr);
        ASSERT_EQ(AUGraphStart(g.graph), noErr);
        // A hundred slices of 1,024 frames are 102,400 frames, so the ramp wraps three times and a
        // lost or repeated slice shifts the values that follow.
        ASSERT_TRUE(g.waitForCalls(100));
        ASSERT_EQ(AUGraphStop(g.graph), noErr);
        // Read after the stop, when the count is final; read earlier, it could miss frames that
        // are already in the file.
        const uint64_t rendered = g.recorder.frames.load();
        ASSERT_EQ(AUGraphUninitialize(g.graph), noErr); // closes the file

        std::ifstream file(path, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as the
        // declaration of a function.
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size() % 4, 0u);
        const auto *samples = reinterpret_cast<const int16_t *>(bytes.data());
        const size_t frameCount = bytes.size() / 4;
        // Silence while paused before the start, then the ramp, then silence again.
        size_t first = 0;
        // Stops at the ramp's first frame, which is 1 and -1. This works because the callback
        // never writes a zero sample.
        while (first < frameCount && samples[2 * first] == 0 && samples[2 * first + 1] == 0)
            ++first;
        // Must end the test on failure, because the loop below reads samples up to this bound.
        ASSERT_LE(first + rendered, frameCount);
        for (uint64_t k = 0; k < rendered; ++k) {
            const int value = int(k % 32000) + 1;
            ASSERT_EQ(samples[2 * (first + k)], value) << "frame " << k;
            ASSERT_EQ(samples[2 * (first + k) + 1], -value) << "frame " << k;
        }
        // The bitwise OR is zero only when both channels are zero. A sum would not do: the ramp's
        // 1 and -1 add up to 0.
        for (size_t k = first + rendered; k < frameCount; ++k)
            ASSERT_EQ(samples[2 * k] | samples[2 * k + 1], 0) << "frame " << k << " after stop";
    }
    std::remove(path.c_str());
}

TEST(AudioGraphSilent, FallsBackToARealTimeSilentOutputWhenNoDeviceOpens) {
    // Initialization must still succeed with a driver name SDL does not know; the failure shows in
    // the log and in CAShow's output line.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    TestGraph g;
    testing::internal::CaptureStderr();
    ASSERT_EQ(AUGraphInitialize(g.graph), noErr);
    // Has to come before the capture ends, so that log text still waiting to be written is caught
    // by it.
    LogFlush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "No audio output device could be opened (sdl: Audio target 'no-such-driver' not "
                   "available): playing silently, paced in real time\n");

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(AUGraphStart(g.graph), noErr);
    // One call more than a wake's sixty-four, so the count cannot be reached within the first
    // batch: calls 1 to 64 may come together, but call 65 needs a second wake.
    ASSERT_TRUE(g.waitForCalls(65));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Sixty-five 1,024-frame slices, sixty-four a wake, take at least a wake's period of real
    // time (about 1.49 s): paced, not flat out.
    EXPECT_GE(seconds, 65536 / 44100.0 * 0.9);
    ASSERT_EQ(AUGraphStop(g.graph), noErr);
    const int afterStop = g.recorder.calls.load();
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(g.recorder.calls.load(), afterStop);
    EXPECT_FALSE(g.recorder.wrongCall.load());

    // Taken after the stop: the graph is no longer running but still initialized, so the output
    // and the reason for the fallback are still described.
    EXPECT_EQ(
        captureShow(g.graph),
        "Audio graph: 1 node; open, initialized, not running\n"
        "  node 1: output unit, component 'auou' 'rioc' 'appl'\n"
        "    input 0: render callback attached\n"
        "    input format: 'lpcm' 44100 Hz, 2 channels, 16-bit signed integer, "
        "interleaved, little-endian\n"
        "    output: silent, paced in real time, 1024-frame slices (no device: sdl: Audio target "
        "'no-such-driver' not available)\n");
}

// Compares the whole text at each stage, so a change to CAShow's wording or spacing must be made
// here too.
TEST(AudioGraphShow, DescribesEachStageOfTheGraph) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_EQ(captureShow(nullptr), "Audio graph: none\n");
    AUGraph graph = nullptr;
    ASSERT_EQ(NewAUGraph(&graph), noErr);
    EXPECT_EQ(captureShow(graph), "Audio graph: 0 nodes; not open, not initialized, not running\n");
    AUNode node = 0;
    ASSERT_EQ(AUGraphAddNode(graph, &kOutput, &node), noErr);
    EXPECT_EQ(captureShow(graph), "Audio graph: 1 node; not open, not initialized, not running\n"
                                  "  node 1: output unit, component 'auou' 'rioc' 'appl'\n"
                                  "    input 0: no render callback\n"
                                  "    unit: not created until the graph is open\n"
                                  "    output: not open until the graph is initialized\n");
    ASSERT_EQ(AUGraphOpen(graph), noErr);
    Recorder recorder;
    AURenderCallbackStruct callback{recordingCallback, &recorder};
    ASSERT_EQ(AUGraphSetNodeInputCallback(graph, node, 0, &callback), noErr);
    ASSERT_EQ(AUGraphInitialize(graph), noErr);
    ASSERT_EQ(AUGraphStart(graph), noErr);
    EXPECT_EQ(captureShow(graph), "Audio graph: 1 node; open, initialized, running\n"
                                  "  node 1: output unit, component 'auou' 'rioc' 'appl'\n"
                                  "    input 0: render callback attached\n"
                                  "    input format: 'lpcm' 44100 Hz, 2 channels, 16-bit signed "
                                  "integer, interleaved, little-endian\n"
                                  "    output: SDL driver \"dummy\", 1024-frame "
                                  "slices\n");
    // The recorder is a local variable that the running callback writes to, so the graph is
    // disposed before the function returns.
    EXPECT_EQ(DisposeAUGraph(graph), noErr);
}

// Outlives main; its destructor leaves a window in which a callback still running would see it
// dead.
struct Guarded {
    std::atomic<bool> alive{true};
    // Set only in the child process that startGraphAndExit runs in, so an ordinary end of the test
    // program does not pay for the wait.
    bool exiting = false;
    ~Guarded() {
        // Cleared before the wait: at about 23 ms a slice, an output still running on the dummy
        // driver would call back about six times in the 150 ms and find it false.
        alive = false;
        if (exiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
};
// Built before main. Exit runs its handlers and static destructors in reverse order, so a stop
// registered while main runs comes before this object's destructor.
Guarded guarded;

// Does not return. The graph is left running, neither stopped nor disposed, so the stop has to
// come from the exit itself.
void startGraphAndExit(const char *driver) {
    setenv("SDL_AUDIODRIVER", driver, 1);
    guarded.exiting = true;
    AUGraph graph = nullptr;
    AUNode node = 0;
    NewAUGraph(&graph);
    AUGraphAddNode(graph, &kOutput, &node);
    AUGraphOpen(graph);
    AURenderCallbackStruct callback{[](void *, AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                                       UInt32, UInt32, AudioBufferList *) -> OSStatus {
                                        // Ends the process at once, with no handlers or
                                        // destructors, from the render thread while the main
                                        // thread is already inside std::exit. The code 3 then
                                        // reaches the parent, which expects 0.
                                        if (!guarded.alive)
                                            std::_Exit(3);
                                        return noErr;
                                    },
                                    nullptr};
    AUGraphSetNodeInputCallback(graph, node, 0, &callback);
    AUGraphInitialize(graph);
    AUGraphStart(graph);
    // About two slices' time, so that the output is well under way when the exit begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::exit(0);
}

TEST(AudioGraphExit, TheOutputStopsBeforeExitDestroysWhatItReads) {
    // In this style gtest runs the test binary again for each death test instead of only forking,
    // so the child starts without threads left from other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startGraphAndExit("dummy"), testing::ExitedWithCode(0), "");
    // The silent output paces its own callbacks instead of SDL's driver, so its stop at exit is
    // checked separately.
    EXPECT_EXIT(startGraphAndExit("no-such-driver"), testing::ExitedWithCode(0), "");
}

} // namespace
