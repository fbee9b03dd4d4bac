// End-to-end tests: the installed program run as a user runs it, headless, with SDL's disk
// driver capturing its output, on the terminal screen (keys through a pipe) and in a GTK window
// under Xvfb (pressed with xdotool). Test thread only.
#include "e2e_process.h"
#include "engine_ramp.h"

#include "../app_display.h"
#include "Classes/Soundloom.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace e2e;

namespace {
// Set when the tests are built; unlike the command line tests, no environment variable points
// these at another tree.
const std::string installedPrefix = TIDEWELL_TEST_PREFIX;
const std::string songSource = TIDEWELL_SONG;
const std::string leakSuppressions = TIDEWELL_LSAN_SUPPRESSIONS;

// Offsets into the decoded song in bytes, at 4 bytes a frame (two 16-bit samples): the first fill
// is 2097152 frames, the number in the "read" log line, and each refill is 262144 frames.
constexpr int64_t firstFillBytes = 8388608;
constexpr int64_t refillBytes = 1048576;
const std::string noDisplayLine = "No display found: the screen is shown in the terminal";

// The song as mpg123 decodes it, once per test process.
const Frames &referenceSong() {
    return e2e::decodedOnce(songSource);
}

// The environment of a run: the disk driver writing to capture, and either the terminal (no
// display) or the test's Xvfb.
std::map<std::string, std::string> runEnvironment(const std::string &capture, bool display,
                                                  const char *pace = nullptr) {
    return diskRunEnvironment(capture, display, leakSuppressions, pace);
}

// The log lines of a whole run, in order, for a song of the given length in frames.
std::vector<std::string> expectedLogLines(std::size_t frames) {
    // The no-display line comes first because this is the log of a terminal run; a test with a
    // window has to take it out before comparing.
    std::vector<std::string> lines = {
        noDisplayLine,
        "read 2097152 frames",
        "numPackets : 2097152, totalPackets : 2097152",
        std::to_string(frames) + " packets",
        "kAudioSessionCategory_LiveAudio",
        "No AudioStreamBasicDescription has been set.",
        "Output Audio Unit: User input AudioStreamBasicDescription\n Sample Rate: ",
        "AudioStreamBasicDescription has been set, notice you now see the sample rate.",
        "Output Audio Unit: User input AudioStreamBasicDescription\n Sample Rate: 44100.000000\n "
        "Channels: 2\n Bits Per Channel: 16",
        "Available Bytes not enough: 6291454",
    };
    // One line for each refill that starts inside the song. A song of 2500000 frames is 10000000
    // bytes, which gives 8388608 and 9437184; the next offset, 10485760, is past the end. A song
    // that ends exactly on an offset gets no line for it.
    for (int64_t from = firstFillBytes; from < int64_t(frames) * 4; from += refillBytes)
        lines.push_back("Reading from " + std::to_string(from));
    lines.push_back("End of Song");
    return lines;
}

// Steps through the same offsets as expectedLogLines(), so the two loops must change together. The
// result is 0 for a song that fits in the first fill.
std::size_t refillCount(std::size_t frames) {
    std::size_t count = 0;
    for (int64_t from = firstFillBytes; from < int64_t(frames) * 4; from += refillBytes)
        ++count;
    return count;
}

// Waits until the capture has grown by at least the given frames.
bool waitForCapture(Program &program, const std::string &capture, std::uintmax_t frames,
                    int timeoutMs) {
    // The target counts from the size at the time of the call, so each call asks for new output
    // and successive waits add up. Progress is measured in captured audio, not in time: 44100
    // frames are 176400 more bytes.
    std::uintmax_t target = fileSize(capture) + frames * 4;
    return program.waitUntil([&] { return fileSize(capture) >= target; }, timeoutMs);
}

// Plays the whole song after one press, then presses once more after its end, then quits.
void playToTheEnd(Program &program, const std::string &capture, const std::function<void()> &press,
                  const std::function<void()> &quit) {
    // An ASSERT that fails here leaves only this function, and the calling test goes on to its log
    // and capture checks. This first second of capture is also the silence before the song that
    // expectSongExactly() looks for.
    ASSERT_TRUE(waitForCapture(program, capture, 44100, 60000))
        << "the output does not run before the first press\n"
        << runOutput(program);
    press();
    ASSERT_TRUE(program.waitForErr("End of Song", 60000)) << runOutput(program);
    // A second of silence, then a press that must change nothing, then more silence.
    ASSERT_TRUE(waitForCapture(program, capture, 44100, 30000)) << runOutput(program);
    press();
    ASSERT_TRUE(waitForCapture(program, capture, 44100, 30000)) << runOutput(program);
    quit();
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
}

// To be called after the program has exited, when the capture is complete. The song must appear
// unbroken, so this suits only runs without a pause; runs with one go through songPlayedProblem().
void expectSongExactly(const std::string &capture) {
    const Frames &song = referenceSong();
    Frames captured = readFrames(capture);
    SongInCapture found = findSong(captured, song);
    EXPECT_TRUE(found.exact) << found.problem << " (captured " << captured.size()
                             << " frames, the song has " << song.size() << ")";
    EXPECT_GT(found.leadingSilence, 0u);
    // The two waits of 44100 frames that playToTheEnd() makes after "End of Song", one on each
    // side of the press that must change nothing.
    EXPECT_GE(found.trailingSilence, 2 * 44100u);
}

void expectLogOfAWholeRun(const Program &program) {
    const std::size_t frames = referenceSong().size();
    std::string missing;
    EXPECT_TRUE(inOrder(program.err(), expectedLogLines(frames), missing))
        << "missing, or out of order: \"" << missing << "\"\n"
        << runOutput(program);
    EXPECT_EQ(occurrences(program.err(), "Reading from "), refillCount(frames));
    EXPECT_EQ(occurrences(program.err(), "Available Bytes not enough: "), refillCount(frames));
    EXPECT_EQ(occurrences(program.err(), "End of Song"), 1u);
    EXPECT_EQ(occurrences(program.err(), "Could not open file"), 0u);
    EXPECT_EQ(occurrences(program.err(), "Output underrun"), 0u) << runOutput(program);
    // The graph's description goes to standard output.
    EXPECT_NE(program.out().find("Audio graph: 1 node"), std::string::npos) << runOutput(program);
}
} // namespace

