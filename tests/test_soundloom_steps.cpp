// Soundloom against the recording double of the session and graph: initAudioGraph's steps,
// checks, messages and log lines, loadFile, the transport table, the teardown and the session
// listeners' lines. Main thread.
#include "Classes/Soundloom.h"

#include "Classes/Reelstore.h"
#include "platform/foundation/AssertionHandler.h"
#include "platform/foundation/Log.h"
#include "tests/test_soundloom_fixture.h"
#include "tests/test_soundloom_platform_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

// The calls of one successful initAudioGraph, in order.
const Calls kSetUpCalls = {
    "AudioSessionInitialize null null",
    "AudioSessionSetProperty acat 4 live",
    "AudioSessionGetProperty acat 4",
    "AudioSessionAddPropertyListener roch",
    "AudioSessionSetProperty iobd 4 0.00249999994",
    "AudioSessionSetActive 1",
    "NewAUGraph",
    "AUGraphAddNode graph auou rioc appl 0 0",
    "AUGraphOpen graph",
    "AUGraphNodeInfo graph 7 description unit",
    "AUGraphSetNodeInputCallback graph 7 0",
    "AudioUnitGetProperty unit 8 1 0 40",
    "AudioUnitSetProperty unit 8 1 0 40",
    "AudioUnitGetProperty unit 8 1 0 40",
    "AUGraphInitialize graph",
    "CAShow graph",
    "AUGraphStart graph",
};

// What a set-up without failures writes to stderr. The format appears twice because it is read
// before and after it is set: the double starts with zeros and then returns what was stored.
const char kSetUpLog[] = "kAudioSessionCategory_LiveAudio\n"
                         "No AudioStreamBasicDescription has been set.\n"
                         "Output Audio Unit: User input AudioStreamBasicDescription\n"
                         " Sample Rate: 0.000000\n"
                         " Channels: 0\n"
                         " Bits Per Channel: 0\n"
                         "AudioStreamBasicDescription has been set, notice you now see the "
                         "sample rate.\n"
                         "Output Audio Unit: User input AudioStreamBasicDescription\n"
                         " Sample Rate: 44100.000000\n"
                         " Channels: 2\n"
                         " Bits Per Channel: 16\n";

// The first flush keeps lines logged earlier out of the capture, and the second gets the lines of
// work into it before it ends. Captures of one stream cannot nest, so work must not call logOf
// itself.
std::string logOf(const std::function<void()> &work) {
    LogFlush();
    testing::internal::CaptureStderr();
    work();
    LogFlush();
    return testing::internal::GetCapturedStderr();
}

// The same for stdout, where the C library's own buffer has to be emptied on both sides of work.
std::string stdoutOf(const std::function<void()> &work) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    work();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Changes one occurrence at most and leaves the text alone when there is none, so it can be run
// over every expected line without sorting out first which ones apply.
void replaceFirst(std::string &text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
}

// The line of Classes/Soundloom.cpp that checks the step with this message.
long checkLine(const std::string &message) {
    // The source is read at run time so that the expected line number follows the check when code
    // above it moves. The call and its quoted message must stand on one source line to be found.
    std::ifstream source(std::string(TIDEWELL_SOURCE_DIR) + "/Classes/Soundloom.cpp");
    std::string line;
    for (long number = 1; std::getline(source, line); ++number)
        if (line.find("checkStep(") != std::string::npos &&
            line.find("\"" + message + "\"") != std::string::npos)
            return number;
    // Also the result when the source cannot be opened, since the loop then reads no line.
    return -1;
}

// Builds the whole report, newline included. The address and the line number differ between runs
// and edits, so both are worked out here rather than written into the expected text.
std::string assertionLine(const Soundloom *engine, const std::string &message) {
    char object[64];
    std::snprintf(object, sizeof object, "%p", static_cast<const void *>(engine));
    return "*** Assertion failure in initAudioGraph of <Soundloom: " + std::string(object) +
           ">, Classes/Soundloom.cpp:" + std::to_string(checkLine(message)) + ": " + message + "\n";
}

