// The desktop's player controls end to end: the installed program under a private session bus
// (dbus-run-session), read and driven over MPRIS 2 with GDBus alone, on the terminal screen and
// in a window under Xvfb, with SDL's disk driver capturing the output. Test thread only.
#include "e2e_process.h"
#include "engine_ramp.h"
#include "mpris_client.h"

#include "../app_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace e2e;

namespace {
// The build's test prefix, or another installed tree (an unpacked package) named in the
// environment.
const std::string installedPrefix = std::getenv("TIDEWELL_TEST_PREFIX")
                                        ? std::getenv("TIDEWELL_TEST_PREFIX")
                                        : TIDEWELL_TEST_PREFIX;
const std::string songSource = TIDEWELL_SONG;
const std::string leakSuppressions = TIDEWELL_LSAN_SUPPRESSIONS;
// This exact text is searched for in the program's error output: it must be absent when a bus is
// there and appear exactly once when there is none.
const std::string noBusLine =
    "No session bus: the desktop's player controls and media keys are off";

// The song as mpg123 decodes it, once per test process.
const Frames &referenceSong() {
    return e2e::decodedOnce(songSource);
}

std::map<std::string, std::string> runEnvironment(const std::string &capture, bool display) {
    return diskRunEnvironment(capture, display, leakSuppressions);
}

// Waits for a condition while the bus's messages to the test are handled.
bool waitWithBus(Program &program, const std::function<bool()> &condition, int timeoutMs) {
    // Every wait that depends on a signal or on a call made to the test goes through here, because
    // those arrive only while the test's own thread handles bus messages.
    return program.waitUntil(
        [&] {
            // Pumping comes before the check, so the condition sees whatever has already arrived
            // at each turn.
            mpris::pump();
            return condition();
        },
        timeoutMs);
}

bool waitForName(Program &program, const std::string &name) {
    return waitWithBus(
        program, [&] { return mpris::hasOwner(name); }, 60000);
}

// Waits the given time with the bus's messages handled, for what must not happen.
void settle(Program &program, int ms) {
    // The condition never holds, so the wait runs for its time instead of ending early. Its false
    // result is the expected one and is dropped.
    waitWithBus(
        program, [] { return false; }, ms);
}

bool waitForChange(Program &program, mpris::ChangeRecorder &recorder, std::size_t count) {
    // The count is the total since the recorder was made, not the number of new changes, so
    // callers pass 1, 2, 3 and so on. Reaching more than the count also ends the wait; the
    // callers' comparison of the whole list is what catches a change too many.
    return waitWithBus(
        program, [&] { return recorder.changes().size() >= count; }, 60000);
}

// The result is the value in GVariant's text form, so a string keeps its single quotes and must be
// compared with "'Paused'", not "Paused".
std::string status(const std::string &name = mpris::kName) {
    return mpris::get(name, mpris::kPlayer, "PlaybackStatus");
}

// Builds the text expected for the Metadata property. It is compared as a string, so the order of
// the keys, the spacing and the type words all count. The title and artist go in unescaped:
// GVariant prints a string holding an apostrophe in double quotes, so such a title would not
// match.
std::string metadata(const std::string &title, const std::string &artist = "") {
    // MPRIS lengths are in microseconds. The frame count is widened to 64 bits before the
    // multiplication, which would overflow 32 bits after 2,147 frames. The division drops the
    // fraction: 441,000 frames give 10000000, and 441,001 give 10000022.
    std::string length = std::to_string(int64_t(referenceSong().size()) * 1000000 / 44100);
    std::string text = "{'mpris:trackid': <objectpath '/org/tidewell/Tidewell/Track/1'>, "
                       "'mpris:length': <int64 " +
                       length + ">, 'xesam:title': <'" + title + "'>";
    // The artist is a list of strings even for one name. Without an artist the key is left out
    // altogether, not given as an empty list.
    if (!artist.empty())
        text += ", 'xesam:artist': <['" + artist + "']>";
    return text + "}";
}

const std::string playerChange = "org.mpris.MediaPlayer2.Player ";
} // namespace