// Checks the comparison itself on small hand-made captures, without running the program, so that a
// pass in the tests below means something.
TEST(EndToEndCompare, SongInCaptureNeedsEveryFrameOnceBetweenSilences) {
    // The song starts with a silent frame and has another inside it, as real music may: the
    // comparison has to tell the song's own silence from the silence around it.
    const Frames song = {0, 5, 6, 0, 7, 8};
    struct Case {
        const char *what;
        Frames capture;
        bool exact;
    } cases[] = {
        {"silence, the song, silence", {0, 0, 0, 5, 6, 0, 7, 8, 0, 0}, true},
        {"a frame lost", {0, 0, 0, 5, 6, 0, 8, 0, 0}, false},
        {"a frame repeated", {0, 0, 0, 5, 6, 6, 0, 7, 8, 0}, false},
        {"sound after the end", {0, 0, 0, 5, 6, 0, 7, 8, 0, 9}, false},
        {"the end cut off", {0, 0, 0, 5, 6, 0, 7}, false},
        {"a changed frame", {0, 0, 0, 5, 6, 0, 7, 9, 0}, false},
        {"all silent", {0, 0, 0, 0}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(findSong(c.capture, song).exact, c.exact) << c.what;
    // The capture starts with three silent frames, but the third is the song's own first frame,
    // which leaves two before it.
    EXPECT_EQ(findSong(cases[0].capture, song).leadingSilence, 2u);

    // Half a frame late: each frame's right sample is the next frame's left.
    Frames halfLate(song.size() + 3, 0);
    // The copy starts at sample 3, an odd place, so each left sample lands in a right slot. The 12
    // samples end at sample 15 of the 18 that the three extra frames make room for.
    std::copy_n(reinterpret_cast<const int16_t *>(song.data()), song.size() * 2,
                reinterpret_cast<int16_t *>(halfLate.data()) + 3);
    SongInCapture shifted = findSong(halfLate, song);
    EXPECT_FALSE(shifted.exact);
    // A shift by half a frame must be named as such, not reported as just another wrong frame,
    // because it points to a different cause.
    EXPECT_NE(shifted.problem.find("left and right are swapped"), std::string::npos)
        << shifted.problem;
    EXPECT_EQ(findSong(cases[0].capture, song).trailingSilence, 2u);
}

// Checks the pause comparison with a ramp simple enough to work out by hand, in place of the
// engine's own.
TEST(EndToEndCompare, PausesMayOnlyInsertFadesAndSilence) {
    // Frames with left = right, on a toy ramp of 2 frames at gains 1/3 and 2/3.
    auto frames = [](std::vector<int> lefts) {
        // Multiplying by 0x10001 puts the same 16 bits in both halves of the frame: 30 (0x1E)
        // becomes 0x001E001E. The cast to uint16_t keeps a negative value's sign bits out of the
        // other half.
        Frames out;
        for (int v : lefts)
            out.push_back(uint32_t(uint16_t(v)) * 0x10001u);
        return out;
    };
    // Level 1 gives a third and level 2 two thirds. The song's values are multiples of 30, so no
    // rounding enters: 90 at level 2 is 60, and 120 at level 1 is 40.
    const ramps::Scale third = [](int16_t sample, int32_t level) {
        return int16_t(sample * level / 3);
    };
    const Frames song = frames({30, 60, 90, 120, 150, 180, 210, 240, 270, 300});
    struct Case {
        const char *what;
        Frames capture;
        bool exact;
        // Compared only when the capture is expected to match.
        std::size_t pauses;
    } cases[] = {
        {"no pause", frames({0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 0}), true, 0},
        // Frames 3 and 4 fade out (at 2/3, 1/3), 5 and 6 fade in (at 1/3, 2/3).
        {"a faded pause", frames({0, 30, 60, 60, 40, 0, 0, 50, 120, 210, 240, 270, 300, 0}), true,
         1},
        {"a hard cut", frames({0, 30, 60, 0, 0, 90, 120, 150, 180, 210, 240, 270, 300}), false, 0},
        {"a frame repeated after a pause",
         frames({0, 30, 60, 60, 40, 0, 40, 100, 180, 210, 240, 270, 300, 0}), false, 0},
        {"a frame lost in a pause", frames({0, 30, 60, 60, 40, 0, 60, 140, 240, 270, 300, 0}),
         false, 0},
    };
    // In the repeated case the resume fades in from 120 again (40, then 100 from 150), though 120
    // was already played in the fade out. In the lost case it starts at 180 (60, then 140 from
    // 210), so 150 is never heard.
    for (const Case &c : cases) {
        std::size_t pauses = 0;
        EXPECT_EQ(songWithPausesProblem(c.capture, song, 2, third, &pauses).empty(), c.exact)
            << c.what;
        if (c.exact) {
            EXPECT_EQ(pauses, c.pauses) << c.what;
        }
    }
    // The runs between sounds are three frames and one frame long; the longer one counts.
    EXPECT_EQ(longestInnerSilence({0, 0, 5, 0, 0, 0, 6, 0, 7, 0, 0}), 3u);
}

// What the other tests rest on: without a song longer than the first fill there is no refill, and
// the tests that wait for "Reading from 8388608" would run into their timeouts.
TEST(EndToEnd, ReferenceDecodeIsThere) {
    ASSERT_TRUE(fs::exists(installedPrefix + "/bin/tidewell"));
    ASSERT_GT(referenceSong().size(), 2097152u) << "the song outlasts the first fill";
}

// The pace of the disk driver: its milliseconds per 512-frame period ("1", about 11 times real
// time) or none at all ("0", as fast as the render thread goes: every refill must start at once).
class EndToEndPace : public testing::TestWithParam<const char *> {};

TEST_P(EndToEndPace, TerminalScreenPressPlaysTheSongExactly) {
    Scratch scratch;
    Program program(installedPrefix + "/bin/tidewell",
                    runEnvironment(scratch.capture(), false, GetParam()));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    playToTheEnd(
        program, scratch.capture(), [&] { program.send(" "); }, [&] { program.send("q"); });
    expectLogOfAWholeRun(program);
    expectSongExactly(scratch.capture());
}

TEST(EndToEnd, PauseAndResumeMidSongLosesAndRepeatsNothing) {
    Scratch scratch;
    Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture(), false));
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 60000)) << runOutput(program);
    program.send("\n");
    // Pause once the first refill has run, well inside the song, and again after the next one.
    for (const char *refill : {"Reading from 8388608", "Reading from 9437184"}) {
        // The log line places the pause inside the song whatever the speed of the machine. The
        // second offset, 9437184, is reached only by a song of more than 2359296 frames.
        ASSERT_TRUE(program.waitForErr(refill, 60000)) << runOutput(program);
        program.send(" ");
        // A condition that never holds turns waitUntil() into a plain wait of 300 ms, well above
        // the 0.1 s of silence asked for below.
        program.waitUntil([] { return false; }, 300);
        program.send(" ");
    }
    ASSERT_TRUE(program.waitForErr("End of Song", 60000)) << runOutput(program);
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 30000));
    // The signal must lead to an orderly quit with status 0, not end the process.
    program.signal(SIGINT);
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);

    const Frames &song = referenceSong();
    Frames captured = readFrames(scratch.capture());
    std::size_t pauses = 0;
    // findSong() would reject this capture, since each pause adds faded frames and silence; this
    // comparison allows exactly those and counts the pauses.
    std::string problem = songPlayedProblem(captured, song, &pauses);
    EXPECT_EQ(problem, "") << "captured " << captured.size() << " frames";
    EXPECT_EQ(pauses, 2u);
    // Measured against the song's own longest silence, so that a quiet passage in the music cannot
    // pass for a pause.
    EXPECT_GT(longestInnerSilence(captured), longestInnerSilence(song) + 4410)
        << "a pause of at least 0.1 s inside the song";
    EXPECT_EQ(occurrences(program.err(), "End of Song"), 1u);
}

