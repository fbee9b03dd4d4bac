// End-to-end tests of the session bus under hostile conditions, in the hostile tests' program:
// the installed program under a dbus-daemon of the test's own, killed mid-song or stopped before
// the launch, on the terminal screen and in a window under Xvfb. Test thread only.
#include "hostile.h"

#include "../app_display.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace e2e;
using namespace hostile;

namespace {
// A session bus of the test's own (dbus-daemon, no fork), which the test kills or stops; its
// address, empty if it did not start. Resumed and killed at the end, so that nothing is left.
struct OwnBus {
    pid_t daemon = -1;
    std::string address;
    OwnBus() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        daemon = fork();
        if (daemon == 0) {
            close(fds[0]);
            std::string fd = "--print-address=" + std::to_string(fds[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", fd.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            address += c;
        close(fds[0]);
    }
    // Whether the name has an owner on the bus, asked with dbus-send.
    bool hasOwner(const std::string &name) const {
        return shell("DBUS_SESSION_BUS_ADDRESS='" + address +
                     "' dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                     "/org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:" +
                     name + " >/dev/null 2>&1") == 0;
    }
    ~OwnBus() {
        if (daemon > 0) {
            ::kill(daemon, SIGCONT);
            ::kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
        }
    }
};

// Runs xdotool on the test's display; its standard output.
std::string xdotool(const std::string &arguments) {
    std::string output;
    FILE *run = popen(("xdotool " + arguments + " 2>/dev/null").c_str(), "r");
    if (!run)
        return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, run))
        output += buffer;
    pclose(run);
    return output;
}

const std::string busGoneLine =
    "The session bus has gone away: the desktop's player controls and media keys are off";
const std::string busHungLine =
    "The session bus does not answer: the desktop's player controls and media keys are off";

struct BusFault {
    const char *name;
    // SIGKILL: the bus killed mid-song. SIGSTOP: the bus hung from before the launch on (the
    // screen shows once SDL's own look at the bus gives up, after 25 s).
    int signal;
    bool window;
};

void PrintTo(const BusFault &fault, std::ostream *out) {
    *out << fault.name;
}

class EndToEndBus : public testing::TestWithParam<BusFault> {};
} // namespace

// The session bus killed mid-song or hung: the song plays on with the desktop's controls off,
// said in one line, and q or Ctrl+Q (or SIGTERM) quits at once with status 0, whatever the bus
// does.
TEST_P(EndToEndBus, TheSongPlaysOnAndTheProgramAnswers) {
    const BusFault &fault = GetParam();
    // A program that has ended reads no more keys: a key sent then fails, not the test.
    signal(SIGPIPE, SIG_IGN);
    if (fault.window) {
        ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    }
    OwnBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    const bool hung = fault.signal == SIGSTOP;
    if (hung) {
        ASSERT_EQ(kill(bus.daemon, SIGSTOP), 0);
    }
    HostileScratch scratch;
    auto env = diskRunEnvironment(scratch.capture(), fault.window, leakSuppressions);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    env["GTK_A11Y"] = "none";
    Program program(installedPrefix + "/bin/tidewell", env);
    std::string window;
    if (fault.window) {
        program.waitUntil(
            [&] {
                window = xdotool("search --onlyvisible --name '^Tidewell$'");
                window = window.substr(0, window.find('\n'));
                return !window.empty();
            },
            60000);
        ASSERT_FALSE(window.empty()) << runOutput(program);
        xdotool("windowfocus --sync " + window);
    } else {
        ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    }
    auto press = [&](const char *key, const char *xkey) {
        if (fault.window)
            xdotool(std::string("key --clearmodifiers ") + xkey);
        else
            program.send(key);
    };
    if (!hung) {
        ASSERT_TRUE(program.waitUntil(
            [&] { return bus.hasOwner("org.mpris.MediaPlayer2.tidewell"); }, 60000))
            << runOutput(program);
    }
    press(" ", "space");
    ASSERT_TRUE(program.waitForErr("Available Bytes not enough", 60000)) << runOutput(program);
    if (!hung) {
        ASSERT_EQ(kill(bus.daemon, SIGKILL), 0);
    }
    const std::string &line = hung ? busHungLine : busGoneLine;
    EXPECT_TRUE(program.waitForErr(line, 30000)) << runOutput(program);
    EXPECT_TRUE(waitForCapture(program, scratch.capture(), 2 * 44100, 30000))
        << "the song plays on\n"
        << runOutput(program);
    press("q", "ctrl+q");
    EXPECT_EQ(program.waitForExit(5000), 0) << "quits at once\n" << runOutput(program);
    EXPECT_EQ(occurrences(program.err(), line), 1u) << runOutput(program);
}

INSTANTIATE_TEST_SUITE_P(Faults, EndToEndBus,
                         testing::Values(BusFault{"KilledTerminal", SIGKILL, false},
                                         BusFault{"KilledWindow", SIGKILL, true},
                                         // Stopped before the launch: the screen shows at once.
                                         BusFault{"StoppedTerminal", SIGSTOP, false},
                                         BusFault{"StoppedWindow", SIGSTOP, true}),
                         [](const testing::TestParamInfo<BusFault> &info) {
                             return info.param.name;
                         });
