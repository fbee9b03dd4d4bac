// The installed program playing through a real jackd that the test starts itself, chosen by the
// program's own order when no PipeWire or PulseAudio server runs: a song bit-exact, a server
// restart after which the song goes on where it stopped, a server that comes after the program,
// and a server at another rate refused with the reason said. Test thread; the recorder: its own
// threads (tests/jack/jack_server.h).
#include "tests/jack/jack_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using e2e::Frames;
using e2e::Program;
using e2e::runOutput;
using Clock = std::chrono::steady_clock;

constexpr int kSecond = 1000;
const std::string kDevice = "Audio output: JACK client \"Tidewell\", device \"system\", device "
                            "period 1024 frames";

// A song of about five seconds, cut from the bundle's and encoded again, with mpg123's decoding
// of it.
const e2e::CutSong &shortSong() {
    static e2e::Scratch scratch("tidewell-jack-song");
    static const e2e::CutSong song = e2e::cutSong(scratch, TIDEWELL_SONG, "short", 1000, 200);
    return song;
}

// The frames of the song from its first sound to its last.
Frames sounding(const Frames &frames) {
    std::size_t last = frames.size();
    while (last > 0 && frames[last - 1] == 0)
        --last;
    const std::size_t first = std::min(e2e::firstSound(frames), last);
    return Frames(frames.begin() + std::ptrdiff_t(first), frames.begin() + std::ptrdiff_t(last));
}

class JackOutput : public testing::Test {
  public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(shortSong().frames.empty()) << "mpg123 or lame could not cut the song";
    }

    // The server, and this process in its environment (the recorder's and the player's).
    void startServer() {
        server = std::make_unique<jack::Server>();
        ASSERT_TRUE(server->started()) << "jackd did not start";
        server->enterEnvironment();
    }

    // The player on a copy of the program whose song is the short one; no output named.
    std::unique_ptr<Program> startPlayer(std::map<std::string, std::string> env = {}) {
        if (prefix.empty()) {
            prefix = scratch.installCopy(TIDEWELL_TEST_PREFIX);
            fs::copy_file(shortSong().path, prefix / "share/tidewell/midnight-ride.mp3",
                          fs::copy_options::overwrite_existing);
        }
        for (const char *name :
             {"TIDEWELL_OUTPUT", "SDL_AUDIODRIVER", "DISPLAY", "WAYLAND_DISPLAY"})
            env.emplace(name, "");
        env["LSAN_OPTIONS"] = std::string("suppressions=") + TIDEWELL_LSAN_SUPPRESSIONS;
        auto player = std::make_unique<Program>((prefix / "bin/tidewell").string(), env);
        EXPECT_TRUE(player->waitForOut(e2e::screenLine, 60 * kSecond)) << runOutput(*player);
        return player;
    }

    void quit(Program &player) {
        player.send("q");
        EXPECT_EQ(player.waitForExit(30 * kSecond), 0) << runOutput(player);
    }

    e2e::Scratch scratch{"tidewell-jack"};
    fs::path prefix;
    std::unique_ptr<jack::Server> server;
};

void pause(Program &player, int milliseconds) {
    player.waitUntil([] { return false; }, milliseconds);
}

TEST_F(JackOutput, PlaysTheSongBitExact) {
    startServer();
    jack::Recorder recorder;
    auto player = startPlayer();
    ASSERT_TRUE(player->waitForErr(kDevice, 10 * kSecond)) << runOutput(*player);
    ASSERT_TRUE(recorder.waitConnected(5 * kSecond)) << "the recorder found no player's ports";
    player->send(" ");
    ASSERT_TRUE(player->waitForErr("End of Song", 30 * kSecond)) << runOutput(*player);
    pause(*player, kSecond / 2);
    quit(*player);
    const e2e::SongInCapture found = e2e::findSong(recorder.take(), shortSong().frames);
    EXPECT_TRUE(found.exact) << found.problem;
}

// The two ways the program plays on a JACK server: its own backend, and SDL's ALSA driver through
// ALSA's JACK plugin (an .asoundrc of the player's own; the plugin's client is named after the
// program and its pid).
struct Route {
    const char *name;
    std::map<std::string, std::string> env;
    std::string recorded, device, lost, again;
    std::size_t lostAtMost; // frames of the song lost with the server
};
const Route kRoutes[] = {
    {"JackBackend",
     {},
     "^Tidewell:",
     kDevice,
     "Audio output: the device was lost (the server dropped it)",
     "Audio output: playing again: JACK client",
     2 * 1024},
    // What sat in ALSA's buffer and the plugin's goes with the server.
    {"SdlThroughAlsasJackPlugin",
     {{"TIDEWELL_OUTPUT", "sdl"}, {"SDL_AUDIODRIVER", "alsa"}},
     "^tidewell\\.P\\.",
     "Audio output: SDL driver \"alsa\"",
     "Audio output: the device was lost (its callbacks stopped)",
     "Audio output: playing again: SDL driver \"alsa\"",
     8 * 1024},
};

