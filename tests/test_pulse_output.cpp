// The PulseAudio backend against a real pulseaudio daemon that each test starts: the frames arrive
// bit-exact and in order at the null sink's monitor, a stop fades out from the server's read
// index, takes back what it had not read and corks, a start plays that first with nothing lost or
// repeated, a lost server or stream is told, a new default moves the stream. Test thread; the
// render and notify functions below run on the backend's mainloop thread.
#include "platform/audio/output/PulseOutput.h"

#include "platform/audio/FadeRamp.h"
#include "tests/pulse/pulse_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The test's output: frame k of what is rendered (k from 1) is the 32-bit word k, so that the
// recording shows every frame's place; silent, it renders zeros and counts nothing.
struct Counter {
    // Starts at 1 because a zero word means silence in the recording. It holds the number of the
    // next frame to render.
    std::atomic<uint32_t> next{1};
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> silent{false};
    // Written by the two callbacks on each call, so that the loss test can compare which thread
    // each ran on.
    std::atomic<pid_t> renderThread{0}, notifyThread{0};
    // Guards events alone; the atomics above are read without it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<TwOutputEvent> events;

    // With next at 513 after 512 frames this gives 512, which is both the number of frames
    // rendered and the number of the last one.
    uint32_t rendered() const { return next.load() - 1; }
    size_t count(TwOutputEvent event) {
        std::lock_guard<std::mutex> hold(lock);
        return size_t(std::count(events.begin(), events.end(), event));
    }
    // Searches every event since the counter was made, not just new ones, so an event that came
    // before the call returns true at once and none can be missed between a test's action and its
    // wait.
    bool waitFor(TwOutputEvent event, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, timeout, [&] {
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
};

void renderCounter(void *core, uint8_t *buffer, UInt32 frames) {
    auto *c = static_cast<Counter *>(core);
    // Counted before the silent check, so calls moves during silence too, when rendered() stands
    // still.
    c->calls.fetch_add(1);
    c->renderThread.store(gettid());
    auto *out = reinterpret_cast<uint32_t *>(buffer); // the server's buffers are aligned
    // Leaves next untouched, so the first frame after a silence carries the number right after the
    // last sounding one.
    if (c->silent.load()) {
        std::fill(out, out + frames, 0u);
        return;
    }
    // Takes the whole block's numbers in one step: 512 frames from 1 use 1 to 512 and leave 513
    // for the next call. rendered() therefore already counts a block that is still being filled.
    const uint32_t first = c->next.fetch_add(frames);
    for (UInt32 i = 0; i < frames; ++i)
        out[i] = first + i;
}

void notifyCounter(void *core, TwOutputEvent event) {
    auto *c = static_cast<Counter *>(core);
    // Stored before the event is pushed under the lock, so a test that has seen the event through
    // waitFor also sees the thread that told it.
    c->notifyThread.store(gettid());
    std::lock_guard<std::mutex> hold(c->lock);
    c->events.push_back(event);
    c->changed.notify_all();
}

AudioStreamBasicDescription pcm(double rate, UInt32 channels, UInt32 bits, UInt32 flags) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = flags | kAudioFormatFlagIsPacked;
    // Packed PCM has no padding, and one packet is one frame: 2 channels of 16 bits give 2 * 16 /
    // 8 = 4 bytes for both fields.
    f.mBytesPerFrame = f.mBytesPerPacket = channels * bits / 8;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    return f;
}

// At 4 bytes a frame, one frame is as wide as the counter's 32-bit word, so each word of a
// recording stands for one frame.
const AudioStreamBasicDescription kEngineFormat =
    pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger);

// The spec keeps only the counter's address, so the counter must outlive any device opened with
// it. In the tests it is a fixture member while the devices are locals of the test body, which go
// first.
TwOutputSpec specFor(Counter &counter, const AudioStreamBasicDescription &format = kEngineFormat) {
    TwOutputSpec spec;
    spec.format = format;
    spec.periodFrames = 512;
    spec.applicationName = "Tidewell";
    spec.iconName = "org.tidewell.Tidewell";
    spec.mediaRole = "Music";
    spec.mediaName = "Midnight Ride";
    spec.render = renderCounter;
    spec.notify = notifyCounter;
    spec.core = &counter;
    return spec;
}