// Each test gets its own engine and a fresh double. The engine is constructed before SetUp runs,
// so the reset there also clears anything its construction might have recorded.
class SoundloomSteps : public testing::Test {
  protected:
    void SetUp() override { resetPlatformDouble(); }
    void TearDown() override {
        // Members are destroyed only after TearDown, so without this line the engine's teardown
        // would run against the double after its reset. A hook still set at this point runs after
        // the test's locals are gone, so tests clear theirs first.
        engine.reset(); // its teardown calls the double too
        resetPlatformDouble();
    }
    std::shared_ptr<OpenSoundloom> engine = std::make_shared<OpenSoundloom>();
};

TEST_F(SoundloomSteps, InitAudioGraphMakesItsStepsInOrderAndLogsItsLines) {
    // The engine's own log and the double's record are checked apart: the log shows what the
    // engine read back, the calls show what it asked for and in which order.
    const std::string log = logOf([&] { engine->initAudioGraph(); });
    EXPECT_EQ(platformDouble().calls, kSetUpCalls);
    EXPECT_EQ(log, kSetUpLog);

    const PlatformDouble &d = platformDouble();
    // The client data must be the engine itself, as the listeners and the callback get no other
    // way to reach it.
    EXPECT_EQ(d.interruptionListener, &sessionInterruptionListener);
    EXPECT_EQ(d.interruptionClientData, engine.get());
    EXPECT_EQ(d.propertyListener, &sessionPropertyListener);
    EXPECT_EQ(d.propertyClientData, engine.get());
    EXPECT_EQ(d.callback.inputProc, AURenderCallback(audioOutputCallback));
    EXPECT_EQ(d.callback.inputProcRefCon, engine.get());
    EXPECT_EQ(engine->graph, doubleGraph());
    EXPECT_EQ(engine->outputAudioUnit, doubleUnit());
    EXPECT_FALSE(engine->isPlaying.load()) << "initAudioGraph leaves isPlaying alone";

    const AudioStreamBasicDescription &f = d.inputFormat;
    EXPECT_EQ(f.mSampleRate, 44100.0);
    EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
    // In Core Audio's flags 12 is signed integer (4) plus packed (8). The sizes below agree with
    // it: two channels of 16 bits make 4 bytes a frame, and linear PCM has one frame to a packet.
    EXPECT_EQ(f.mFormatFlags, 12u);
    EXPECT_EQ(f.mBytesPerPacket, 4u);
    EXPECT_EQ(f.mFramesPerPacket, 1u);
    EXPECT_EQ(f.mBytesPerFrame, 4u);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mBitsPerChannel, 16u);
    EXPECT_EQ(f.mReserved, 0u);
}