void PrintTo(const Route &route, std::ostream *out) {
    *out << route.name;
}

class JackRestart : public JackOutput, public testing::WithParamInterface<Route> {};

// jackd killed while the song plays: the log says the device was lost, and once jackd is back the
// player plays on it again within a few seconds, on from where it stopped: nothing repeated, and
// nothing lost but what was under way when the server went and the cycle in which the player and
// the recorder found each other again. (Through ALSA's plugin the lost device's close never
// returns: its poll waits for the server that went.)
TEST_P(JackRestart, AServerRestartLosesTheDeviceAndTheSongGoesOnWhereItStopped) {
    const Route &route = GetParam();
    startServer();
    std::map<std::string, std::string> env = route.env;
    if (!env.empty()) {
        const std::string home = scratch.file("home");
        fs::create_directories(home);
        std::ofstream(home + "/.asoundrc")
            << "pcm.!default { type plug slave.pcm { type jack playback_ports { 0 "
               "system:playback_1 1 system:playback_2 } } }\n";
        env["HOME"] = home;
    }
    jack::Recorder recorder(route.recorded);
    auto player = startPlayer(env);
    ASSERT_TRUE(player->waitForErr(route.device, 10 * kSecond)) << runOutput(*player);
    ASSERT_TRUE(recorder.waitConnected(5 * kSecond)) << "the recorder found no player's ports";
    player->send(" ");
    pause(*player, 2 * kSecond);
    ASSERT_TRUE(server->stop());
    ASSERT_TRUE(player->waitForErr(route.lost, 3 * kSecond)) << runOutput(*player);
    pause(*player, kSecond);
    const Frames before = recorder.take();
    const auto back = Clock::now();
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(player->waitForErr(route.again, 5 * kSecond)) << runOutput(*player);
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    std::printf("The player played again %.2f s after jackd was started again\n", seconds);
    EXPECT_LT(seconds, 3.0);
    ASSERT_TRUE(player->waitForErr("End of Song", 30 * kSecond)) << runOutput(*player);
    pause(*player, kSecond / 2);
    quit(*player);

    // Before the kill: the song's first frames exactly; after: the rest of them exactly.
    const Frames song = sounding(shortSong().frames), first = sounding(before);
    const Frames second = sounding(recorder.take());
    ASSERT_GT(first.size(), 44100u) << "a second or more played before the kill";
    ASSERT_TRUE(std::equal(first.begin(), first.end(), song.begin()))
        << "what played before the kill is not the song's start";
    ASSERT_GT(second.size(), 44100u) << "a second or more played after the restart";
    ASSERT_LT(first.size() + second.size() / 2, song.size());
    const auto rest = std::search(song.begin() + std::ptrdiff_t(first.size() / 2), song.end(),
                                  second.begin(), second.end());
    ASSERT_NE(rest, song.end()) << "what played after the restart is not the song's frames";
    const std::size_t resumedAt = std::size_t(rest - song.begin());
    EXPECT_EQ(resumedAt + second.size(), song.size()) << "the song did not play to its end";
    std::printf("Stopped at song frame %zu, resumed at %zu\n", first.size(), resumedAt);
    EXPECT_GE(resumedAt, first.size()) << "song frames repeated after the restart";
    EXPECT_LE(resumedAt - first.size(), route.lostAtMost) << "more lost than was under way";
}
INSTANTIATE_TEST_SUITE_P(Routes, JackRestart, testing::ValuesIn(kRoutes),
                         [](const testing::TestParamInfo<Route> &info) {
                             return std::string(info.param.name);
                         });

// The program, started while no JACK server runs, plays silently and moves to the server once it
// is there: its socket is what the output looks for.
TEST_F(JackOutput, AProgramStartedBeforeTheServerMovesToIt) {
    startServer();
    ASSERT_TRUE(server->stop());
    auto player = startPlayer();
    ASSERT_TRUE(player->waitForErr("No audio output device could be opened", 10 * kSecond))
        << runOutput(*player);
    pause(*player, kSecond);
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(player->waitForErr("Audio output: a sound server appeared", 3 * kSecond))
        << runOutput(*player);
    EXPECT_NE(player->err().find("leaving the silent output for it: JACK client"),
              std::string::npos)
        << runOutput(*player);
    quit(*player);
}

// A server at 48 kHz: the player says why it does not play there and plays silently.
TEST_F(JackOutput, AServerAtAnotherRateIsRefusedWithTheReason) {
    setenv("TW_JACK_RATE", "48000", 1);
    startServer();
    unsetenv("TW_JACK_RATE");
    auto player = startPlayer({{"TIDEWELL_OUTPUT", "jack"}});
    EXPECT_TRUE(player->waitForErr("No audio output device could be opened (jack: the JACK "
                                   "server runs at 48000 Hz",
                                   10 * kSecond))
        << runOutput(*player);
    quit(*player);
}

} // namespace
