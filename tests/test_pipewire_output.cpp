// The PipeWire backend on a private PipeWire server that each test starts itself, driven directly
// with a render function of the test's own (a counter), the null sink's monitor recorded by parec
// at a long latency. Test thread; the render function: the stream's data thread.
#include "platform/audio/output/PipeWireOutput.h"

#include "tests/pipewire/pipewire_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Frame n of the counter: both channels non-zero, so that silence is never a frame of it.
uint32_t counterFrame(uint64_t n) {
    return uint32_t(n % 65535 + 1) | uint32_t((n / 65535) % 65535 + 1) << 16;
}

// What the test's render function plays: the counter while sounding, silence otherwise.
struct Source {
    std::atomic<bool> sounding{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> soundFrames{0}; // counter frames rendered so far
    std::atomic<UInt32> lastFrames{0};    // the frames of the last call
    std::atomic<int> events[3] = {};      // notify's, by TwOutputEvent
};

// Its first call makes the thread real-time where the process may, as the core does, so that a
// busy machine does not make the counter skip a cycle.
void render(void *context, uint8_t *buffer, UInt32 frames) {
    static thread_local const bool raised = [] {
        sched_param param{};
        param.sched_priority = 20;
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }();
    (void)raised;
    auto *source = static_cast<Source *>(context);
    auto *out = reinterpret_cast<uint32_t *>(buffer);
    const bool sounding = source->sounding.load();
    const uint64_t first = source->soundFrames.load(std::memory_order_relaxed);
    for (UInt32 i = 0; i < frames; ++i)
        out[i] = sounding ? counterFrame(first + i) : 0;
    if (sounding)
        source->soundFrames.store(first + frames);
    source->lastFrames.store(frames);
    source->calls.fetch_add(1);
}

void notify(void *context, TwOutputEvent event) {
    static_cast<Source *>(context)->events[int(event)].fetch_add(1);
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A sink's monitor recorded by parec at a long latency into a file, so that the recorder does
// not hold the sink at a short quantum; what it records arrives in pieces of about a second.
class Recorder {
  public:
    Recorder(const std::string &sink, const std::string &path) : path_(path) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const std::string device = "--device=" + sink + ".monitor";
        const char *argv[] = {
            "parec",        "--latency-msec=1000", device.c_str(), "--format=s16le",
            "--rate=44100", "--channels=2",        "--raw",        nullptr};
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char **>(argv), environ) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Recording once its first piece (of silence) has come.
        waitFor([&] { return e2e::fileSize(path_) > 0; }, 10s);
    }
    ~Recorder() { stop(); }

    pipewire::Frames frames() const { return e2e::readFrames(path_); }
    // Waits until the recording holds `count` frames of sound; the frames of sound it holds.
    uint64_t holds(uint64_t count) const {
        uint64_t seen = 0;
        waitFor(
            [&] {
                seen = 0;
                for (uint32_t frame : frames())
                    seen += frame != 0;
                return seen >= count;
            },
            10s);
        return seen;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    std::string path_;
    pid_t pid_ = -1;
};

// The recording's stretches of sound, checked to be the counter's frames in order from 0, none
// lost or repeated between them; the problem found, if any.
struct Stretches {
    int count = 0;
    uint64_t frames = 0;
    std::string problem;
};

Stretches counterStretches(const pipewire::Frames &recording) {
    Stretches result;
    uint64_t next = 0;
    bool inSound = false;
    for (std::size_t i = 0; i < recording.size(); ++i) {
        if (recording[i] == 0) {
            inSound = false;
            continue;
        }
        if (!inSound)
            ++result.count;
        inSound = true;
        if (recording[i] != counterFrame(next)) {
            result.problem = "recording frame " + std::to_string(i) + " is not counter frame " +
                             std::to_string(next);
            return result;
        }
        ++next;
    }
    result.frames = next;
    return result;
}

class PipeWireOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started()) << "the private PipeWire server did not start";
        // The backend is a client of this process: it finds the server as any client would.
        for (const auto &[name, value] : server_.environment()) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        spec_.format.mSampleRate = 44100;
        spec_.format.mFormatID = kAudioFormatLinearPCM;
        spec_.format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        spec_.format.mBytesPerPacket = 4;
        spec_.format.mFramesPerPacket = 1;
        spec_.format.mBytesPerFrame = 4;
        spec_.format.mChannelsPerFrame = 2;
        spec_.format.mBitsPerChannel = 16;
        spec_.periodFrames = 512;
        spec_.applicationName = "tw-test-" + std::to_string(getpid());
        spec_.iconName = "tidewell";
        spec_.mediaRole = "Music";
        spec_.mediaName = "counter";
        spec_.render = render;
        spec_.notify = notify;
        spec_.core = &source_;
    }

    std::unique_ptr<TwOutputDevice> open(std::string *whyNot) {
        TwPipeWireLatency latency;
        latency.steadyFrames = 2048;
        latency.startFrames = 512;
        latency.startMilliseconds = 1000;
        return TwPipeWireOpen(spec_, latency, whyNot);
    }

    std::string path(const std::string &name) const { return server_.dir() + "/" + name; }

    // Our stream node's state as pw-dump shows it ("running", "idle", ...).
    std::string nodeState() const {
        const std::string dump = server_.run("pw-dump");
        const std::size_t name = dump.find("\"node.name\": \"" + spec_.applicationName + "\"");
        const std::size_t state = dump.rfind("\"state\": \"", name);
        if (name == std::string::npos || state == std::string::npos)
            return {};
        const std::size_t begin = state + 10;
        return dump.substr(begin, dump.find('"', begin) - begin);
    }

    int clientsOfThisProcess() const {
        const std::string clients = server_.run("pw-cli ls Client");
        return int(
            e2e::occurrences(clients, "pipewire.sec.pid = \"" + std::to_string(getpid()) + "\""));
    }

    pipewire::Server server_;
    Source source_;
    TwOutputSpec spec_;
};

