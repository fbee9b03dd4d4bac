// What assistive technology reads of the window end to end: the installed program under Xvfb, a
// private session bus (dbus-run-session) and an AT-SPI bus of the test's own, read and pressed by
// a pyatspi script as a screen reader would, with the display's pixels compared in every state.
// Test thread only.
#include "e2e_process.h"
#include "mpris_client.h"

#include "../app_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

using namespace e2e;

namespace {
const std::string installedPrefix = std::getenv("TIDEWELL_TEST_PREFIX")
                                        ? std::getenv("TIDEWELL_TEST_PREFIX")
                                        : TIDEWELL_TEST_PREFIX;

// The AT-SPI bus's address from its launcher on the session bus, or empty while there is none.
std::string accessibilityBusAddress() {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        mpris::bus(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    const char *address = "";
    if (reply)
        g_variant_get(reply, "(&s)", &address);
    return address;
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

TEST(Accessibility, TheButtonSaysWhetherTheSongPlaysAndNoPixelChanges) {
    ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    ASSERT_NE(mpris::bus(), nullptr) << "no session bus: run under dbus-run-session";
    Program launcher(TIDEWELL_AT_SPI_BUS_LAUNCHER, {});
    std::string address;
    launcher.waitUntil(
        [&] {
            address = accessibilityBusAddress();
            return !address.empty();
        },
        10000);
    if (address.empty()) {
        GTEST_SKIP() << "The AT-SPI bus did not start (" << TIDEWELL_AT_SPI_BUS_LAUNCHER
                     << "): nothing to read the window with. " << launcher.err();
    }

    Scratch scratch;
    // The display before the window, to show that the screenshots see the window at all.
    const std::string bare = scratch.file("bare.xwd");
    ASSERT_EQ(std::system(("xwd -root -silent -out " + bare).c_str()), 0);
    auto env = diskRunEnvironment(scratch.capture(), true, TIDEWELL_LSAN_SUPPRESSIONS);
    env["GTK_A11Y"] = "atspi";
    env["NO_AT_BRIDGE"] = "";
    Program program(installedPrefix + "/bin/tidewell", env);
    ASSERT_TRUE(program.waitForOut("Audio graph: 1 node", 60000)) << runOutput(program);

    Program reader(TIDEWELL_READ_PLAY_BUTTON, {{"TIDEWELL_SHOTS", scratch.path.string()}});
    EXPECT_EQ(reader.waitForExit(240000), 0) << reader.out() << reader.err();
    // The name and role stay; the pressed state and the description follow the song.
    EXPECT_EQ(reader.out(), "launch: push button, Play / Pause, not pressed, Paused\n"
                            "play: push button, Play / Pause, pressed, Playing\n"
                            "pause: push button, Play / Pause, not pressed, Paused\n"
                            "play again: push button, Play / Pause, pressed, Playing\n"
                            "end: push button, Play / Pause, not pressed, The song has ended\n"
                            "press after the end: push button, Play / Pause, not pressed, The "
                            "song has ended\n")
        << reader.err();
    const std::string launch = contents(scratch.file("launch.xwd"));
    ASSERT_FALSE(launch.empty());
    EXPECT_FALSE(launch == contents(bare)) << "the screenshots do not show the window";
    for (const char *step : {"play", "pause", "play again", "end", "press after the end"})
        EXPECT_TRUE(contents(scratch.file(std::string(step) + ".xwd")) == launch)
            << "the display's pixels changed at: " << step;

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    EXPECT_EQ(occurrences(program.err(), "End of Song"), 1u) << runOutput(program);
    launcher.signal(SIGTERM);
    launcher.waitForExit(10000);
}
