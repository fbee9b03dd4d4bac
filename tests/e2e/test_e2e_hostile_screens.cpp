// End-to-end tests under hostile conditions of the program's surroundings: a terminal suspended
// with Ctrl+Z or quit with SIGQUIT, standard input closed at launch, the display killed mid-song,
// and songs whose length passes what 32 bits count. Test thread only.
#include "hostile.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
using namespace e2e;
using namespace hostile;

namespace {
// A song whose header claims more frames than 32 bits count (or times that overflow in
// microseconds), over a sparse file.
struct LongSong {
    const char *name;
    bool rf64;
    uint32_t rate;
    uint16_t channels;
    uint64_t frames; // at the file's rate
    long length;     // at 44,100 Hz, as logged
};

void PrintTo(const LongSong &song, std::ostream *out) {
    *out << song.name;
}

class EndToEndLongSong : public testing::TestWithParam<LongSong> {};
} // namespace

// The whole length is logged, a press plays and the next pauses, and q quits with status 0 (the
// player controls work out the song's length in microseconds on the way).
TEST_P(EndToEndLongSong, LogsTheWholeLengthAndPausesWhereverItIs) {
    const LongSong &c = GetParam();
    HostileScratch scratch;
    fs::path prefix = scratch.installCopy(installedPrefix);
    ASSERT_TRUE(writeClaimingSong((prefix / "share/tidewell/midnight-ride.mp3").string(), c.rf64,
                                  c.rate, c.channels, c.frames, c.rate == 1 ? 64 : 16 * 44100));
    // About three times real time: a press is answered within a second of output.
    Program program((prefix / "bin/tidewell").string(),
                    diskRunEnvironment(scratch.capture(), false, leakSuppressions, "4"));
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    ASSERT_TRUE(program.waitForErr(" packets\n", 60000)) << runOutput(program);
    EXPECT_EQ(loggedLength(program.err()), c.length) << runOutput(program);
    program.send(" ");
    std::size_t playing = 0;
    ASSERT_TRUE(program.waitUntil(
        [&] {
            const Frames captured = readFrames(scratch.capture());
            playing = captured.size();
            return firstSound(captured) < captured.size();
        },
        30000))
        << "a press plays\n"
        << runOutput(program);
    program.send(" ");
    // 5 s of output for the pause to take, then 5 s that must be silent.
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 10 * 44100, 60000))
        << runOutput(program);
    const Frames captured = readFrames(scratch.capture());
    const Frames after(captured.begin() + std::ptrdiff_t(playing + 5 * 44100), captured.end());
    EXPECT_EQ(firstSound(after), after.size()) << "the next press pauses\n" << runOutput(program);
    program.send("q");
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
}

INSTANTIATE_TEST_SUITE_P(
    Songs, EndToEndLongSong,
    testing::Values(LongSong{"Rf64Of2To32Plus896Frames", true, 44100, 2, 4294968192, 4294968192},
                    LongSong{"Rf64OfExactly2To32Frames", true, 44100, 2, 4294967296, 4294967296},
                    LongSong{"Rf64Of13Point6Hours", true, 44100, 2, 2159136000, 2159136000},
                    // 4 GiB of 1 Hz: 2,147,483,520,000,000 µs.
                    LongSong{"WavOf1HzAnd4GiB", false, 1, 1, 2147483520, 2147483520L * 44100}),
    [](const testing::TestParamInfo<LongSong> &info) { return info.param.name; });

namespace {
bool terminalIsRaw(int fd) {
    termios now;
    return tcgetattr(fd, &now) == 0 && !(now.c_lflag & ICANON) && !(now.c_lflag & ECHO);
}

bool waitForTerminal(Program &program, int fd, bool raw, int timeoutMs) {
    return program.waitUntil([&] { return terminalIsRaw(fd) == raw; }, timeoutMs);
}
} // namespace