// Reads both interfaces whole before anything has played, then tries to write properties and
// checks that each write is refused and the value stands. The recorder is made only after those
// checks, so it covers just the quiet half second before Quit.
TEST(Mpris, BusNameAndEveryPropertyBeforeTheFirstPress) {
    Scratch scratch;
    Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture(), false));
    ASSERT_TRUE(waitForName(program, mpris::kName)) << runOutput(program);
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);

    // Whole maps are compared, so a property that is missing or one too many fails as well as a
    // wrong value. An empty list carries its type, "@as []", because GVariant's text form could
    // not otherwise tell what it is a list of.
    std::map<std::string, std::string> root = {
        {"CanQuit", "true"},
        {"CanRaise", "false"},
        {"HasTrackList", "false"},
        {"Identity", "'Tidewell'"},
        {"DesktopEntry", "'org.tidewell.Tidewell'"},
        {"SupportedUriSchemes", "@as []"},
        {"SupportedMimeTypes", "@as []"},
    };
    EXPECT_EQ(mpris::getAll(mpris::kName, mpris::kRoot), root);
    std::map<std::string, std::string> player = {
        {"PlaybackStatus", "'Paused'"},
        {"Rate", "1.0"},
        {"Metadata", metadata("Midnight Ride")},
        {"Volume", "1.0"},
        {"Position", "int64 0"},
        {"MinimumRate", "1.0"},
        {"MaximumRate", "1.0"},
        {"CanGoNext", "false"},
        {"CanGoPrevious", "false"},
        {"CanPlay", "true"},
        {"CanPause", "true"},
        {"CanSeek", "false"},
        {"CanControl", "true"},
    };
    EXPECT_EQ(mpris::getAll(mpris::kName, mpris::kPlayer), player);
    // Every write is refused and changes nothing: Rate and Volume, which the interface declares
    // writable, answer that they are read-only; GDBus refuses the others itself.
    struct Write {
        // One refused write: the property, the value sent, the D-Bus error name expected and the
        // property's text afterwards. Rate is also written with 1.0, the value it already has, so
        // a write that would change nothing must be refused too.
        const char *property;
        // A new GVariant has a floating reference, which the "(ssv)" tuple takes over when the row
        // is sent. Each row can therefore be used once only.
        GVariant *value;
        const char *error, *after;
    } writes[] = {
        {"Rate", g_variant_new_double(0.5), "org.freedesktop.DBus.Error.PropertyReadOnly", "1.0"},
        {"Rate", g_variant_new_double(1.0), "org.freedesktop.DBus.Error.PropertyReadOnly", "1.0"},
        {"Volume", g_variant_new_double(0.5), "org.freedesktop.DBus.Error.PropertyReadOnly", "1.0"},
        {"Volume", g_variant_new_double(0.0), "org.freedesktop.DBus.Error.PropertyReadOnly", "1.0"},
        {"PlaybackStatus", g_variant_new_string("Playing"),
         "org.freedesktop.DBus.Error.InvalidArgs", "'Paused'"},
    };
    for (const Write &write : writes) {
        EXPECT_EQ(
            mpris::callError(mpris::kName, "org.freedesktop.DBus.Properties", "Set",
                             g_variant_new("(ssv)", mpris::kPlayer, write.property, write.value)),
            write.error)
            << write.property;
        EXPECT_EQ(mpris::get(mpris::kName, mpris::kPlayer, write.property), write.after)
            << write.property;
    }
    // Nothing changes by itself before the first press: the song has not started.
    mpris::ChangeRecorder recorder;
    settle(program, 500);
    EXPECT_EQ(recorder.changes(), std::vector<std::string>{});

    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Quit"));
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    // Checked after the exit, when the program can write no more to its error output.
    EXPECT_EQ(program.err().find(noBusLine), std::string::npos);
}