namespace {
// Runs xdotool with the arguments; its standard output.
std::string xdotool(const std::string &arguments) {
    // The arguments go through a shell, so the caller does any quoting. A command that exits with
    // an error fails the test but does not stop it, and what it printed is still returned.
    std::string output;
    FILE *run = popen(("xdotool " + arguments + " 2>/dev/null").c_str(), "r");
    if (!run)
        return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, run))
        output += buffer;
    EXPECT_EQ(pclose(run), 0) << "xdotool " << arguments;
    return output;
}

// The program's window once it is shown, focused for the keyboard; empty if it never shows.
std::string shownWindow(Program &program) {
    // Runs the search itself instead of through xdotool() above, because a search that finds
    // nothing yet exits with an error, and that would fail the test while the window is still on
    // its way.
    std::string window;
    program.waitUntil(
        [&] {
            FILE *search =
                popen("xdotool search --onlyvisible --name '^Tidewell$' 2>/dev/null", "r");
            char id[64] = {};
            // Only the first match is read, and its newline is cut off so that the id can go into
            // further commands.
            if (search && std::fgets(id, sizeof id, search))
                window = std::string(id, std::strcspn(id, "\n"));
            if (search)
                pclose(search);
            return !window.empty();
        },
        60000);
    // The keys sent later name no window and go to whichever has the focus; --sync waits until
    // this one has it.
    if (!window.empty())
        xdotool("windowfocus --sync " + window);
    return window;
}

