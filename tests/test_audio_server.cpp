// The installed program playing through a real PipeWire server the tests start themselves, through
// its own PipeWire stream and through both of SDL's server drivers: the whole song bit-exact, pause
// and resume, a default-sink switch, a server restart, and a program started before the server.
// Test thread only.
#include "tests/pipewire/pipewire_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using e2e::Frames;
using e2e::Program;
using e2e::runOutput;
using e2e::screenLine;
using pipewire::Recording;
using pipewire::Server;
using Clock = std::chrono::steady_clock;

const std::string program = std::string(TIDEWELL_TEST_PREFIX) + "/bin/tidewell";
constexpr int kSecond = 1000;

// A scratch folder of a test's own.
struct Scratch : e2e::Scratch {
    Scratch() : e2e::Scratch("tidewell-server") {}
};

// The song as mpg123 decodes it, once per test process.
const Frames &referenceSong() {
    return e2e::decodedOnce(TIDEWELL_SONG);
}

// How the player is to play: SDL's driver, and on its pipewire driver whose stream.
struct Output {
    const char *name;   // the test's
    const char *driver; // SDL's
    bool ownStream;     // the program's own PipeWire stream, not SDL's
};

void PrintTo(const Output &output, std::ostream *out) {
    *out << output.name;
}

std::map<std::string, std::string> playerEnvironment(const Server &server, const Output &output) {
    std::map<std::string, std::string> env = server.environment();
    env["SDL_AUDIODRIVER"] = output.driver;
    if (!output.ownStream)
        env["TIDEWELL_PIPEWIRE"] = "sdl";
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["LSAN_OPTIONS"] = std::string("suppressions=") + TIDEWELL_LSAN_SUPPRESSIONS;
    return env;
}

void pause(Program &player, int milliseconds) {
    player.waitUntil([] { return false; }, milliseconds);
}

// What the log says of the output, up to the device's name.
std::string outputLine(const Output &output) {
    return std::string(output.ownStream ? "own PipeWire stream on " : "") + "SDL driver \"" +
           output.driver + "\"";
}

std::string deviceLine(const Output &output) {
    return outputLine(output) + ", device \"Tidewell test sink\", device period ";
}

// The device period the player's log gave for the output, 0 when it gave none.
std::size_t devicePeriod(const std::string &log, const Output &output) {
    const std::string line = deviceLine(output);
    const std::size_t at = log.find(line);
    return at == std::string::npos ? 0 : std::strtoul(log.c_str() + at + line.size(), nullptr, 10);
}

// The song frames a placed recording reached.
std::size_t songEnd(const std::vector<pipewire::Stretch> &stretches) {
    return stretches.empty()
               ? 0
               : stretches.back().songBegin + stretches.back().end - stretches.back().begin;
}

class AudioServer : public testing::TestWithParam<Output> {
  public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // a player that died must fail the test, not end it
        ASSERT_FALSE(referenceSong().empty());
        ASSERT_TRUE(server.started()) << "the PipeWire server did not start";
    }
    const Output &output() const { return GetParam(); }

    // Starts the program on this test's output and waits for its screen.
    std::unique_ptr<Program> startPlayer() {
        auto player = std::make_unique<Program>(program, playerEnvironment(server, output()));
        EXPECT_TRUE(player->waitForOut(screenLine, 60 * kSecond)) << runOutput(*player);
        return player;
    }

    void quit(Program &player) {
        player.send("q");
        EXPECT_EQ(player.waitForExit(30 * kSecond), 0) << runOutput(player);
    }

    Scratch scratch;
    Server server;
};