// Ctrl+Z gives the terminal its settings back while the program is stopped; fg (SIGCONT) makes
// it raw again, so that one Space with no Enter plays.
TEST(EndToEndTerminal, CtrlZRestoresTheTerminalAndFgMakesItRawAgain) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    HostileScratch scratch;
    {
        Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture()),
                        slave);
        ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
        ASSERT_TRUE(terminalIsRaw(slave));
        ASSERT_EQ(write(master, "\x1a", 1), 1); // Ctrl+Z
        EXPECT_TRUE(waitForTerminal(program, slave, false, 10000))
            << "the terminal is cooked while the program is stopped";
        int status = 0;
        EXPECT_TRUE(program.waitUntil(
            [&] { return waitpid(program.pid(), &status, WUNTRACED | WNOHANG) == program.pid(); },
            10000));
        EXPECT_TRUE(WIFSTOPPED(status)) << "the program stops";
        termios stopped;
        ASSERT_EQ(tcgetattr(slave, &stopped), 0);
        EXPECT_EQ(stopped.c_lflag, before.c_lflag);

        program.signal(SIGCONT); // fg
        EXPECT_TRUE(waitForTerminal(program, slave, true, 10000)) << "raw again after fg";
        ASSERT_EQ(write(master, " ", 1), 1);
        EXPECT_TRUE(program.waitForErr("Available Bytes not enough", 60000)) << "one Space plays\n"
                                                                             << runOutput(program);
        ASSERT_EQ(write(master, "q", 1), 1);
        EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    }
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(master);
    close(slave);
}

// SIGQUIT (Ctrl+\) ends the program by its default action, and the terminal gets its settings
// back first.
TEST(EndToEndTerminal, SigquitRestoresTheTerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    HostileScratch scratch;
    {
        Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture()),
                        slave);
        ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
        ASSERT_TRUE(terminalIsRaw(slave));
        program.signal(SIGQUIT);
        EXPECT_EQ(program.waitForExit(30000), -1) << "it dies of the signal";
    }
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(master);
    close(slave);
}

// With standard input closed at launch, no descriptor of the program's own is read as keys:
// nothing plays until a key is pressed, and none can be.
TEST(EndToEndTerminal, StandardInputClosedAtLaunchPressesNothing) {
    HostileScratch scratch;
    Program program(installedPrefix + "/bin/tidewell", runEnvironment(scratch.capture()), -1, {0});
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    ASSERT_TRUE(program.waitForErr(" packets\n", 60000)) << "the log writes\n"
                                                         << runOutput(program);
    char target[256] = {};
    ssize_t length = readlink(("/proc/" + std::to_string(program.pid()) + "/fd/0").c_str(), target,
                              sizeof target - 1);
    EXPECT_TRUE(length < 0 || std::string(target) == "/dev/null")
        << "descriptor 0 is " << target << ", not standard input";
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 3 * 44100, 60000)) << runOutput(program);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    Frames captured = readFrames(scratch.capture());
    EXPECT_EQ(firstSound(captured), captured.size()) << "the output stays silent";
    EXPECT_EQ(occurrences(program.err(), "Available Bytes not enough"), 0u) << runOutput(program);
}

namespace {
// An Xvfb of the test's own, which the test kills; its display number, or -1.
struct OwnDisplay {
    pid_t server = -1;
    int number = -1;
    OwnDisplay() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        server = fork();
        if (server == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
                   "-nolisten", "tcp", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            text += c;
        close(fds[0]);
        if (!text.empty())
            number = std::stoi(text);
    }
    void kill() {
        if (server > 0) {
            ::kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
            server = -1;
        }
    }
    ~OwnDisplay() { kill(); }
};
} // namespace

// The X server killed mid-song: the program says so in one line before it ends.
TEST(EndToEndDisplay, DisplayKilledMidSongIsLogged) {
    OwnDisplay display;
    ASSERT_GE(display.number, 0) << "Xvfb did not start";
    HostileScratch scratch;
    auto env = runEnvironment(scratch.capture());
    env["DISPLAY"] = ":" + std::to_string(display.number);
    env["GDK_BACKEND"] = "x11";
    env["GSK_RENDERER"] = "cairo";
    env["GTK_A11Y"] = "none";
    Program program(installedPrefix + "/bin/tidewell", env);
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 60000)) << runOutput(program);
    ASSERT_EQ(program.err().find(noDisplayLine), std::string::npos) << "a window, not a terminal";
    display.kill();
    program.waitForExit(30000);
    EXPECT_EQ(occurrences(program.err(), "The display has gone away: Tidewell quits\n"), 1u)
        << runOutput(program);
}