// A click in the middle of the window, where its one button is.
void clickTheButton(const std::string &window) {
    // The --shell form prints one NAME=value per line, and stoi stops at the end of the line. With
    // WIDTH=300 the click is at x 150; a name that is not there counts as 0.
    std::string geometry = xdotool("getwindowgeometry --shell " + window);
    auto value = [&](const std::string &name) {
        std::size_t at = geometry.find(name + "=");
        return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + name.size() + 1));
    };
    // The position is relative to the window, and the click is part of the same command so that it
    // follows the move.
    xdotool("mousemove --window " + window + " " + std::to_string(value("WIDTH") / 2) + " " +
            std::to_string(value("HEIGHT") / 2) + " click 1");
}
} // namespace

TEST_P(EndToEndPace, WindowButtonClickedWithXdotoolPlaysTheSongExactly) {
    ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    Scratch scratch;
    Program program(installedPrefix + "/bin/tidewell",
                    runEnvironment(scratch.capture(), true, GetParam()));
    std::string window = shownWindow(program);
    ASSERT_FALSE(window.empty()) << runOutput(program);
    // A click plays; after the end a click changes nothing; Ctrl+Q quits.
    playToTheEnd(
        program, scratch.capture(), [&] { clickTheButton(window); },
        [&] { xdotool("key --clearmodifiers ctrl+q"); });
    std::string missing;
    std::vector<std::string> lines = expectedLogLines(referenceSong().size());
    std::erase(lines, noDisplayLine);
    EXPECT_TRUE(inOrder(program.err(), lines, missing))
        << "missing, or out of order: \"" << missing << "\"\n"
        << runOutput(program);
    EXPECT_EQ(program.err().find(noDisplayLine), std::string::npos);
    EXPECT_EQ(program.out().find(screenLine), std::string::npos) << "no terminal screen";
    EXPECT_EQ(occurrences(program.err(), "Output underrun"), 0u);
    expectSongExactly(scratch.capture());
}