TEST_F(SoundloomSteps, EachFailedCheckIsReportedOnceAndTheSetUpGoesOn) {
    // The calls whose status is checked, each with the message its failure must report. The
    // message also serves to find the check's line in the source.
    const std::pair<const char *, const char *> checks[] = {
        {"NewAUGraph", "Error creating graph."},
        {"AUGraphAddNode", "Error creating output node."},
        {"AUGraphOpen", "Error opening graph."},
        {"AUGraphNodeInfo", "Error getting AudioUnit."},
        {"AUGraphSetNodeInputCallback", "Error setting effects callback."},
        {"AudioUnitSetProperty", "Error setting RIO input property."},
        {"AUGraphInitialize", "Error initializing graph."},
        {"AUGraphStart", "Error starting graph."},
    };
    for (const auto &[call, message] : checks) {
        SCOPED_TRACE(call);
        // Drops the failure set for the previous row, so that exactly one call fails in each
        // round.
        resetPlatformDouble();
        auto failing = std::make_shared<OpenSoundloom>();
        platformDouble().failing[call] = -1;
        const std::string log = logOf([&] { failing->initAudioGraph(); });
        // The failing run must make the same calls as a good one; only the handles passed on may
        // differ, and the loop below rewrites those.
        Calls expected = kSetUpCalls;
        // A graph, node or unit that was never made is passed on as null or 0.
        for (std::string &line : expected) {
            // The leading blank keeps the match to the argument: "AUGraphOpen graph" becomes
            // "AUGraphOpen null". The node and unit arguments stay, because the double hands them
            // out even for a null graph.
            if (std::string(call) == "NewAUGraph")
                replaceFirst(line, " graph", " null");
            // Node 0 then shows in the two lines that name the node: "AUGraphNodeInfo graph 0
            // description unit" and "AUGraphSetNodeInputCallback graph 0 0".
            if (std::string(call) == "AUGraphAddNode" && line.rfind("AUGraphAddNode", 0) != 0)
                replaceFirst(line, "graph 7", "graph 0");
            // Matching the property number too leaves the AUGraphNodeInfo line alone, which ends
            // in " unit"; only the property calls change, as in "AudioUnitSetProperty null 8 1 0
            // 40".
            if (std::string(call) == "AUGraphNodeInfo")
                replaceFirst(line, " unit 8", " null 8");
        }
        EXPECT_EQ(platformDouble().calls, expected);
        std::string expectedLog = kSetUpLog;
        // The first line logged after the session's own. The five graph steps up to the callback
        // log nothing themselves, so the reports of all five land just before it.
        const std::string before = "No AudioStreamBasicDescription";
        const std::string report = assertionLine(failing.get(), message);
        // The report comes right after the failed step's own log lines, before the next step's.
        const std::map<std::string, std::string> after = {
            {"NewAUGraph", before},
            {"AUGraphAddNode", before},
            {"AUGraphOpen", before},
            {"AUGraphNodeInfo", before},
            {"AUGraphSetNodeInputCallback", before},
            {"AudioUnitSetProperty", "AudioStreamBasicDescription has been set, notice"},
        };
        // The map gives the text a report must stand in front of. AUGraphInitialize and
        // AUGraphStart are not in it: they come after the last logged line, so their reports go at
        // the end.
        if (after.count(call)) {
            expectedLog.insert(expectedLog.find(after.at(call)), report);
        } else {
            expectedLog += report;
        }
        if (std::string(call) == "AudioUnitSetProperty") {
            // The format was not taken: the second read shows it unset still.
            const std::string second = "Output Audio Unit: User input AudioStreamBasicDescription\n"
                                       " Sample Rate: 44100.000000\n"
                                       " Channels: 2\n"
                                       " Bits Per Channel: 16\n";
            // The position is searched for only now, because the report inserted above has moved
            // the block. The replacement equals the first block, as the double still holds the
            // zeros it began with.
            expectedLog.replace(expectedLog.rfind(second), second.size(),
                                "Output Audio Unit: User input AudioStreamBasicDescription\n"
                                " Sample Rate: 0.000000\n"
                                " Channels: 0\n"
                                " Bits Per Channel: 0\n");
        }
        EXPECT_EQ(log, expectedLog);
        // Without this a message missing from the source would only show up as a puzzling ":-1:"
        // in the expected report.
        EXPECT_NE(checkLine(message), -1);
        failing.reset();
    }
}

// These calls may fail without an assertion report. The log is not compared whole, because a
// failed category set, for one, logs a line of its own.
TEST_F(SoundloomSteps, UncheckedFailuresReportNothing) {
    for (const char *call :
         {"AudioSessionInitialize", "AudioSessionSetProperty", "AudioSessionAddPropertyListener",
          "AudioSessionSetActive", "AudioUnitGetProperty"}) {
        SCOPED_TRACE(call);
        resetPlatformDouble();
        auto unchecked = std::make_shared<OpenSoundloom>();
        platformDouble().failing[call] = -1;
        const std::string log = logOf([&] { unchecked->initAudioGraph(); });
        EXPECT_EQ(log.find("Assertion failure"), std::string::npos) << log;
        // Comparing the number of calls is enough to show that no step was dropped after the
        // failure.
        EXPECT_EQ(platformDouble().calls.size(), kSetUpCalls.size());
    }
}

