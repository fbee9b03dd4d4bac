// Tests of the application framework without a display: the terminal screen, the interface
// outline, views, view controllers and UIApplicationMain on the terminal. Main thread only.
#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/app/TerminalScreen.h"
#include "platform/app/ViewController.h"
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <vector>

namespace {
void useTerminal() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_EQ(TwScreenConnect(), TwScreenKind::terminal);
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        closeWrite();
        if (fds[0] >= 0)
            close(fds[0]);
    }
    int readEnd() const { return fds[0]; }
    void send(const std::string &keys) const {
        // A short write counts as a failure, since a test would otherwise wait for keys that never
        // came. The few bytes sent here fit in the pipe's buffer, so this does not block before
        // the reader runs.
        ASSERT_EQ(write(fds[1], keys.data(), keys.size()), ssize_t(keys.size()));
    }
    void closeWrite() {
        if (fds[1] >= 0)
            close(fds[1]);
        // A test that wants end of input calls closeWrite, and the destructor calls it again;
        // forgetting the number keeps the second call from closing a descriptor that has since
        // been reused.
        fds[1] = -1;
    }
};

// Runs the main loop until stopped, or fails after a while.
bool runUntilStopped(unsigned limitMs = 5000) {
    bool timedOut = false;
    // The guard turns a loop that nobody stops into a false result instead of a hang.
    guint guard = g_timeout_add(
        limitMs,
        [](gpointer flag) -> gboolean {
            *static_cast<bool *>(flag) = true;
            RunLoopStop();
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    RunLoopRun();
    // A timer that fired has already removed itself by returning G_SOURCE_REMOVE, so its id is
    // gone. One that has not fired must go here, because it holds the address of timedOut, which
    // dies with this call.
    if (!timedOut)
        g_source_remove(guard);
    return !timedOut;
}

// A controller whose play is counted.
class CountingController : public UIViewController {
  public:
    CountingController() {
        addAction("play", [this] { ++plays; });
    }
    void viewDidUnload() override { ++unloads; }
    int plays = 0;
    int unloads = 0;
};

// A controller that has no action named play.
class SilentController : public UIViewController {};

std::string gallerinePath() {
    return *NSBundle::mainBundle()->pathForResource("Gallerine", "ui");
}
} // namespace

TEST(TerminalScreen, LineNamesTheProgramAndItsControl) {
    EXPECT_EQ(TerminalScreen::line("Tidewell", {{"Play / Pause", nullptr}}),
              "Tidewell: [ Play / Pause ] Space or Enter presses it, q quits");
    // With no controls the bracketed label and its hint drop out and the quit hint remains.
    EXPECT_EQ(TerminalScreen::line("", {}), "Tidewell: q quits");
}

TEST(TerminalScreen, SpaceAndEnterPressTheControlAndQQuits) {
    Pipe input;
    std::FILE *output = std::tmpfile();
    int presses = 0;
    {
        TerminalScreen screen(input.readEnd(), output);
        screen.show("Tidewell", {{"Play / Pause", [&] { ++presses; }}});
        EXPECT_FALSE(screen.isRawMode()) << "a pipe is read as it is";
        // Space, line feed and carriage return each press, x is ignored and q stops the loop,
        // which gives the three presses checked below.
        input.send(" \n\rxq");
        EXPECT_TRUE(runUntilStopped());
        EXPECT_EQ(presses, 3);
        // Control clears the letter's upper bits: q is 0x71, and 0x71 & 0x1F is 0x11.
        input.send("\x11"); // Ctrl+Q
        EXPECT_TRUE(runUntilStopped());
        // Quitting stops the run loop and not the reading, which is why the same screen could take
        // a second quit key.
        EXPECT_TRUE(screen.isReading());
    }
    std::rewind(output);
    char line[200] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, output));
    EXPECT_STREQ(line, "Tidewell: [ Play / Pause ] Space or Enter presses it, q quits\n");
    std::fclose(output);
}

TEST(TerminalScreen, EndOfInputStopsReadingButNotTheLoop) {
    Pipe input;
    std::FILE *output = std::tmpfile();
    int presses = 0;
    TerminalScreen screen(input.readEnd(), output);
    screen.show("Tidewell", {{"Play / Pause", [&] { ++presses; }}});
    input.send(" ");
    // The space is already in the pipe, so it is delivered before the end of input.
    input.closeWrite();
    RunLoopRunFor(200);
    EXPECT_EQ(presses, 1);
    EXPECT_FALSE(screen.isReading());
    // Still running: only a stop (q on another input, or a signal) ends the loop.
    RunLoopPerformOnMain([] { RunLoopStop(); });
    EXPECT_TRUE(runUntilStopped());
    std::fclose(output);
}