// One client; the counter arrives bit-exact and in order; stopped, the stream is inactive and
// never rendered; started again it goes on where it stopped, nothing lost or repeated.
TEST_F(PipeWireOutputTest, PlaysBitExactAndStopsAndResumesWithNothingLostOrRepeated) {
    Recorder recorder("tw_null", path("stop-start.raw"));
    std::string whyNot;
    std::unique_ptr<TwOutputDevice> device = open(&whyNot);
    ASSERT_TRUE(device) << whyNot;
    EXPECT_EQ(device->description(), "PipeWire stream");
    EXPECT_EQ(device->periodFrames(), 2048u);
    EXPECT_EQ(device->deviceName(), "Tidewell test sink");
    EXPECT_EQ(clientsOfThisProcess(), 1);
    EXPECT_EQ(source_.calls.load(), 0u) << "rendered while opened paused";

    for (int round = 0; round < 2; ++round) {
        source_.sounding = true;
        device->start();
        // The short latency after a start, then the long one.
        ASSERT_TRUE(waitFor([&] { return source_.lastFrames.load() == 512; }))
            << "asked for " << source_.lastFrames.load() << " frames after a start";
        ASSERT_TRUE(waitFor([&] { return source_.lastFrames.load() == 2048; }));
        // A quit waits for about one cycle and the server's own delay.
        EXPECT_GE(device->drainMilliseconds(), 46u);
        EXPECT_LE(device->drainMilliseconds(), 200u);
        const uint64_t frames = source_.soundFrames.load();
        ASSERT_TRUE(waitFor([&] { return source_.soundFrames.load() >= frames + 8192; }));
        // As the core does: silence first, then the stop.
        source_.sounding = false;
        const uint64_t calls = source_.calls.load();
        ASSERT_TRUE(waitFor([&] { return source_.calls.load() >= calls + 2; }));
        device->stop();
        ASSERT_TRUE(waitFor([&] { return nodeState() == "idle"; }))
            << "stopped, the stream's node is " << nodeState();
        const uint64_t stoppedCalls = source_.calls.load();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(source_.calls.load(), stoppedCalls) << "rendered while stopped";
    }
    EXPECT_FALSE(device->lost());
    const uint64_t played = source_.soundFrames.load();
    ASSERT_GE(recorder.holds(played), played);
    recorder.stop();
    const Stretches stretches = counterStretches(recorder.frames());
    EXPECT_EQ(stretches.problem, "");
    EXPECT_EQ(stretches.count, 2);
    EXPECT_EQ(stretches.frames, played);
    device.reset();
    EXPECT_TRUE(waitFor([&] { return clientsOfThisProcess() == 0; }));
}