TEST_F(SoundloomSteps, ACategoryThatIsNotLiveAudioOrAFailedReadIsLogged) {
    // Here the category is set but cannot be read back.
    platformDouble().failing["AudioSessionGetProperty"] = kAudioSessionNotInitialized;
    std::string log = logOf([&] { engine->setupAudioSession(); });
    EXPECT_EQ(log, "Could not get kAudioSessionCategory_LiveAudio\n");

    resetPlatformDouble();
    // Here the read succeeds but returns the category the double starts with, since the failed set
    // was not stored. The engine logs the same line in both cases.
    platformDouble().failing["AudioSessionSetProperty"] = kAudioSessionBadPropertySize;
    log = logOf([&] { engine->setupAudioSession(); });
    EXPECT_EQ(log, "Could not get kAudioSessionCategory_LiveAudio\n");
    // These are the first six entries of kSetUpCalls, up to AudioSessionSetActive. The failure
    // also hits the later buffer duration call, which goes through the same function.
    EXPECT_EQ(platformDouble().calls.size(), 6u) << "the set-up goes on";
}

TEST_F(SoundloomSteps, TheAssertionHandlerLogsOneMessageAndReturns) {
    // Any address will do: the class name is passed separately as text, and the object only
    // supplies the pointer in the message.
    const int object = 0;
    const std::string log = logOf([&] {
        // The handler is called directly, without an engine step that fails. Reaching the
        // comparison below is what shows that it returns.
        NSAssertionHandler::currentHandler()->handleFailureInMethod(
            "initAudioGraph", "Soundloom", &object, "Classes/Soundloom.cpp", 42, "Broken.");
    });
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "*** Assertion failure in initAudioGraph of <Soundloom: %p>, "
                  "Classes/Soundloom.cpp:42: Broken.\n",
                  static_cast<const void *>(&object));
    EXPECT_EQ(log, expected);
}

TEST_F(SoundloomSteps, LoadFileCopiesTheCountAndResetsTheSongState) {
    const std::string path = writeTestSong("tidewell-steps-song.wav", 44100);
    engine->setReelstore(std::make_shared<Reelstore>());
    engine->reelstore()->init();
    // These three start from values that a reset must change or a stray reset would reveal: 99
    // must go to 0, SongFinished must turn false, and isPlaying must still be true afterwards.
    engine->packetsPlayed = 99;
    engine->SongFinished = true;
    engine->isPlaying = true;
    const std::string log = logOf([&] { engine->loadFile(path); });
    // Searched for rather than compared whole, so other lines logged during the load do not
    // matter. The count is in frames: 44,100 for this one-second song.
    EXPECT_NE(log.find("44100 packets\n"), std::string::npos) << log;
    EXPECT_EQ(engine->packetCount, 44100u);
    EXPECT_EQ(engine->packetsPlayed.load(), 0u);
    EXPECT_TRUE(engine->isSongLoaded);
    EXPECT_FALSE(engine->SongFinished.load());
    EXPECT_TRUE(engine->isPlaying.load()) << "loadFile leaves isPlaying alone";
    std::remove(path.c_str());
}

TEST_F(SoundloomSteps, ASongSourceCountOfMinusOneIsLoggedAsMinusOne) {
    engine->setReelstore(std::make_shared<Reelstore>());
    engine->reelstore()->init();
    // A path that does not exist makes the song source report a count of -1, which the engine has
    // to keep signed.
    const std::string log = logOf([&] { engine->loadFile("/nonexistent/tidewell/song.mp3"); });
    ASSERT_EQ(engine->reelstore()->packetCount, -1);
    EXPECT_EQ(engine->packetCount, -1) << "kept whole: no length to reach";
    // The newlines on both sides make "-1 packets" a line of its own, so a longer number ending in
    // these characters cannot match.
    EXPECT_NE(log.find("\n-1 packets\n"), std::string::npos) << log;
}

TEST_F(SoundloomSteps, LoadFileWithoutASongSourceDoesNothing) {
    // An empty log shows that the load ends before its packets line, not just that the song is
    // left unmarked.
    const std::string log = logOf([&] { engine->loadFile("/some/song.mp3"); });
    EXPECT_EQ(log, "");
    EXPECT_FALSE(engine->isSongLoaded);
}

