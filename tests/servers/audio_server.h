// The server suite's table (tests/test_audio_server*.cpp): the installed program on each of the
// tests' sound servers, a private PipeWire (its PipeWire backend) and a private PulseAudio daemon
// (its PulseAudio backend), with what its rows share. Test thread.
#pragma once

#include "tests/pipewire/pipewire_server.h"
#include "tests/pulse/pulse_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace servers {

using e2e::Frames;
using e2e::Program;
using e2e::runOutput;
using e2e::screenLine;

inline const std::string installedPrefix = TIDEWELL_TEST_PREFIX;
constexpr int kSecond = 1000;

// A scratch folder of a test's own.
struct Scratch : e2e::Scratch {
    Scratch() : e2e::Scratch("tidewell-server") {}
};

// The song as mpg123 decodes it, once per test process.
inline const Frames &referenceSong() {
    return e2e::decodedOnce(TIDEWELL_SONG);
}

using AnyServer = servers::ScriptedServer;

// Which server, and what the player's log calls the stream it plays on it.
struct Kind {
    const char *name;
    bool pulse;         // Debian's PulseAudio daemon, else PipeWire
    const char *stream; // the log's description of the output
};

inline void PrintTo(const Kind &kind, std::ostream *out) {
    *out << kind.name;
}

inline std::unique_ptr<AnyServer> makeServer(const Kind &kind) {
    if (kind.pulse)
        return std::make_unique<pulse::Server>();
    return std::make_unique<pipewire::Server>();
}

// The player as a desktop user runs it: no backend or driver named, so the program's own order
// picks the server's backend.
inline std::map<std::string, std::string> playerEnvironment(const AnyServer &server) {
    std::map<std::string, std::string> env = server.environment();
    env["SDL_AUDIODRIVER"] = "";
    env["TIDEWELL_OUTPUT"] = "";
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["LSAN_OPTIONS"] = std::string("suppressions=") + TIDEWELL_LSAN_SUPPRESSIONS;
    return env;
}

inline void pause(Program &player, int milliseconds) {
    player.waitUntil([] { return false; }, milliseconds);
}

inline std::string deviceLine(const Kind &kind, const char *sink = "Tidewell test sink") {
    return std::string(kind.stream) + ", device \"" + sink + "\", device period ";
}

// The largest step between two samples of one channel, over frames [from, to) and into the frame
// after them.
inline int largestStep(const Frames &frames, std::size_t from, std::size_t to) {
    int largest = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i <= to && i < frames.size(); ++i)
        for (int shift : {0, 16}) {
            const int a = int16_t(frames[i - 1] >> shift), b = int16_t(frames[i] >> shift);
            largest = std::max(largest, std::abs(a - b));
        }
    return largest;
}

class AudioServer : public testing::TestWithParam<Kind> {
  public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // a player that died must fail the test, not end it
        ASSERT_FALSE(referenceSong().empty());
        server = makeServer(GetParam());
        ASSERT_TRUE(server->started()) << "the " << GetParam().name << " server did not start";
    }
    const Kind &kind() const { return GetParam(); }

    // Starts the program (the installed one, or another prefix's) and waits for its screen.
    std::unique_ptr<Program> startPlayer(const std::string &prefix = installedPrefix) {
        auto player =
            std::make_unique<Program>(prefix + "/bin/tidewell", playerEnvironment(*server));
        EXPECT_TRUE(player->waitForOut(screenLine, 60 * kSecond)) << runOutput(*player);
        return player;
    }

    void quit(Program &player) {
        player.send("q");
        EXPECT_EQ(player.waitForExit(30 * kSecond), 0) << runOutput(player);
    }

    // What the server says of the player's stream ("Corked: yes" and its properties).
    std::string sinkInputs() const { return server->run("pactl list sink-inputs"); }

    Scratch scratch;
    std::unique_ptr<AnyServer> server;
};

} // namespace servers