// The recording's runs of frames in order, each at least kAnchorFrames long, by the numbers of
// the frames rendered: what no fade changed.
struct Span {
    uint32_t first, last;
};
constexpr size_t kAnchorFrames = 64;
std::vector<Span> runsInOrder(const std::vector<uint32_t> &recording) {
    std::vector<Span> runs;
    for (size_t i = 0, j = 0; i < recording.size(); i = j) {
        for (j = i + 1; recording[i] != 0 && j < recording.size(); ++j)
            if (recording[j] != recording[j - 1] + 1)
                break;
        if (recording[i] != 0 && j - i >= kAnchorFrames)
            runs.push_back({recording[i], recording[j - 1]});
    }
    return runs;
}

// Whether the recording holds frames 1 to `last` in order, silence around them, but for the fades
// of the stops and starts between: at each, at most the frames of two ramps (the fade-out of what
// the server had not read, the fade-in of what the stop took back) changed or missing, and none
// repeated; and the last ramp before `last` faded out.
bool heardInOrder(const std::vector<uint32_t> &recording, uint32_t last, std::string *problem) {
    const std::vector<Span> runs = runsInOrder(recording);
    if (runs.empty() || runs.front().first != 1) {
        *problem = "the recording does not begin with frame 1";
        return false;
    }
    size_t inRuns = runs.front().last;
    for (size_t k = 1; k < runs.size(); ++k) {
        const std::string where = " after frame " + std::to_string(runs[k - 1].last);
        if (runs[k].first <= runs[k - 1].last) {
            *problem = "frames from " + std::to_string(runs[k].first) + " repeated" + where;
            return false;
        }
        if (runs[k].first - runs[k - 1].last - 1 > 2 * uint32_t(kTwRampFrames)) {
            *problem =
                std::to_string(runs[k].first - runs[k - 1].last - 1) + " frames lost" + where;
            return false;
        }
        inRuns += runs[k].last - runs[k].first + 1;
    }
    const size_t sounding = size_t(std::count_if(recording.begin(), recording.end(),
                                                 [](uint32_t frame) { return frame != 0; }));
    if (sounding - inRuns > runs.size() * 2 * kTwRampFrames) {
        *problem = std::to_string(sounding - inRuns) + " frames of sound out of order";
        return false;
    }
    if (runs.back().last > last || runs.back().last + kTwRampFrames < last) {
        *problem = "the recording ends at frame " + std::to_string(runs.back().last) + " of " +
                   std::to_string(last);
        return false;
    }
    return true;
}

// What pactl says of the one sink input, the stream.
std::string sinkInput(const pulse::Server &server) {
    return server.run("pactl list sink-inputs");
}

// Polls every 20 ms and tries the condition at least once. The deadline is looked at only between
// tries, so a condition that runs pactl can carry the wait past the timeout.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class PulseOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // server.
        ASSERT_TRUE(server.started()) << "the test's pulseaudio did not start";
        // Must come before any open: the backend is a client inside this process, and libpulse
        // finds its server through the environment.
        server.enterEnvironment();
    }

    bool corked() const { return sinkInput(server).find("Corked: yes") != std::string::npos; }

    // Once a stop has corked the stream: the last frame heard, rendered and not taken back.
    uint32_t heardByTheCork(const TwOutputDevice &device) {
        EXPECT_TRUE(waitUntil([&] { return corked(); }, 2000ms)) << sinkInput(server);
        return counter.rendered() - device.framesHeldBack();
    }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed open
    // therefore comes back as null, and callers assert on the device before they use it.
    std::unique_ptr<TwOutputDevice> open(const TwOutputSpec &spec) {
        std::string why;
        auto device = kTwPulseBackend.open(spec, &why);
        EXPECT_TRUE(device) << why;
        return device;
    }

    // Plays until at least the frames given more have been rendered.
    bool play(uint32_t frames) {
        // Relative to what was rendered before, so it also works after a resume or a reopen, when
        // the counter goes on. Reaching the target means the frames were handed over, not that
        // they were heard: some may still be queued.
        const uint32_t target = counter.rendered() + frames;
        return waitUntil([&] { return counter.rendered() >= target; }, 3000ms);
    }

    pulse::Server server;
    Counter counter;
};