INSTANTIATE_TEST_SUITE_P(Paces, EndToEndPace, testing::Values("1", "0"), [](const auto &info) {
    return std::string(*info.param == '0' ? "FlatOut" : "Paced");
});

TEST(EndToEnd, WindowButtonHasTheKeyboardSpaceAndEnterPlayPauseAndResume) {
    ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    Scratch scratch;
    Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture(), true));
    std::string window = shownWindow(program);
    ASSERT_FALSE(window.empty()) << runOutput(program);
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 60000)) << runOutput(program);
    // No click comes before this key, so it starts the song only if the button has the keyboard
    // focus from the beginning.
    xdotool("key space");
    ASSERT_TRUE(program.waitForErr("Reading from 8388608", 60000)) << runOutput(program);
    xdotool("key space");
    program.waitUntil([] { return false; }, 300);
    // Enter resumes what Space paused: both keys act as the same press.
    xdotool("key Return");
    ASSERT_TRUE(program.waitForErr("End of Song", 60000)) << runOutput(program);
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 30000));
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);

    const Frames &song = referenceSong();
    Frames captured = readFrames(scratch.capture());
    std::size_t pauses = 0;
    EXPECT_EQ(songPlayedProblem(captured, song, &pauses), "") << "captured " << captured.size();
    EXPECT_EQ(pauses, 1u);
    EXPECT_GT(longestInnerSilence(captured), longestInnerSilence(song) + 4410)
        << "a pause of at least 0.1 s inside the song";
}

namespace {
// One way to make the song unusable, together with one way to quit, so that the three cases also
// cover both signals and the key.
struct BrokenSong {
    const char *name;
    std::function<void(const fs::path &)> spoil;
    int quitSignal; // 0: q on the terminal screen
};

// GoogleTest finds this by the type's namespace, so it must stay beside BrokenSong; without it a
// failure would show the parameter as raw bytes.
void PrintTo(const BrokenSong &song, std::ostream *out) {
    *out << song.name;
}

class EndToEndBrokenSong : public testing::TestWithParam<BrokenSong> {};
} // namespace

TEST_P(EndToEndBrokenSong, LogsTheFailureShowsTheScreenAndStaysSilent) {
    Scratch scratch;
    // Each case spoils the song in its own copy of the installed tree, and the other tests keep
    // the real one.
    fs::path prefix = scratch.installCopy(installedPrefix);
    fs::path song = prefix / "share/tidewell/midnight-ride.mp3";
    GetParam().spoil(song);

    Program program((prefix / "bin/tidewell").string(), runEnvironment(scratch.capture(), false));
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 60000)) << runOutput(program);
    // Four presses, of both keys: none may start a sound or a read.
    program.send("  \n ");
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 30000)) << runOutput(program);
    if (GetParam().quitSignal)
        program.signal(GetParam().quitSignal);
    else
        program.send("q");
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);

    // The log names the file only when there is one: the removed song is logged as "(null)", the
    // empty one and the text by their path.
    std::string shownPath = fs::exists(song) ? song.string() : "(null)";
    std::string missing;
    EXPECT_TRUE(inOrder(program.err(),
                        {noDisplayLine, "Could not open file: " + shownPath, "-1 packets",
                         "No AudioStreamBasicDescription has been set."},
                        missing))
        << "missing, or out of order: \"" << missing << "\"\n"
        << runOutput(program);
    // A length of -1 ends the song at the first pull, once.
    EXPECT_EQ(occurrences(program.err(), "End of Song"), 1u) << runOutput(program);
    // No refill may be tried on a song that was not opened.
    EXPECT_EQ(occurrences(program.err(), "Reading from"), 0u) << runOutput(program);
    Frames captured = readFrames(scratch.capture());
    // The first sound at the capture's size means there is none. The waits above make sure that
    // the capture is not simply empty.
    EXPECT_EQ(firstSound(captured), captured.size()) << "the output stays silent";
}