// The transport table: each press from a given state.
TEST_F(SoundloomSteps, EachPressFollowsTheTransportTable) {
    // One row is a state before the press, the exact graph calls it must cause, and both playing
    // flags after it. The last field is not checked in rows without a source.
    struct Row {
        const char *name;
        bool playing;
        bool finished;
        bool withSource;
        Calls calls;
        bool playingAfter;
        uint8_t sourcePlayingAfter;
    };
    // A press that starts play stops the graph before starting it again, and one that pauses only
    // stops it. Once the song has finished, a press makes no call and turns no flag; a missing
    // source changes nothing in the graph calls.
    const Row rows[] = {
        {"first press", false, false, true, {"AUGraphStop graph", "AUGraphStart graph"}, true, 1},
        {"second press", true, false, true, {"AUGraphStop graph"}, false, 0},
        {"press while finished, paused", false, true, true, {}, false, 1},
        {"press while finished, playing", true, true, true, {}, true, 1},
        {"press with no song source",
         false,
         false,
         false,
         {"AUGraphStop graph", "AUGraphStart graph"},
         true,
         0},
        {"second press with no song source", true, false, false, {"AUGraphStop graph"}, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        resetPlatformDouble();
        auto pressed = std::make_shared<OpenSoundloom>();
        // The handle is put in directly instead of through initAudioGraph, so the record holds
        // only what the press does.
        pressed->graph = doubleGraph();
        auto source = std::make_shared<Reelstore>();
        source->init();
        // The song source's flag starts opposite to the engine's when the engine plays, as after
        // a first press.
        source->isPlaying = row.playing ? 1 : 0;
        // With the song finished the source's flag is 1 even where the engine is paused, so a
        // press that wrongly turned it would leave 0.
        if (row.finished)
            source->isPlaying = 1;
        if (row.withSource)
            pressed->setReelstore(source);
        pressed->isPlaying = row.playing;
        pressed->SongFinished = row.finished;
        pressed->playOrPause();
        EXPECT_EQ(platformDouble().calls, row.calls);
        EXPECT_EQ(pressed->isPlaying.load(), row.playingAfter);
        EXPECT_EQ(pressed->SongFinished.load(), row.finished);
        if (row.withSource) {
            EXPECT_EQ(source->isPlaying.load(), row.sourcePlayingAfter);
        }
        pressed->graph = nullptr;
        pressed.reset();
    }
}

// The song source's flag turns only while the graph is stopped: a turn in the middle of a slice,
// between a left and a right pull, would swap the channels for the rest of the song.
TEST_F(SoundloomSteps, TheSongSourceTurnsOnlyWhileTheGraphIsStopped) {
    auto source = std::make_shared<Reelstore>();
    source->init();
    engine->setReelstore(source);
    engine->graph = doubleGraph();
    bool running = true; // the graph runs from initAudioGraph on
    bool turnedWhileRunning = false;
    uint8_t flag = source->isPlaying;
    // The flag is compared before running is updated, so each call is judged by the state that led
    // up to it. A turn ahead of AUGraphStop is caught because running is still true; one between
    // the stop and AUGraphStart passes because it is false.
    platformDouble().onCall = [&](const std::string &call) {
        turnedWhileRunning |= running && source->isPlaying != flag;
        flag = source->isPlaying;
        running = call == "AUGraphStart" ? true : call == "AUGraphStop" ? false : running;
    };
    for (int press = 0; press < 4; ++press) {
        engine->playOrPause();
        // Catches a turn made after the last call of a press, for instance after AUGraphStart,
        // where no further hook would see it in time.
        turnedWhileRunning |= running && source->isPlaying != flag;
        flag = source->isPlaying;
    }
    EXPECT_FALSE(turnedWhileRunning);
    // Play, pause, play, pause: three calls for each pair, with the source turned between a stop
    // and a start or after the last stop.
    EXPECT_EQ(platformDouble().calls,
              (Calls{"AUGraphStop graph", "AUGraphStart graph", "AUGraphStop graph",
                     "AUGraphStop graph", "AUGraphStart graph", "AUGraphStop graph"}));
    // The hook refers to locals of this test, while the engine is destroyed later, in TearDown; it
    // has to be gone before those locals are.
    platformDouble().onCall = nullptr;
    engine->graph = nullptr;
}

// One slice through the callback as the graph would run it.
std::vector<int16_t> renderSlice(Soundloom *engine, UInt32 frames) {
    // Filled with a value other than zero, so that silence in the result can only have been
    // written by the callback.
    std::vector<int16_t> samples(2 * size_t(frames), 0x5555);
    // One buffer of two interleaved channels at 4 bytes a frame: 128 frames take 512 bytes.
    AudioBufferList list{1, {{2, frames * 4, samples.data()}}};
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp timeStamp{};
    audioOutputCallback(engine, &flags, &timeStamp, 0, frames, &list);
    return samples;
}

// A slice under way when a press stops the graph (the double runs one inside AUGraphStop) plays
// and counts under the flags it started with: the flags turn after the stop. Here no slice runs
// while the pause waits for its fade-out, so the wait gives up, bounded, and the slice inside the
// stop is the fade-out's start; the resume fades in on the very next frame.
TEST_F(SoundloomSteps, ASliceUnderWayAtAPressCountsUnderTheFlagsItStartedWith) {
    constexpr int32_t R = Soundloom::kRampFrames;
    const std::string path = writeTestSong("tidewell-steps-song.wav", 4410);
    engine->setReelstore(openTestSong(path));
    logOf([&] { engine->loadFile(path); });
    std::remove(path.c_str());
    engine->graph = doubleGraph();
    std::vector<int16_t> inStop;
    platformDouble().onCall = [&](const std::string &call) {
        if (call == "AUGraphStop" && engine) // not in the teardown
            inStop = renderSlice(engine.get(), 128);
    };
    // Checks both channels of slice frame k against one song frame. At full level the bare sample
    // is expected; at any other the ramp's own scaling gives the value, so the test does not
    // repeat that arithmetic.
    auto frameIs = [](const std::vector<int16_t> &slice, size_t k, uint64_t frame, int32_t level) {
        const int16_t left = songSample(frame), right = int16_t(-songSample(frame));
        return slice[2 * k] ==
                   (level == Soundloom::kFullLevel ? left : Soundloom::rampSample(left, level)) &&
               slice[2 * k + 1] ==
                   (level == Soundloom::kFullLevel ? right : Soundloom::rampSample(right, level));
    };

    engine->playOrPause(); // first press: the graph runs silent, and stops for the turn
    // The slice inside the stop still saw the old flags, so it is silent and the count stays at 0.
    // The song therefore loses no frames to it.
    EXPECT_EQ(inStop, std::vector<int16_t>(256, 0)) << "the song source was not playing yet";
    EXPECT_EQ(engine->packetsPlayed.load(), 0u) << "counted under the old flag";
    // This slice starts at song frame 0 with no fade-in: only a resume after a pause ramps up.
    std::vector<int16_t> first = renderSlice(engine.get(), 128);
    for (size_t k = 0; k < 128; ++k)
        ASSERT_TRUE(frameIs(first, k, k, Soundloom::kFullLevel)) << "the first frame as it is";

    const auto pressed = std::chrono::steady_clock::now();
    engine->playOrPause(); // pause
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(2))
        << "no callback ran: the wait for the fade is bounded";
    EXPECT_FALSE(engine->isPlaying.load());
    // The fade-out goes on where the last slice ended: k = 0 is song frame 128 at level R, and k =
    // 127 is song frame 255 at level R - 127.
    for (size_t k = 0; k < 128; ++k)
        ASSERT_TRUE(frameIs(inStop, k, 128 + k, int32_t(R - k))) << "fade-out frame " << k;
    EXPECT_EQ(engine->packetsPlayed.load(), 256u) << "the slice under way counts: it played";

    engine->playOrPause(); // resume
    EXPECT_EQ(inStop, std::vector<int16_t>(256, 0)) << "the song source was paused";
    // The source was still paused during this stop, so the count holds at 128 + 128 = 256, which
    // is the song frame the resume has to start on.
    EXPECT_EQ(engine->packetsPlayed.load(), 256u) << "the slice under way played nothing";
    std::vector<int16_t> in = renderSlice(engine.get(), 128);
    // The fade-in climbs from level 1 at song frame 256 to level 128 at frame 383, although the
    // fade-out was cut off after its first 128 frames. Nothing is skipped or played twice.
    for (size_t k = 0; k < 128; ++k)
        ASSERT_TRUE(frameIs(in, k, 256 + k, int32_t(k + 1))) << "fade-in frame " << k;
    EXPECT_EQ(engine->packetsPlayed.load(), 384u);
    platformDouble().onCall = nullptr;
    engine->graph = nullptr;
}