TEST(TerminalScreen, TerminalInputIsRawWhileShownAndRestoredAfter) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // A terminal that started out without line mode would let the raw mode check below pass for
    // nothing.
    ASSERT_TRUE(before.c_lflag & ICANON);
    std::FILE *output = std::tmpfile();
    int presses = 0;
    {
        TerminalScreen screen(slave, output);
        screen.show("Tidewell", {{"Play / Pause", [&] { ++presses; }}});
        EXPECT_TRUE(screen.isRawMode());
        termios during;
        ASSERT_EQ(tcgetattr(slave, &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON);
        EXPECT_FALSE(during.c_lflag & ECHO);
        EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl+C still interrupts";
        // One key, no newline: it arrives at once.
        ASSERT_EQ(write(master, " ", 1), 1);
        RunLoopRunFor(200);
        EXPECT_EQ(presses, 1);
    }
    // Read after the block has destroyed the screen, since that is what restores the settings.
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(master);
    close(slave);
    std::fclose(output);
}

// Standard input, output or error closed at launch is /dev/null afterwards, so that the next
// descriptor opened is none of them; one left open stays as it was. In a child, which closes them.
TEST(TerminalScreen, ClosedStandardDescriptorsBecomeDevNull) {
    struct Case {
        const char *what;
        std::vector<int> closed;
    } cases[] = {{"input", {0}}, {"output and error", {1, 2}}, {"all three", {0, 1, 2}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t child = fork();
        if (child == 0) {
            int kept = dup(1); // the child's own report
            for (int fd : c.closed)
                close(fd);
            TerminalKeepStandardDescriptors();
            int problems = 0;
            for (int fd = 0; fd <= 2; ++fd) {
                char target[64] = {};
                bool closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
                std::string link = "/proc/self/fd/" + std::to_string(fd);
                // readlink writes no terminating zero; the zeroed array and a size one less than
                // its length keep target a valid string.
                ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
                // Each descriptor adds at most one: for a link that cannot be read, meaning it is
                // still closed, or for a closed one that does not point to /dev/null now.
                problems += length <= 0 || (closed && std::string(target) != "/dev/null");
            }
            // open returns the lowest free number, so a result of 3 or more shows that 0, 1 and 2
            // are all taken.
            int next = open("/dev/null", O_RDONLY);
            problems += next <= 2;
            (void)kept;
            // _exit skips the exit handlers and the stdio buffers copied from the parent, which
            // would otherwise run and be written twice. The status is the number of problems, at
            // most four.
            _exit(problems);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(InterfaceOutline, ReadsTheScreensResource) {
    std::string error;
    auto objects = TerminalReadInterface(gallerinePath(), error);
    ASSERT_TRUE(objects) << error;
    ASSERT_EQ(objects->size(), 2u);
    EXPECT_EQ((*objects)[0].id, "view");
    EXPECT_EQ((*objects)[1].className, "GtkButton");
    EXPECT_EQ((*objects)[1].properties.at("label"), "Play / Pause");
    ASSERT_EQ((*objects)[1].signals.size(), 1u);
    EXPECT_EQ((*objects)[1].signals[0],
              std::make_pair(std::string("clicked"), std::string("play")));

    auto main =
        TerminalReadInterface(*NSBundle::mainBundle()->pathForResource("MainWindow", "ui"), error);
    ASSERT_TRUE(main) << error;
    EXPECT_EQ((*main)[0].properties.at("custom-class"), "Harborlight");
    // The delegate names its window by id, so this property has to match the id of the second
    // object in the file for the two to be joined.
    EXPECT_EQ((*main)[0].properties.at("window"), (*main)[1].id);
}

TEST(InterfaceOutline, MissingOrBrokenFileIsAnError) {
    std::string error;
    EXPECT_FALSE(TerminalReadInterface("/nonexistent/Gallerine.ui", error));
    EXPECT_FALSE(error.empty());
    // mkstemp replaces the six X in place, so the name has to be a writable array.
    char name[] = "/tmp/tidewell-broken-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Neither element is closed, so this is not well-formed XML.
    ASSERT_EQ(write(fd, "<interface><object class=\"GtkBox\">", 35), 35);
    close(fd);
    // The first failure left a message here; without clearing it the last check would pass
    // whatever the second call did.
    error.clear();
    EXPECT_FALSE(TerminalReadInterface(name, error));
    EXPECT_FALSE(error.empty());
    unlink(name);
}

TEST(ClassRegistry, MakesRegisteredClassesByName) {
    struct Registered : NSObject {};
    EXPECT_TRUE(TwRegisterClass<Registered>("Registered"));
    auto first = TwCreateObjectOfClass("Registered");
    auto second = TwCreateObjectOfClass("Registered");
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::dynamic_pointer_cast<Registered>(first));
    EXPECT_NE(first, second) << "a new object each time";
    EXPECT_FALSE(TwCreateObjectOfClass("Unregistered"));
}

TEST(UIView, SubviewsAreHeldAndMoveBetweenSuperviews) {
    auto a = std::make_shared<UIView>();
    auto b = std::make_shared<UIView>();
    auto child = std::make_shared<UIView>(std::vector<TerminalControl>{{"One", nullptr}});
    std::weak_ptr<UIView> watch = child;
    // The call takes a plain pointer, yet the view outlives the test's shared_ptr, so addSubview
    // has to join the ownership that already exists instead of starting its own.
    a->addSubview(child.get());
    child.reset();
    ASSERT_FALSE(watch.expired()) << "the superview holds its subview";
    EXPECT_EQ(watch.lock()->superview(), a.get());
    EXPECT_EQ(a->allControls().size(), 1u);

    // Adding to b also takes the view out of a, so the view has one superview at a time. The
    // temporary from lock() lasts for the whole statement and keeps the view alive during the
    // move.
    b->addSubview(watch.lock().get());
    EXPECT_TRUE(a->subviews().empty());
    EXPECT_EQ(watch.lock()->superview(), b.get());
    EXPECT_EQ(b->allControls().at(0).label, "One");
    // b held the last lasting reference, so the view is destroyed when this statement's temporary
    // goes.
    watch.lock()->removeFromSuperview();
    EXPECT_TRUE(watch.expired());
}

TEST(ViewController, TerminalViewCarriesTheControlBoundToTheOwnersAction) {
    useTerminal();
    auto controller = std::make_shared<CountingController>();
    controller->initWithNibName("Gallerine", NSBundle::mainBundle());
    EXPECT_FALSE(controller->isViewLoaded());
    UIView *view = controller->view();
    ASSERT_TRUE(view);
    EXPECT_EQ(controller->view(), view) << "loaded once";
    // A copy of the list, which lets the test use a control after the controller is gone.
    auto controls = view->allControls();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].label, "Play / Pause");
    controls[0].action();
    controls[0].action();
    EXPECT_EQ(controller->plays, 2);

    // The control does not keep its owner alive, and outlives it harmlessly.
    controller.reset();
    controls[0].action();
}

TEST(ViewController, ResourceThatCannotBeLoadedGivesAnEmptyView) {
    useTerminal();
    auto missing = std::make_shared<CountingController>();
    missing->initWithNibName("NoSuchScreen", NSBundle::mainBundle());
    ASSERT_TRUE(missing->view());
    EXPECT_TRUE(missing->view()->allControls().empty());

    auto noAction = std::make_shared<SilentController>();
    noAction->initWithNibName("Gallerine", nullptr);
    ASSERT_TRUE(noAction->view());
    EXPECT_TRUE(noAction->view()->allControls().empty()) << "its handler names no action";
}

TEST(ViewController, MemoryWarningUnloadsOnlyAViewOutsideAWindow) {
    useTerminal();
    auto shown = std::make_shared<CountingController>();
    auto hidden = std::make_shared<CountingController>();
    shown->initWithNibName("Gallerine", nullptr);
    hidden->initWithNibName("Gallerine", nullptr);
    auto window = std::make_shared<UIWindow>("Tidewell");
    window->addSubview(shown->view());
    UIView *shownView = shown->view();
    hidden->view();

    g_autoptr(GMemoryMonitor) monitor = g_memory_monitor_dup_default();
    g_signal_emit_by_name(monitor, "low-memory-warning", G_MEMORY_MONITOR_WARNING_LEVEL_LOW);

    EXPECT_TRUE(shown->isViewLoaded());
    EXPECT_EQ(shown->view(), shownView);
    EXPECT_EQ(shown->unloads, 0);
    EXPECT_FALSE(hidden->isViewLoaded());
    EXPECT_EQ(hidden->unloads, 1);
    EXPECT_TRUE(hidden->view()) << "the next request loads it again";
}

namespace {
// The delegate the application tests make in place of the main interface's.
class TestDelegate : public UIApplicationDelegate {
  public:
    // These are static because UIApplicationMain makes the delegate itself from its class name, so
    // a test has no object to set up beforehand. This one is weak so that watching the delegate
    // does not keep it alive.
    static inline std::weak_ptr<TestDelegate> last;
    static inline int launches = 0;
    static inline std::string windowTitle;
    static inline std::function<void(TestDelegate &)> onLaunch;

    void applicationDidFinishLaunching(UIApplication *application) override {
        ++launches;
        last = std::static_pointer_cast<TestDelegate>(shared_from_this());
        // The application must have its delegate in place before it reports the launch.
        EXPECT_EQ(application, UIApplication::sharedApplication());
        EXPECT_EQ(application->delegate(), this);
        // Copied now, because the window is gone with the delegate by the time the test looks.
        windowTitle = window_ ? window_->title() : "";
        if (onLaunch)
            onLaunch(*this);
    }
    UIWindow *window() const override { return window_.get(); }
    void setWindow(std::shared_ptr<UIWindow> window) override { window_ = std::move(window); }

    std::shared_ptr<UIWindow> window_;
};
// Registered while the program starts, before the tests ask for the class by name.
const bool testDelegateRegistered = TwRegisterClass<TestDelegate>("TestDelegate");

// Puts a pipe in place of standard input for the test's length.
struct PipedStdin {
    Pipe input;
    int saved = dup(0);
    PipedStdin() { dup2(input.readEnd(), 0); }
    ~PipedStdin() {
        // Descriptor 0 is put back first; the pipe's own ends are closed after this body, when the
        // members are destroyed.
        dup2(saved, 0);
        close(saved);
    }
};
} // namespace

TEST(UIApplicationMain, TerminalRunsTheDelegatesLaunchUntilQ) {
    ASSERT_TRUE(testDelegateRegistered);
    useTerminal();
    PipedStdin stdinPipe;
    int presses = 0;
    TestDelegate::launches = 0;
    TestDelegate::onLaunch = [&](TestDelegate &delegate) {
        ASSERT_TRUE(delegate.window());
        auto view = std::make_shared<UIView>(
            std::vector<TerminalControl>{{"Play / Pause", [&] { ++presses; }}});
        delegate.window()->addSubview(view.get());
        delegate.window()->makeKeyAndVisible();
        EXPECT_TRUE(delegate.window()->isKeyWindow());
        // The keys wait in the pipe until the main loop reads them: two presses, then q.
        stdinPipe.input.send("  q");
    };
    char program[] = "tidewell";
    char *argv[] = {program, nullptr};
    EXPECT_EQ(UIApplicationMain(1, argv, nullptr, "TestDelegate"), 0);
    // The function holds references to this test's locals and would outlast them in the static.
    TestDelegate::onLaunch = nullptr;
    EXPECT_EQ(TestDelegate::launches, 1);
    EXPECT_EQ(TestDelegate::windowTitle, "Tidewell") << "the main interface's window";
    EXPECT_EQ(presses, 2);
    EXPECT_TRUE(TestDelegate::last.expired()) << "the application lets its delegate go at the end";
    EXPECT_EQ(UIApplication::sharedApplication()->delegate(), nullptr);
}

TEST(UIApplicationMain, SigtermAndSigintEndTheRunWithStatusZero) {
    useTerminal();
    for (int signal : {SIGTERM, SIGINT}) {
        // Nothing is sent and the write end stays open, so the signal is what ends the run.
        PipedStdin stdinPipe;
        TestDelegate::onLaunch = [signal](TestDelegate &delegate) {
            delegate.window()->makeKeyAndVisible();
            // Sent while the launch is still going on, so the handlers must be installed by now;
            // the default action would kill the test program.
            kill(getpid(), signal);
        };
        char program[] = "tidewell";
        char *argv[] = {program, nullptr};
        EXPECT_EQ(UIApplicationMain(1, argv, nullptr, "TestDelegate"), 0) << signal;
    }
    TestDelegate::onLaunch = nullptr;
}

TEST(UIApplicationMain, UnknownDelegateClassFailsWithStatusOne) {
    useTerminal();
    char program[] = "tidewell";
    char *argv[] = {program, nullptr};
    // Nothing here would stop a main loop, so the call must return without staying in one.
    EXPECT_EQ(UIApplicationMain(1, argv, nullptr, "NoSuchDelegate"), 1);
}