// One whole play of the song through the server, recorded at the sink's monitor: empty when it
// was heard bit-exact with no dropout, else what went wrong.
std::string playWholeSongOnce(AudioServer &test, const std::string &file) {
    Recording recording(test.server, "tw_null", test.scratch.file(file));
    auto player = test.startPlayer();
    if (!player->waitForErr("Audio output: " + deviceLine(test.output()), 10 * kSecond))
        return "no device line: " + runOutput(*player);
    if (!recording.grow(4410, 10 * kSecond))
        return "parec records nothing";
    player->send(" ");
    pause(*player, 2 * kSecond);

    // While it plays: the stream as the desktop shows it, and a real-time render thread.
    const std::string inputs = test.server.run("pactl list sink-inputs");
    for (const char *property :
         {"application.name = \"Tidewell\"", "application.icon_name = \"org.tidewell.Tidewell\"",
          "media.role = \"music\"", "media.name = \"Midnight Ride\""})
        EXPECT_NE(inputs.find(property), std::string::npos) << property << " in\n" << inputs;
    const std::string classes =
        test.server.run("ps -L -o cls= -p " + std::to_string(player->pid()) + " | sort -u");
    EXPECT_NE(classes.find("FF"), std::string::npos) << "no SCHED_FIFO thread: " << classes;

    if (!player->waitForErr("End of Song", 240 * kSecond))
        return "no end of song: " + runOutput(*player);
    EXPECT_TRUE(recording.grow(44100, 10 * kSecond));
    test.quit(*player);
    EXPECT_EQ(e2e::occurrences(player->err(), "interuption"), 0u) << runOutput(*player);
    const Frames heard = recording.stop();
    const e2e::SongInCapture found = e2e::findSong(heard, referenceSong());
    if (found.exact)
        return "";
    std::string problem;
    const auto stretches = pipewire::placeInSong(heard, referenceSong(), 0, problem);
    return found.problem + "; " + std::to_string(stretches.size()) +
           " stretches of sound (one per dropout more than one)" +
           (stretches.size() > 1
                ? ", the first dropout at recording frame " + std::to_string(stretches[0].end)
                : std::string()) +
           (problem.empty() ? "" : "; " + problem);
}

// A whole song with no dropout. A virtual machine's host may stop a virtual CPU for 50 to 120 ms
// now and then, which no period this short can ride out: a play with dropouts is said and played
// again, and the test fails when the second play drops too (a fault of the output drops in both).
TEST_P(AudioServer, PlaysTheWholeSongBitExactWithoutDropouts) {
    const std::string first = playWholeSongOnce(*this, "song.raw");
    if (first.empty())
        return;
    std::printf("The first play was not heard whole (%s): playing the song again\n", first.c_str());
    RecordProperty("first_play", first);
    EXPECT_EQ(playWholeSongOnce(*this, "song-again.raw"), "") << "first play: " << first;
}