TEST_F(SoundloomSteps, TheTeardownStopsTheGraphBeforeLettingTheSongSourceGo) {
    auto source = std::make_shared<Reelstore>();
    source->init();
    engine->setReelstore(source);
    // A weak pointer watches the source without keeping it alive. With the test's own reference
    // dropped next, the engine is the only owner left.
    std::weak_ptr<Reelstore> watched = source;
    source.reset();
    engine->graph = doubleGraph();
    std::vector<bool> sourceAliveAt;
    // Notes at each teardown call whether the source still exists, since a callback under way
    // could still be pulling samples from it until the graph has stopped.
    platformDouble().onCall = [&](const std::string &) {
        sourceAliveAt.push_back(!watched.expired());
    };
    engine.reset();
    EXPECT_EQ(platformDouble().calls, (Calls{"AUGraphStop graph", "AUGraphUninitialize graph",
                                             "AUGraphClose graph", "DisposeAUGraph graph"}));
    // One entry for each of the four calls: the source outlives even the disposal of the graph and
    // is gone once the engine is.
    EXPECT_EQ(sourceAliveAt, (std::vector<bool>{true, true, true, true}));
    EXPECT_TRUE(watched.expired());
}

TEST_F(SoundloomSteps, SettingTheSameSongSourceAgainIsHarmless) {
    auto source = std::make_shared<Reelstore>();
    source->init();
    engine->setReelstore(source);
    engine->setReelstore(source);
    EXPECT_EQ(engine->reelstore(), source.get());
    // One reference is the test's and one the engine's: setting the same source twice neither adds
    // a third nor frees it in between.
    EXPECT_EQ(source.use_count(), 2);
    engine->setReelstore(nullptr);
    EXPECT_EQ(source.use_count(), 1);
}