TEST_F(PulseOutput, FramesArriveBitExactInOrderFromAStreamThatSaysWhoItIs) {
    pulse::Recording recording(server, "tw_null", server.dir() + "/recording.raw");
    auto device = open(specFor(counter));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->description(), "PulseAudio stream");
    EXPECT_EQ(device->deviceName(), "Tidewell test sink");
    EXPECT_GT(device->periodFrames(), 0u);
    EXPECT_GT(device->drainMilliseconds(), 0u);
    EXPECT_EQ(counter.calls.load(), 0u) << "rendered before the start";

    device->start();
    ASSERT_TRUE(play(44100));
    const std::string inputs = sinkInput(server);
    for (const char *property :
         {"application.name = \"Tidewell\"", "application.icon_name = \"org.tidewell.Tidewell\"",
          "media.role = \"music\"", "media.name = \"Midnight Ride\"", "Corked: no"})
        EXPECT_NE(inputs.find(property), std::string::npos) << property << " in\n" << inputs;
    EXPECT_TRUE(inputs.find(": s16le 2ch 44100Hz") != std::string::npos) << inputs;

    device->stop();
    const uint32_t last = heardByTheCork(*device);
    std::string problem;
    EXPECT_TRUE(
        recording.waitFor([&](const auto &r) { return heardInOrder(r, last, &problem); }, 8000))
        << problem;
}

// A stop fades out from the server's read index: the frames after the fade are exactly those the
// server had not read, which the device holds back (framesHeldBack) and plays first at the next
// start, fading in.
TEST_F(PulseOutput, AStopTakesBackWhatTheServerHasNotReadAndTheStartPlaysItFirst) {
    pulse::Recording recording(server, "tw_null", server.dir() + "/recording.raw");
    auto device = open(specFor(counter));
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->fadesStops()) << "before its first start";
    device->start();
    EXPECT_TRUE(device->fadesStops());
    ASSERT_TRUE(play(44100));
    device->stop();
    const uint32_t heard = heardByTheCork(*device);
    const uint32_t held = counter.rendered() - heard;
    EXPECT_GT(held, 0u) << "nothing was taken back";
    EXPECT_LT(held, TwPulseDefaultBuffer(44100).targetFrames);
    device->start();
    ASSERT_TRUE(play(22050));
    EXPECT_EQ(device->framesHeldBack(), 0u) << "still held back while playing";
    device->stop();
    const uint32_t last = heardByTheCork(*device);

    std::string problem;
    ASSERT_TRUE(
        recording.waitFor([&](const auto &r) { return heardInOrder(r, last, &problem); }, 8000))
        << problem;
    const std::vector<Span> runs = runsInOrder(recording.frames());
    ASSERT_GE(runs.size(), 2u);
    std::printf("Held back at the stop: %u frames; in order up to frame %u, again from %u; "
                "heard up to %u\n",
                held, runs[0].last, runs[1].first, heard);
    EXPECT_LE(runs[0].last, heard) << "a frame taken back was heard";
    EXPECT_GE(runs[0].last + kTwRampFrames, heard) << "the fade-out is longer than its ramp";
    EXPECT_GT(runs[1].first, heard) << "a frame heard was played again";
    EXPECT_LE(runs[1].first, heard + kTwRampFrames + 1) << "the fade-in is longer than its ramp";
}

TEST_F(PulseOutput, StopCorksWithoutRenderingAndStartResumesWithNothingLostOrRepeated) {
    pulse::Recording recording(server, "tw_null", server.dir() + "/recording.raw");
    auto device = open(specFor(counter));
    ASSERT_TRUE(device);
    device->start();
    ASSERT_TRUE(play(22050));

    device->stop();
    const uint64_t callsAtStop = counter.calls.load();
    EXPECT_TRUE(waitUntil([&] { return corked(); }, 2000ms)) << sinkInput(server);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.calls.load(), callsAtStop) << "rendered while stopped";

    // A resume after the stream corked, then a stop and a start back to back (as a press that
    // plays does) while what was written is still queued.
    device->start();
    ASSERT_TRUE(play(22050));
    device->stop();
    device->start();
    ASSERT_TRUE(play(22050));
    device->stop();
    device->start();
    device->stop();

    const uint32_t last = heardByTheCork(*device);
    std::string problem;
    EXPECT_TRUE(
        recording.waitFor([&](const auto &r) { return heardInOrder(r, last, &problem); }, 8000))
        << problem;
}

// A silent stream's queue is flushed at a start, and what follows plays with nothing of it lost.
TEST_F(PulseOutput, AStartAfterSilenceLosesNothingThatFollows) {
    pulse::Recording recording(server, "tw_null", server.dir() + "/recording.raw");
    auto device = open(specFor(counter));
    ASSERT_TRUE(device);
    counter.silent = true;
    device->start();
    ASSERT_TRUE(waitUntil([&] { return counter.calls.load() > 10; }, 3000ms));
    device->stop();
    counter.silent = false;
    device->start();
    ASSERT_TRUE(play(22050));
    device->stop();
    const uint32_t last = heardByTheCork(*device);
    std::string problem;
    EXPECT_TRUE(
        recording.waitFor([&](const auto &r) { return heardInOrder(r, last, &problem); }, 8000))
        << problem;
}