// Drives one run through play, pause, stop and the end of the song by bus calls alone. One
// recorder lives through the whole test, so its list is the full history: six changes, with none
// from the calls that should do nothing.
TEST(Mpris, BusCallsAlonePlayTheWholeSongAndEveryChangeIsSignalled) {
    Scratch scratch;
    Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture(), false));
    ASSERT_TRUE(waitForName(program, mpris::kName)) << runOutput(program);
    // The recorder must exist before the first call, or the first change could be signalled
    // unheard.
    mpris::ChangeRecorder recorder;
    const std::string playing = playerChange + "{'PlaybackStatus': <'Playing'>}";
    const std::string paused = playerChange + "{'PlaybackStatus': <'Paused'>}";

    // Pause while paused does nothing; Play plays.
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Pause"));
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Play"));
    ASSERT_TRUE(waitForChange(program, recorder, 1)) << runOutput(program);
    // Pause was sent before Play, so a signal caused by it would stand ahead of this single entry.
    EXPECT_EQ(recorder.changes(), std::vector<std::string>{playing});
    // Play while playing does nothing.
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Play"));
    ASSERT_TRUE(program.waitForErr("Reading from 8388608", 60000)) << runOutput(program);
    EXPECT_EQ(status(), "'Playing'");
    // The first refill starts once 2 MB of the song have been pulled.
    EXPECT_GT(mpris::position(mpris::kName), (8388608 - 6291456) / 4 * int64_t(1000000) / 44100);

    // Pause, then the calls that do nothing: the position holds and the state stays.
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Pause"));
    ASSERT_TRUE(waitForChange(program, recorder, 2)) << runOutput(program);
    // Read only after the change to Paused has been signalled; a position taken while the song
    // still played could be behind the one it stops at.
    int64_t held = mpris::position(mpris::kName);
    for (const char *method : {"Pause", "Stop", "Next", "Previous"})
        EXPECT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, method)) << method;
    EXPECT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Seek", g_variant_new("(x)", 10000000)));
    EXPECT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "SetPosition",
                            g_variant_new("(ox)", "/org/tidewell/Tidewell/Track/1", 0)));
    settle(program, 300);
    EXPECT_EQ(status(), "'Paused'");
    EXPECT_EQ(mpris::position(mpris::kName), held);

    // Stop while playing pauses: the song cannot go back to its start, so it holds its place.
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Play"));
    ASSERT_TRUE(waitForChange(program, recorder, 3)) << runOutput(program);
    // Lets the song move past the earlier pause before Stop is called, so that the position after
    // Stop can be told from both the held one and the start.
    ASSERT_TRUE(waitWithBus(
        program, [&] { return mpris::position(mpris::kName) > held; }, 60000));
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Stop"));
    ASSERT_TRUE(waitForChange(program, recorder, 4)) << runOutput(program);
    int64_t stopped = mpris::position(mpris::kName);
    EXPECT_GT(stopped, held);
    settle(program, 300);
    EXPECT_EQ(status(), "'Paused'");
    // A stop in mid-song leaves CanPlay on, unlike the end of the song, which turns it off.
    EXPECT_EQ(mpris::get(mpris::kName, mpris::kPlayer, "CanPlay"), "true");
    EXPECT_EQ(mpris::position(mpris::kName), stopped);

    // PlayPause plays on to the end, which is signalled with the controls that go off.
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "PlayPause"));
    ASSERT_TRUE(program.waitForErr("End of Song", 60000)) << runOutput(program);
    // PlayPause gives the fifth change and the end of the song the sixth. The end is one signal
    // carrying three properties, not three signals.
    ASSERT_TRUE(waitForChange(program, recorder, 6)) << runOutput(program);
    EXPECT_EQ(recorder.changes(),
              (std::vector<std::string>{playing, paused, playing, paused, playing,
                                        playerChange +
                                            "{'PlaybackStatus': <'Stopped'>, 'CanPlay': <false>, "
                                            "'CanPause': <false>}"}));
    // The position ends at the song's length, though the output goes on rendering silence.
    const int64_t length = int64_t(referenceSong().size()) * 1000000 / 44100;
    // Worked out with the same formula as the length in metadata(), so the final position must
    // equal the published mpris:length to the microsecond.
    EXPECT_EQ(mpris::position(mpris::kName), length);

    // After the end the calls change nothing.
    for (const char *method : {"PlayPause", "Play", "Pause", "Stop"})
        EXPECT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, method)) << method;
    settle(program, 300);
    EXPECT_EQ(status(), "'Stopped'");
    EXPECT_EQ(mpris::position(mpris::kName), length);
    EXPECT_EQ(recorder.changes().size(), 6u);

    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Quit"));
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    // The capture is read after the program has exited, so that nothing is still being written to
    // it.
    Frames captured = readFrames(scratch.capture());
    // An empty string means that no problem was found. The song was paused twice on the way, so
    // this also checks that pausing did not spoil what was played.
    EXPECT_EQ(songPlayedProblem(captured, referenceSong()), "")
        << "captured " << captured.size() << " frames";
    EXPECT_EQ(occurrences(program.err(), "End of Song"), 1u);
}