TEST_F(SoundloomSteps, TheInterruptionListenerLogsBeginAndEndOnly) {
    // The client data is null in all these calls, so the listener has to log without an engine.
    EXPECT_EQ(logOf([] { sessionInterruptionListener(nullptr, kAudioSessionBeginInterruption); }),
              "begin interuption\n");
    EXPECT_EQ(logOf([] { sessionInterruptionListener(nullptr, kAudioSessionEndInterruption); }),
              "end interuption\n");
    // Values other than begin and end must log nothing, whether just past the known ones or the
    // largest a UInt32 holds.
    EXPECT_EQ(logOf([] { sessionInterruptionListener(nullptr, 2); }), "");
    EXPECT_EQ(logOf([] { sessionInterruptionListener(nullptr, 0xffffffffu); }), "");
}

TEST_F(SoundloomSteps, ThePropertyListenerPrintsItsLineForEveryCall) {
    const UInt32 reason = kAudioSessionRouteChangeReason_OldDeviceUnavailable;
    const std::string out = stdoutOf([&] {
        sessionPropertyListener(engine.get(), kAudioSessionProperty_AudioRouteChange, 4, &reason);
        // An unrelated property with no client data, size or value gets the same line as a route
        // change, so the listener may not rely on any of its arguments.
        sessionPropertyListener(nullptr, FourCC("what"), 0, nullptr);
    });
    EXPECT_EQ(out, "property listener\nproperty listener\n");
    // Even a lost output device causes no session or graph call from this listener.
    EXPECT_EQ(platformDouble().calls, Calls{});
}

} // namespace