// The server going away is a loss, told once; serverPresent follows the socket.
TEST_F(PipeWireOutputTest, StoppingTheServerLosesTheStreamAndSaysSoOnce) {
    EXPECT_TRUE(kTwPipeWireBackend.serverPresent());
    std::string whyNot;
    std::unique_ptr<TwOutputDevice> device = kTwPipeWireBackend.open(spec_, &whyNot);
    ASSERT_TRUE(device) << whyNot;
    source_.sounding = true;
    device->start();
    ASSERT_TRUE(waitFor([&] { return source_.calls.load() > 10; }));
    EXPECT_FALSE(device->lost());
    ASSERT_TRUE(server_.stop());
    EXPECT_TRUE(waitFor([&] { return device->lost(); }));
    EXPECT_TRUE(waitFor([&] { return source_.events[int(TwOutputEvent::lost)].load() > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source_.events[int(TwOutputEvent::lost)].load(), 1);
    EXPECT_FALSE(kTwPipeWireBackend.serverPresent());
    device->stop();
    device.reset();
    // No server now: no device, at once, and why.
    device = kTwPipeWireBackend.open(spec_, &whyNot);
    EXPECT_FALSE(device);
    EXPECT_NE(whyNot.find("no PipeWire server"), std::string::npos) << whyNot;
}

// A server with no session manager never links the stream: no device, and why.
TEST_F(PipeWireOutputTest, WithoutASessionManagerTheOpenFailsWithinASecond) {
    const std::string pid = server_.run("cat '" + server_.dir() + "/wireplumber.pid'");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return kill(std::stoi(pid), 0) != 0; }));
    std::string whyNot;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(open(&whyNot));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(whyNot, "the PipeWire server gave the stream no output to play on within a second");
    EXPECT_EQ(source_.calls.load(), 0u);
}

// The default sink followed: a new sink is told, a change of default too, with its description;
// unloading a sink we do not play on leaves no silence, and losing the one we play on is no
// loss: the session manager moves the stream.
TEST_F(PipeWireOutputTest, FollowsTheDefaultSinkAndPlaysOnThroughSinksComingAndGoing) {
    std::string whyNot;
    std::unique_ptr<TwOutputDevice> device = open(&whyNot);
    ASSERT_TRUE(device) << whyNot;
    auto events = [&](TwOutputEvent event) { return source_.events[int(event)].load(); };
    EXPECT_EQ(events(TwOutputEvent::deviceAdded), 0) << "the sinks there at the open are not new";

    const std::string module = server_.run("pactl load-module module-null-sink sink_name=tw_extra "
                                           "sink_properties=node.description=Extra rate=44100");
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(waitFor([&] { return events(TwOutputEvent::deviceAdded) == 1; }));

    struct Case {
        const char *sink, *description;
    };
    const Case cases[] = {{"tw_other", "Tidewell other sink"}, {"tw_null", "Tidewell test sink"}};
    for (const Case &c : cases) {
        const int changes = events(TwOutputEvent::deviceChanged);
        server_.run(std::string("pactl set-default-sink ") + c.sink);
        EXPECT_TRUE(waitFor([&] { return events(TwOutputEvent::deviceChanged) > changes; }))
            << c.sink;
        EXPECT_TRUE(waitFor([&] { return device->deviceName() == c.description; }))
            << device->deviceName();
    }

    Recorder recorder("tw_null", path("sinks.raw"));
    source_.sounding = true;
    device->start();
    ASSERT_TRUE(waitFor([&] { return source_.soundFrames.load() > 44100; }));
    server_.run("pactl unload-module " + module);
    const uint64_t unloadedAt = source_.soundFrames.load();
    ASSERT_TRUE(waitFor([&] { return source_.soundFrames.load() > unloadedAt + 44100; }));
    source_.sounding = false;
    const uint64_t played = source_.soundFrames.load();
    ASSERT_GE(recorder.holds(played), played);
    recorder.stop();
    const Stretches stretches = counterStretches(recorder.frames());
    EXPECT_EQ(stretches.problem, "");
    EXPECT_EQ(stretches.count, 1) << "silence while a sink we do not play on went away";
    EXPECT_EQ(stretches.frames, played);

    // Our own sink goes away: the stream moves to the one left, and plays on.
    const int changes = events(TwOutputEvent::deviceChanged);
    source_.sounding = true;
    const std::string node = server_.run(
        "pw-cli ls Node | awk -F'[ ,]+' '/^\tid /{id=$2} /node.name = \"tw_null\"/{print id}'");
    ASSERT_FALSE(node.empty());
    server_.run("pw-cli destroy " + node);
    EXPECT_TRUE(waitFor([&] { return device->deviceName() == "Tidewell other sink"; }))
        << device->deviceName();
    EXPECT_GT(events(TwOutputEvent::deviceChanged), changes);
    const uint64_t movedAt = source_.soundFrames.load();
    EXPECT_TRUE(waitFor([&] { return source_.soundFrames.load() > movedAt + 44100; }));
    EXPECT_FALSE(device->lost());
    EXPECT_EQ(events(TwOutputEvent::lost), 0);
}

} // namespace