// On the silent output, which renders 1.49 s a wake, quick presses move the position by the time
// the song was playing: a start renders nothing ahead, a pause what real time has reached (each
// pause adds its 10 ms fade).
TEST(Mpris, OnTheSilentOutputQuickPressesMoveThePositionInRealTime) {
    Scratch scratch;
    auto environment = runEnvironment(scratch.capture(), false);
    environment["TIDEWELL_OUTPUT"] = "silent";
    Program program(installedPrefix + "/bin/tidewell", environment);
    ASSERT_TRUE(waitForName(program, mpris::kName)) << runOutput(program);
    using Clock = std::chrono::steady_clock;
    double played = 0;
    constexpr int kPauses = 10;
    for (int press = 0; press < kPauses; ++press) {
        ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "PlayPause"));
        const auto began = Clock::now();
        settle(program, 100);
        const auto ended = Clock::now();
        ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "PlayPause"));
        played += std::chrono::duration<double>(ended - began).count();
        settle(program, 100);
    }
    EXPECT_EQ(status(), "'Paused'");
    const double position = double(mpris::position(mpris::kName)) / 1e6;
    EXPECT_GE(position, played - 0.05) << runOutput(program);
    EXPECT_LE(position, played + 0.05 + kPauses * 0.01) << runOutput(program);
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Quit"));
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
}

// Presses keys in the terminal instead of calling the bus, and expects the same signals. The
// second space is sent only once the first change has been seen, so the two presses cannot run
// together.
TEST(Mpris, KeysOnTheScreenAreSignalledToo) {
    Scratch scratch;
    Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture(), false));
    ASSERT_TRUE(waitForName(program, mpris::kName)) << runOutput(program);
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    mpris::ChangeRecorder recorder;
    program.send(" ");
    ASSERT_TRUE(waitForChange(program, recorder, 1)) << runOutput(program);
    program.send(" ");
    ASSERT_TRUE(waitForChange(program, recorder, 2)) << runOutput(program);
    EXPECT_EQ(recorder.changes(),
              (std::vector<std::string>{playerChange + "{'PlaybackStatus': <'Playing'>}",
                                        playerChange + "{'PlaybackStatus': <'Paused'>}"}));
    program.send("q");
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
}

// On the terminal each launch is a player of its own, tied to its terminal.
TEST(Mpris, SecondInstanceTakesANameOfItsOwn) {
    Scratch first, second;
    Program one(installedPrefix + "/bin/tidewell", runEnvironment(first.capture(), false));
    ASSERT_TRUE(waitForName(one, mpris::kName)) << runOutput(one);
    Program two(installedPrefix + "/bin/tidewell", runEnvironment(second.capture(), false));
    const std::string instance =
        std::string(mpris::kName) + ".instance" + std::to_string(two.pid());
    ASSERT_TRUE(waitForName(two, instance)) << runOutput(two);
    EXPECT_EQ(mpris::namesStartingWith(mpris::kName),
              (std::vector<std::string>{mpris::kName, instance}));

    // Each answers for itself: the second plays, the first stays paused.
    ASSERT_TRUE(mpris::call(instance, mpris::kPlayer, "Play"));
    EXPECT_TRUE(waitWithBus(
        two, [&] { return status(instance) == "'Playing'"; }, 30000));
    EXPECT_EQ(status(mpris::kName), "'Paused'");

    // The first lets the well-known name go: the second takes it (it queued for it) and lets its
    // own go, so that the desktop sees one player.
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Quit"));
    EXPECT_EQ(one.waitForExit(30000), 0) << runOutput(one);
    EXPECT_TRUE(waitWithBus(
        two,
        [&] {
            return mpris::namesStartingWith(mpris::kName) == std::vector<std::string>{mpris::kName};
        },
        5000))
        << "names: " << ::testing::PrintToString(mpris::namesStartingWith(mpris::kName));
    EXPECT_EQ(status(mpris::kName), "'Playing'") << "the second player has the name";
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Quit"));
    EXPECT_EQ(two.waitForExit(30000), 0) << runOutput(two);
}