struct Loss {
    // Becomes part of the gtest case name, so it may hold only letters, digits and underscores.
    const char *name;
    std::function<void(pulse::Server &)> cause;
};

class PulseOutputLoss : public PulseOutput, public ::testing::WithParamInterface<Loss> {};

TEST_P(PulseOutputLoss, IsToldOnceAndAReopenPlays) {
    auto device = open(specFor(counter));
    ASSERT_TRUE(device);
    device->start();
    ASSERT_TRUE(play(4410));
    EXPECT_FALSE(device->lost());

    // An ASSERT that fails inside the cause returns from that function only; the test goes on to
    // the waits below.
    GetParam().cause(server);
    EXPECT_TRUE(counter.waitFor(TwOutputEvent::lost, 3000ms));
    EXPECT_TRUE(device->lost());
    // Gives a second, unwanted event time to arrive before the events are counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counter.count(TwOutputEvent::lost), 1u);
    EXPECT_EQ(counter.notifyThread.load(), counter.renderThread.load())
        << "told from another thread than the mainloop's";
    device.reset();

    // pactl info prints nothing to its output when it reaches no server. After StreamKilled the
    // daemon still answers, so it is not started again.
    if (server.run("pactl info").empty()) { // the server went: it comes back
        ASSERT_TRUE(server.start());
    }
    auto again = open(specFor(counter));
    ASSERT_TRUE(again);
    again->start();
    EXPECT_TRUE(play(4410));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulseOutputLoss,
    ::testing::Values(Loss{"ServerStopped", [](pulse::Server &s) { ASSERT_TRUE(s.stop()); }},
                      Loss{"ServerKilled",
                           [](pulse::Server &s) {
                               // SIGKILL gives the daemon no chance to say goodbye to its clients,
                               // unlike the ordinary stop of the case above.
                               s.run("kill -KILL $(cat '" + s.dir() + "/pulseaudio.pid')");
                           }},
                      Loss{"StreamKilled",
                           [](pulse::Server &s) {
                               // The first column is the stream's index; the newline is removed
                               // because the index is put into the next command.
                               const std::string index =
                                   s.run("pactl list short sink-inputs | cut -f1 | tr -d '\\n'");
                               ASSERT_FALSE(index.empty());
                               s.run("pacmd kill-sink-input " + index);
                           }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PulseOutput, ANewDefaultMovesTheStreamAndANewSinkIsTold) {
    auto device = open(specFor(counter));
    ASSERT_TRUE(device);
    device->start();
    ASSERT_TRUE(play(4410));

    server.run("pactl set-default-sink tw_other");
    EXPECT_TRUE(counter.waitFor(TwOutputEvent::deviceChanged, 3000ms));
    // Read right after the event without a wait, so the backend must have the new name in place
    // before it tells of the change.
    EXPECT_EQ(device->deviceName(), "Tidewell other sink");
    const std::string otherIndex = server.run("pactl list short sinks | grep tw_other | cut -f1");
    // The second column of a sink input is the index of the sink it plays on. Equality with
    // tw_other's index shows that the server really moved the stream, not just that the backend
    // reports another name.
    EXPECT_EQ(server.run("pactl list short sink-inputs | cut -f2"), otherIndex);
    EXPECT_TRUE(play(4410)) << "no longer plays after the move";

    server.run("pactl load-module module-null-sink sink_name=tw_third");
    EXPECT_TRUE(counter.waitFor(TwOutputEvent::deviceAdded, 3000ms));
    EXPECT_FALSE(device->lost());
}

struct Format {
    const char *name;
    AudioStreamBasicDescription format;
    const char *shown; // by pactl; null: not playable
};

class PulseOutputFormat : public PulseOutput, public ::testing::WithParamInterface<Format> {};

TEST_P(PulseOutputFormat, OpensInTheSpecsFormatOrSaysWhyNot) {
    std::string why;
    auto device = kTwPulseBackend.open(specFor(counter, GetParam().format), &why);
    // A refused format must give both no device and a reason.
    if (GetParam().shown == nullptr) {
        EXPECT_FALSE(device);
        EXPECT_FALSE(why.empty());
        return;
    }
    ASSERT_TRUE(device) << why;
    device->start();
    EXPECT_TRUE(waitUntil([&] { return counter.calls.load() > 2; }, 3000ms));
    const std::string inputs = sinkInput(server);
    // The leading colon and space tie the match to the start of a listed value, so the whole
    // sample specification is compared from its format name on.
    EXPECT_NE(inputs.find(": " + std::string(GetParam().shown)), std::string::npos) << inputs;
}

// PulseAudio has an unsigned 8-bit sample format but no signed one, which makes S8 the case that
// must be refused while U8 opens.
INSTANTIATE_TEST_SUITE_P(
    Cases, PulseOutputFormat,
    ::testing::Values(
        Format{"S16Stereo", kEngineFormat, "s16le 2ch 44100Hz"},
        Format{"FloatMono48k", pcm(48000, 1, 32, kAudioFormatFlagIsFloat), "float32le 1ch 48000Hz"},
        Format{"S32BigEndian",
               pcm(22050, 2, 32, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian),
               "s32be 2ch 22050Hz"},
        Format{"U8", pcm(8000, 1, 8, 0), "u8 1ch 8000Hz"},
        Format{"S8", pcm(8000, 1, 8, kAudioFormatFlagIsSignedInteger), nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PulseOutput, NoServerIsSaidQuickly) {
    ASSERT_TRUE(server.stop());
    EXPECT_FALSE(kTwPulseBackend.serverPresent());
    std::string why;
    const auto began = std::chrono::steady_clock::now();
    auto device = kTwPulseBackend.open(specFor(counter), &why);
    EXPECT_FALSE(device);
    // Bounds the whole open, so a backend that sat waiting for a server to appear would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    EXPECT_NE(why.find("no PulseAudio server"), std::string::npos) << why;
}

struct Presence {
    const char *name;
    std::map<std::string, std::string> env; // "RUN" stands for the server's runtime directory
    bool present;
};

class PulseServerPresent : public PulseOutput, public ::testing::WithParamInterface<Presence> {};

TEST_P(PulseServerPresent, FollowsWhereLibpulseLooks) {
    const std::string run = server.dir() + "/run";
    // Clears what the fixture's set-up or the surrounding session left, so that the case's own
    // variables alone decide the result.
    for (const char *name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR"})
        unsetenv(name);
    // Copies each pair, since value is edited below and the parameter is const.
    for (auto [name, value] : GetParam().env) {
        // Replaces every RUN, searching from the start each time: with the directory /tmp/x,
        // unix:RUN/pulse/native becomes unix:/tmp/x/run/pulse/native. The loop ends only if the
        // directory's own path does not contain RUN.
        for (size_t at; (at = value.find("RUN")) != std::string::npos;)
            value.replace(at, 3, run);
        setenv(name.c_str(), value.c_str(), 1);
    }
    // The daemon is running in every case, so a false here comes from where the variables point,
    // not from a missing server.
    EXPECT_EQ(kTwPulseBackend.serverPresent(), GetParam().present);
}

// The cases fix the order of lookup: PULSE_SERVER wins even when it leads nowhere and the runtime
// path is good, and one live entry in its list is enough. PULSE_RUNTIME_PATH names the directory
// of the socket itself, XDG_RUNTIME_DIR the one above it. A tcp address has no socket file to look
// for and counts as present.
INSTANTIATE_TEST_SUITE_P(
    Cases, PulseServerPresent,
    ::testing::Values(
        Presence{"UnixServer", {{"PULSE_SERVER", "unix:RUN/pulse/native"}}, true},
        Presence{"PathServer", {{"PULSE_SERVER", "RUN/pulse/native"}}, true},
        Presence{"MissingServer", {{"PULSE_SERVER", "unix:/nonexistent/native"}}, false},
        Presence{"SecondOfTwo",
                 {{"PULSE_SERVER", "unix:/nonexistent/native unix:RUN/pulse/native"}},
                 true},
        Presence{"RemoteServer", {{"PULSE_SERVER", "tcp:localhost:4713"}}, true},
        Presence{"ServerOverRuntime",
                 {{"PULSE_SERVER", "/nonexistent"}, {"PULSE_RUNTIME_PATH", "RUN/pulse"}},
                 false},
        Presence{"RuntimePath", {{"PULSE_RUNTIME_PATH", "RUN/pulse"}}, true},
        Presence{"XdgRuntime", {{"XDG_RUNTIME_DIR", "RUN"}}, true},
        Presence{"OtherXdgRuntime", {{"XDG_RUNTIME_DIR", "/nonexistent"}}, false},
        Presence{"Nothing", {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