TEST_P(AudioServer, PauseAndResumeLoseAndRepeatNothing) {
    Recording recording(server, "tw_null", scratch.file("pauses.raw"));
    auto player = startPlayer();
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
    player->send(" ");
    for (int round = 0; round < 2; ++round) {
        pause(*player, 2 * kSecond);
        player->send(" ");
        pause(*player, kSecond / 2);
        player->send(" ");
    }
    pause(*player, 2 * kSecond);
    quit(*player);
    std::string problem;
    const auto stretches = pipewire::placeInSong(recording.stop(), referenceSong(), 0, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(pipewire::pausesBetween(stretches, 44100 / 4), 2u)
        << "the two pauses of half a second";
    EXPECT_GT(songEnd(stretches), 5u * 44100) << "about six seconds played";
}

TEST_P(AudioServer, FollowsTheDefaultSinkWhilePlaying) {
    Recording recording(server, "tw_other", scratch.file("other.raw"));
    auto player = startPlayer();
    player->send(" ");
    pause(*player, 2 * kSecond);
    const std::size_t recordedBefore = recording.frames();
    ASSERT_EQ(server.run("pactl set-default-sink tw_other && echo done"), "done\n");
    ASSERT_TRUE(recording.grow(2 * 44100, 10 * kSecond));
    EXPECT_TRUE(player->waitForErr("Audio output: the default output changed: " +
                                       outputLine(output()) + ", device \"Tidewell other sink\"",
                                   5 * kSecond))
        << runOutput(*player);
    quit(*player);
    const Frames heard = recording.stop();
    // Past the move itself, a second on the new sink is the song, on from where it was.
    const std::size_t first = e2e::firstSound(heard);
    ASSERT_LT(first, heard.size()) << "the other sink stayed silent";
    EXPECT_LT(first, recordedBefore + 44100) << "the other sink sounded within a second";
    const std::size_t from = first + 22050;
    ASSERT_GE(heard.size(), from + 44100);
    const Frames &song = referenceSong();
    const auto at = std::search(song.begin(), song.end(), heard.begin() + std::ptrdiff_t(from),
                                heard.begin() + std::ptrdiff_t(from + 44100));
    ASSERT_NE(at, song.end()) << "a second on the new sink is not the song's frames in order";
    EXPECT_GT(std::size_t(at - song.begin()), 2u * 44100) << "the song went on, it did not restart";
}

TEST_P(AudioServer, AServerRestartInterruptsAndTheSongHoldsItsPlace) {
    auto player = startPlayer();
    Frames before, after;
    {
        Recording recording(server, "tw_null", scratch.file("before.raw"));
        ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
        player->send(" ");
        pause(*player, 3 * kSecond);
        ASSERT_TRUE(server.stop());
        before = recording.stop();
    }
    ASSERT_TRUE(player->waitForErr("begin interuption", 5 * kSecond)) << runOutput(*player);
    // Held silent for a while: the song must not run on meanwhile.
    pause(*player, 3 * kSecond);
    ASSERT_TRUE(server.start());
    const auto back = Clock::now();
    Recording recording(server, "tw_null", scratch.file("after.raw"));
    ASSERT_TRUE(player->waitForErr("end interuption", 5 * kSecond)) << runOutput(*player);
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    EXPECT_LT(seconds, 1.5) << "sound came back " << seconds << " s after the server";
    EXPECT_NE(player->err().find("Audio output: playing again: " + outputLine(output())),
              std::string::npos)
        << runOutput(*player);
    ASSERT_TRUE(recording.grow(2 * 44100, 10 * kSecond));
    quit(*player);
    after = recording.stop();

    std::string problem;
    const auto first = pipewire::placeInSong(before, referenceSong(), 0, problem);
    ASSERT_FALSE(first.empty()) << problem;
    const std::size_t stoppedAt = songEnd(first);
    // Placed freely: the few frames lost with the server are measured below.
    const auto second = pipewire::placeInSong(after, referenceSong(), stoppedAt, problem, true);
    ASSERT_FALSE(second.empty()) << problem;
    EXPECT_GE(second.front().songBegin, stoppedAt) << "song frames repeated after the restart";
    // Only what was on its way when the server went is missing: the device's buffer (two periods
    // at most) and, within 4096 frames, the server's quantum, the recorder's 20 ms and what the
    // server held for the recorder. A tenth or two of a second, not the 3 s of the interruption.
    const std::size_t period = devicePeriod(player->err(), output());
    ASSERT_GT(period, 0u) << runOutput(*player);
    EXPECT_LE(second.front().songBegin - stoppedAt, 2 * period + 4096)
        << "stopped at song frame " << stoppedAt << ", resumed at " << second.front().songBegin
        << " with a device period of " << period << " frames";
}

INSTANTIATE_TEST_SUITE_P(Outputs, AudioServer,
                         testing::Values(Output{"own_stream", "pipewire", true},
                                         Output{"sdl_pipewire", "pipewire", false},
                                         Output{"sdl_pulseaudio", "pulseaudio", false}),
                         [](const testing::TestParamInfo<Output> &info) {
                             return std::string(info.param.name);
                         });

TEST(AudioServerLater, AProgramStartedBeforeTheServerMovesToItWithinTwoSeconds) {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(referenceSong().empty());
    Scratch scratch;
    // The server's directory exists, but nothing runs in it yet.
    Server server;
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.stop());
    // No driver named: the machine's own order (on a machine without a sound card, each fails).
    std::map<std::string, std::string> env = playerEnvironment(server, {"", "", true});
    Program player(program, env);
    ASSERT_TRUE(player.waitForOut(screenLine, 60 * kSecond)) << runOutput(player);
    ASSERT_NE(player.err().find("No audio output device could be opened"), std::string::npos)
        << runOutput(player);
    pause(player, 2 * kSecond);

    ASSERT_TRUE(server.start());
    const auto up = Clock::now();
    Recording recording(server, "tw_null", scratch.file("later.raw"));
    ASSERT_TRUE(player.waitForErr("Audio output: a sound server appeared", 5 * kSecond))
        << runOutput(player);
    const double seconds = std::chrono::duration<double>(Clock::now() - up).count();
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(e2e::occurrences(player.err(), "a sound server appeared"), 1u);
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
    player.send(" ");
    pause(player, 3 * kSecond);
    player.send("q");
    EXPECT_EQ(player.waitForExit(30 * kSecond), 0) << runOutput(player);
    std::string problem;
    const auto stretches = pipewire::placeInSong(recording.stop(), referenceSong(), 0, problem);
    EXPECT_EQ(problem, "");
    ASSERT_FALSE(stretches.empty());
    EXPECT_EQ(pipewire::pausesBetween(stretches, 44100 / 4), 0u);
    EXPECT_GT(songEnd(stretches), 2u * 44100) << "the song from its start, on the server";
}

} // namespace