namespace {
// The output of a shell command, without its last newline.
std::string commandOutput(const std::string &command) {
    std::string output;
    if (FILE *run = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, run))
            output += buffer;
        pclose(run);
    }
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

std::string focusedWindow() {
    return commandOutput("xdotool getwindowfocus");
}
} // namespace

// The window is one per session: a second launch brings the running window forward (the keyboard
// comes back to it), ends with status 0, and leaves one player on the bus.
TEST(Mpris, SecondWindowLaunchRaisesTheRunningOneAndEnds) {
    ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    Scratch first, second;
    Program one(installedPrefix + "/bin/tidewell", runEnvironment(first.capture(), true));
    ASSERT_TRUE(waitForName(one, mpris::kName)) << runOutput(one);
    std::string window;
    ASSERT_TRUE(waitWithBus(
        one,
        [&] {
            window = focusedWindow();
            return !window.empty() &&
                   commandOutput("xdotool search --onlyvisible --name '^Tidewell$'").find(window) !=
                       std::string::npos;
        },
        30000))
        << runOutput(one);
    // The keyboard goes to the root window, away from the player.
    const std::string root = commandOutput("xdotool search --maxdepth 0 --name ''");
    ASSERT_EQ(std::system(("xdotool windowfocus " + root).c_str()), 0);
    ASSERT_EQ(focusedWindow(), root);

    Program two(installedPrefix + "/bin/tidewell", runEnvironment(second.capture(), true));
    EXPECT_EQ(two.waitForExit(30000), 0) << runOutput(two);
    EXPECT_EQ(occurrences(two.err(), "Tidewell already runs in this session: its window is raised"),
              1u)
        << runOutput(two);
    EXPECT_TRUE(waitWithBus(
        one, [&] { return focusedWindow() == window; }, 30000))
        << "the running window did not come forward";
    EXPECT_EQ(mpris::namesStartingWith(mpris::kName), std::vector<std::string>{mpris::kName});

    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Quit"));
    EXPECT_EQ(one.waitForExit(30000), 0) << runOutput(one);
}

namespace {
// An ID3v2.4 tag with a UTF-8 title and artist.
std::string id3v2Tag(const std::string &title, const std::string &artist) {
    // ID3v2.4 sizes hold 7 bits to a byte with the top bit clear, so four bytes reach 2^28 - 1. A
    // size of 300 becomes 00 00 02 2C: 2 * 128 + 44. The braces build the string from four
    // separate characters, so zero bytes are kept.
    auto synchsafe = [](std::size_t n) {
        return std::string{char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F),
                           char(n & 0x7F)};
    };
    // A frame is its four-letter id, the size of its body, two flag bytes and the body. The size
    // leaves out the 10 bytes of header.
    auto frame = [&](const char *id, const std::string &text) {
        // The leading byte 3 marks the text as UTF-8 and counts towards the size: a title of 26
        // bytes has a body of 27.
        std::string body = std::string(1, '\x03') + text;
        return std::string(id) + synchsafe(body.size()) + std::string(2, '\0') + body;
    };
    std::string frames = frame("TIT2", title) + frame("TPE1", artist);
    // The length 6 is given because the literal holds zero bytes, at which a plain conversion
    // would stop. The tag's size likewise leaves out its own 10-byte header: bodies of 27 and 18
    // bytes make frames of 37 and 28, so 65 is written.
    return std::string("ID3\x04\x00\x00", 6) + synchsafe(frames.size()) + frames;
}
} // namespace

TEST(Mpris, TitleAndArtistComeFromTheSongsTags) {
    Scratch scratch;
    // The song is about to be replaced, so the test works on a copy of the installed tree and runs
    // the program from there.
    fs::path prefix = scratch.installCopy(installedPrefix);
    fs::path song = prefix / "share/tidewell/midnight-ride.mp3";
    {
        // The block closes both streams before the program starts, so the whole file has been
        // written out by the time it is opened.
        std::ifstream in(songSource, std::ios::binary);
        std::ofstream out(song, std::ios::binary | std::ios::trunc);
        out << id3v2Tag("Nachtfahrt über den Fluss", "Tidewell Ensemble") << in.rdbuf();
    }
    Program program((prefix / "bin/tidewell").string(), runEnvironment(scratch.capture(), false));
    ASSERT_TRUE(waitForName(program, mpris::kName)) << runOutput(program);
    // The length expected is still that of the untagged song, since a tag adds no sound.
    EXPECT_EQ(mpris::get(mpris::kName, mpris::kPlayer, "Metadata"),
              metadata("Nachtfahrt über den Fluss", "Tidewell Ensemble"));
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Quit"));
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
}