INSTANTIATE_TEST_SUITE_P(
    Songs, EndToEndBrokenSong,
    testing::Values(BrokenSong{"Missing", [](const fs::path &song) { fs::remove(song); }, SIGINT},
                    BrokenSong{"Empty", [](const fs::path &song) { fs::resize_file(song, 0); },
                               SIGTERM},
                    BrokenSong{"NotAudio",
                               [](const fs::path &song) {
                                   // The temporary stream replaces the song's content and is
                                   // closed at the end of the statement, before the program
                                   // starts.
                                   std::ofstream(song) << "This is a note, not a song.\n";
                               },
                               0}),
    [](const testing::TestParamInfo<BrokenSong> &info) { return info.param.name; });

TEST(EndToEnd, TerminalInputIsRawWhileRunningAndRestoredAfterCtrlC) {
    // The program gets the slave end as its input and the test types at the master. The test keeps
    // its own slave descriptor open to read the settings before, during and after the run.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    Scratch scratch;
    {
        // The inner block ends the program's life before the settings are read again.
        Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture(), false),
                        slave);
        ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
        termios during;
        ASSERT_EQ(tcgetattr(slave, &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON) << "a key at a time";
        EXPECT_FALSE(during.c_lflag & ECHO);
        // One key with no Enter after it plays.
        ASSERT_EQ(write(master, " ", 1), 1);
        // Proof that the key was taken as a press: the song is playing before Ctrl+C arrives.
        ASSERT_TRUE(program.waitForErr("Available Bytes not enough", 60000)) << runOutput(program);
        // Typed as a byte on the terminal, unlike the tests that send the process a signal.
        ASSERT_EQ(write(master, "\x03", 1), 1); // Ctrl+C
        EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    }
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    // The whole flag words are compared, so a flag other than ICANON and ECHO left changed fails
    // as well.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(master);
    close(slave);
}

namespace {
// The voluntary context switches of the program's main thread so far: each is one sleep of it.
long mainThreadWakes(pid_t pid) {
    // The main thread's id is the process id, so this file counts that thread alone and leaves out
    // the others, such as those that play the sound.
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/status");
    // The name must start the line: "nonvoluntary_ctxt_switches:" contains the same text and
    // counts something else.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}
} // namespace

// On the terminal screen with no session bus, nobody hears of the song's state between presses:
// while the song plays on the silent output the main thread sleeps (the controls wait for the end
// the song's length gives, and the silent output has no server to look for), and a key is still
// answered at once.
TEST(EndToEnd, TheMainThreadSleepsWhileTheSongPlaysOnTheTerminalWithNoSessionBus) {
    Scratch scratch;
    auto env = runEnvironment(scratch.capture(), false);
    env["SDL_AUDIODRIVER"] = "";
    env["TIDEWELL_OUTPUT"] = "silent";
    // A socket path in the test's own scratch space where no bus listens, so the connection fails
    // whatever session the tests run in.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + scratch.capture() + ".no-bus";
    Program program(installedPrefix + "/bin/tidewell", env);
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    // The attempt to reach the bus has to be over before the counting starts.
    ASSERT_TRUE(program.waitForErr("No session bus", 30000)) << runOutput(program);
    program.send(" ");
    // Lets the work that follows the press settle, so that it stays out of the measured three
    // seconds.
    program.waitUntil([] { return false; }, 1500);
    const long before = mainThreadWakes(program.pid());
    program.waitUntil([] { return false; }, 3000);
    // One wake-up is allowed for. A timer that looked at the song ten times a second would add
    // about 30.
    EXPECT_LE(mainThreadWakes(program.pid()) - before, 1) << "wake-ups in 3 s of play";
    program.send("q");
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
}

TEST(EndToEnd, DisplayThatCannotBeOpenedFallsBackToTheTerminalScreen) {
    Scratch scratch;
    auto env = runEnvironment(scratch.capture(), false);
    // Names a display that no server answers for, so there is a display to try but opening it
    // fails.
    env["DISPLAY"] = ":9999";
    Program program(installedPrefix + "/bin/tidewell", env);
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    ASSERT_TRUE(program.waitForErr(noDisplayLine, 30000)) << runOutput(program);
    program.send("q");
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    // The failed display must be reported once, in the same words as when none is set.
    EXPECT_EQ(occurrences(program.err(), noDisplayLine), 1u);
}