TEST(Mpris, WindowRaisesAndKeepsTheSessionAwakeOnlyWhilePlaying) {
    ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    // The session manager's name is taken before the program starts, so that its inhibit calls
    // have someone to answer them from the beginning.
    mpris::SessionManager session;
    ASSERT_TRUE(session.owned());
    Scratch scratch;
    Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture(), true));
    ASSERT_TRUE(waitForName(program, mpris::kName)) << runOutput(program);
    EXPECT_EQ(mpris::get(mpris::kName, mpris::kRoot, "CanRaise"), "true");
    EXPECT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Raise"));
    settle(program, 300);
    EXPECT_EQ(session.calls(), std::vector<std::string>{}) << "no inhibit before the song plays";

    // GtkApplication's inhibit asks for "suspend" (4).
    const std::string inhibit = "Inhibit org.tidewell.Tidewell 4 Playing a song";
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Play"));
    ASSERT_TRUE(waitWithBus(
        program, [&] { return session.inhibited(); }, 30000))
        << runOutput(program);
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Pause"));
    ASSERT_TRUE(waitWithBus(
        program, [&] { return !session.inhibited(); }, 30000))
        << runOutput(program);
    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kPlayer, "Play"));
    ASSERT_TRUE(program.waitForErr("End of Song", 60000)) << runOutput(program);
    ASSERT_TRUE(waitWithBus(
        program, [&] { return session.calls().size() >= 4; }, 30000))
        << runOutput(program);
    // The numbers are the cookies handed out for the two inhibits. Each must come back with its
    // own Uninhibit, the first at the pause and the second at the end of the song.
    EXPECT_EQ(session.calls(),
              (std::vector<std::string>{inhibit, "Uninhibit 1", inhibit, "Uninhibit 2"}));

    ASSERT_TRUE(mpris::call(mpris::kName, mpris::kRoot, "Quit"));
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    // The count is taken again after the exit: quitting once the song has ended must not release
    // the inhibit a second time.
    EXPECT_EQ(session.calls().size(), 4u);
}

namespace {
// The parameter tells whether the program gets a display: false runs it on the terminal screen,
// true in a window.
class MprisWithoutBus : public testing::TestWithParam<bool> {};
} // namespace

TEST_P(MprisWithoutBus, OneLogLineAndNoToolkitWarning) {
    const bool display = GetParam();
    if (display) {
        ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    }
    Scratch scratch;
    auto env = runEnvironment(scratch.capture(), display);
    // Nothing has been created at this path, so connecting fails. The address is changed for the
    // program alone; the test's own environment keeps the private bus.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (scratch.path / "no-bus").string();
    Program program(installedPrefix + "/bin/tidewell", env);
    ASSERT_TRUE(program.waitForErr(noBusLine, 60000)) << runOutput(program);
    // Reaching the audio graph shows that start-up went on without the bus. The pause after it
    // gives late warnings time to appear.
    ASSERT_TRUE(program.waitForOut("Audio graph: 1 node", 60000)) << runOutput(program);
    settle(program, 500);
    // With no bus there is no Quit to call, so the program is ended by a signal, and that too must
    // give exit code 0.
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    EXPECT_EQ(occurrences(program.err(), noBusLine), 1u) << runOutput(program);
    // These are pieces of the toolkit's log prefixes. The search minds case and the program's own
    // line contains none of them, so it does not set this off.
    for (const char *warning : {"Gtk-", "GLib-", "GLib-GIO-", "dbus"})
        EXPECT_EQ(program.err().find(warning), std::string::npos) << warning << runOutput(program);
}

INSTANTIATE_TEST_SUITE_P(Screens, MprisWithoutBus, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             // Names the two runs Terminal and Window in the test list, where
                             // GoogleTest would otherwise number them 0 and 1.
                             return info.param ? "Window" : "Terminal";
                         });
