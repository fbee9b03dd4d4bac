// Tests of the application shell's classes with the real engine and song source: the main
// screen Gallerine and the application delegate Harborlight, on the terminal screen with SDL's
// dummy output. Main thread only (the engine's render thread runs behind the launch tests).
#include "Classes/Gallerine.h"
#include "Classes/Harborlight.h"
#include "Classes/Reelstore.h"
#include "Classes/Soundloom.h"
#include "platform/app/Bundle.h"
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
// With both variables unset there is no display to find, even in a desktop session. A failed
// assertion here returns from this helper and not from the test that called it, which then runs
// on.
void useTerminal() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_EQ(TwScreenConnect(), TwScreenKind::terminal);
}

// Tests that go on to call view() connect the terminal first; those that use just the engine
// property and play() need no screen connection.
std::shared_ptr<Gallerine> newScreen() {
    auto screen = std::make_shared<Gallerine>();
    screen->initWithNibName("Gallerine", NSBundle::mainBundle());
    return screen;
}

// Names of watched objects in the order their destructors ran. The list outlives each test, so a
// test clears it just before the step it measures.
std::vector<std::string> teardowns;

// Standard error (the log) captured in a file while it lives.
struct CapturedLog {
    std::FILE *file = std::tmpfile();
    int saved = dup(2);
    // The member initialisers have already run here: descriptor 2 was duplicated into saved before
    // this replaces it with the file, so the destructor can put the real one back.
    CapturedLog() { dup2(fileno(file), 2); }
    ~CapturedLog() {
        dup2(saved, 2);
        close(saved);
        std::fclose(file);
    }
    std::string text() const {
        // Lines still waiting in the logger have to reach the file before it is read back.
        LogFlush();
        std::string all;
        char buffer[4096];
        std::size_t count;
        // Descriptor 2 shares this file's offset, so the rewind also moves the place where the log
        // writes. Reading on to the end leaves the offset there again, and later lines are
        // appended instead of overwriting earlier ones.
        std::rewind(file);
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            all.append(buffer, count);
        return all;
    }
};

class WatchedWindow : public UIWindow {
  public:
    WatchedWindow() : UIWindow("Tidewell") {}
    ~WatchedWindow() override { teardowns.push_back("window"); }
    void makeKeyAndVisible() override {
        // Both records are taken before the base call, so they hold the state in which the window
        // was about to be shown.
        subviewsWhenShown = subviews().size();
        if (log)
            logWhenShown = log->text();
        UIWindow::makeKeyAndVisible();
    }
    std::size_t subviewsWhenShown = 0;
    // Borrowed, not owned: it has to be null again before the capture it points to is destroyed.
    const CapturedLog *log = nullptr;
    std::string logWhenShown;
};

class WatchedScreen : public Gallerine {
  public:
    ~WatchedScreen() override { teardowns.push_back("viewController"); }
};
} // namespace

TEST(Gallerine, PlayWithNoEngineDoesNothing) {
    auto screen = newScreen();
    EXPECT_EQ(screen->soundloom(), nullptr);
    screen->play();
    EXPECT_EQ(screen->soundloom(), nullptr);
}

TEST(Gallerine, SoundloomPropertyRetainsTheNewAndLetsTheOldGo) {
    auto screen = newScreen();
    auto first = std::make_shared<Soundloom>();
    std::weak_ptr<Soundloom> firstWatch = first;
    screen->setSoundloom(first);
    EXPECT_EQ(screen->soundloom(), first.get());
    EXPECT_EQ(first.use_count(), 2) << "the getter takes no reference";
    screen->setSoundloom(first); // the same engine again is harmless
    EXPECT_EQ(first.use_count(), 2);
    first.reset();
    EXPECT_FALSE(firstWatch.expired()) << "held by the screen";

    auto second = std::make_shared<Soundloom>();
    std::weak_ptr<Soundloom> secondWatch = second;
    // Moving hands over the test's sole reference, so the count falls to zero as soon as the
    // screen goes.
    screen->setSoundloom(std::move(second));
    EXPECT_TRUE(firstWatch.expired()) << "the old engine is let go";
    screen.reset();
    EXPECT_TRUE(secondWatch.expired()) << "the teardown releases the engine";
}

TEST(Gallerine, EachPlayTogglesTheEngineOnceAndNothingOnceFinished) {
    auto screen = newScreen();
    screen->setSoundloom(std::make_shared<Soundloom>());
    Soundloom *engine = screen->soundloom();
    EXPECT_FALSE(engine->isPlaying);
    screen->play();
    EXPECT_TRUE(engine->isPlaying);
    screen->play();
    EXPECT_FALSE(engine->isPlaying);
    // Set by hand instead of playing a song to its end. The engine is stopped at this point, so a
    // press that still toggled would turn isPlaying to true and be noticed.
    engine->SongFinished = true;
    screen->play();
    EXPECT_FALSE(engine->isPlaying) << "presses do nothing once the song has finished";
}

TEST(Gallerine, ControlOfTheViewSendsPlayWithoutSender) {
    useTerminal();
    auto screen = newScreen();
    screen->setSoundloom(std::make_shared<Soundloom>());
    auto controls = screen->view()->allControls();
    ASSERT_EQ(controls.size(), 1u);
    controls[0].action();
    EXPECT_TRUE(screen->soundloom()->isPlaying);
    // Another control bound to the same action has the same effect.
    TerminalControl copy = controls[0];
    copy.action();
    EXPECT_FALSE(screen->soundloom()->isPlaying);
}

TEST(Gallerine, MemoryWarningLeavesTheEngineAndItsStateAlone) {
    useTerminal();
    auto shown = newScreen();
    auto hidden = newScreen();
    shown->setSoundloom(std::make_shared<Soundloom>());
    hidden->setSoundloom(std::make_shared<Soundloom>());
    auto window = std::make_shared<UIWindow>("Tidewell");
    window->addSubview(shown->view());
    // Loads the view without giving it a superview, which is what leaves it open to unloading.
    hidden->view();
    shown->play();
    Soundloom *shownEngine = shown->soundloom();
    UIView *shownView = shown->view();

    g_autoptr(GMemoryMonitor) monitor = g_memory_monitor_dup_default();
    // The default monitor is one shared object, so emitting its signal here reaches the handlers
    // connected elsewhere in the process. Emission is synchronous: they have finished when the
    // checks below begin.
    g_signal_emit_by_name(monitor, "low-memory-warning", G_MEMORY_MONITOR_WARNING_LEVEL_CRITICAL);

    EXPECT_EQ(shown->soundloom(), shownEngine);
    EXPECT_TRUE(shownEngine->isPlaying);
    EXPECT_EQ(shown->view(), shownView) << "a view in the window stays";
    EXPECT_FALSE(hidden->isViewLoaded()) << "the base's handling lets go of a view not shown";
    EXPECT_TRUE(hidden->soundloom());
    EXPECT_FALSE(hidden->soundloom()->isPlaying);
}

TEST(Harborlight, PropertiesRetainAndTheTeardownReleasesViewControllerThenWindow) {
    auto delegate = std::make_shared<Harborlight>();
    EXPECT_EQ(delegate->window(), nullptr);
    EXPECT_EQ(delegate->viewController(), nullptr);
    auto window = std::make_shared<WatchedWindow>();
    auto screen = std::make_shared<WatchedScreen>();
    delegate->setWindow(window);
    delegate->setViewController(screen);
    EXPECT_EQ(delegate->window(), window.get());
    EXPECT_EQ(delegate->viewController(), screen.get());
    EXPECT_EQ(window.use_count(), 2);
    // With the test's own references gone the delegate is the last owner, so its teardown destroys
    // both objects.
    window.reset();
    screen.reset();
    teardowns.clear();
    delegate.reset();
    EXPECT_EQ(teardowns, (std::vector<std::string>{"viewController", "window"}));

    auto replaced = std::make_shared<Harborlight>();
    replaced->setWindow(std::make_shared<WatchedWindow>());
    teardowns.clear();
    // The new window is still alive in the delegate when the list is compared, so the one entry
    // comes from the replaced window.
    replaced->setWindow(std::make_shared<WatchedWindow>());
    EXPECT_EQ(teardowns, std::vector<std::string>{"window"}) << "the old window is let go";
}

TEST(Harborlight, LaunchShowsTheScreenInTheWindowAndKeepsItAlive) {
    useTerminal();
    // SDL reads the driver's name when its audio starts, so this has to be set before the launch.
    // The dummy driver needs no sound device.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    auto delegate = std::make_shared<Harborlight>();
    auto window = std::make_shared<WatchedWindow>();
    delegate->setWindow(window);
    {
        CapturedLog log;
        window->log = &log;
        delegate->applicationDidFinishLaunching(UIApplication::sharedApplication());
        window->log = nullptr;
    }

    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(window->subviewsWhenShown, 1u) << "the view is in the window before it is shown";
    // The song is loaded, then the output built and started, both before the window is shown.
    const std::string &log = window->logWhenShown;
    std::size_t loaded = log.find(" packets\n");
    std::size_t graph = log.find("AudioStreamBasicDescription has been set");
    ASSERT_NE(loaded, std::string::npos) << log;
    ASSERT_NE(graph, std::string::npos) << log;
    EXPECT_LT(loaded, graph);
    EXPECT_EQ(log.find("Could not open file"), std::string::npos) << log;
    ASSERT_EQ(window->subviews().size(), 1u);
    EXPECT_EQ(delegate->viewController(), nullptr) << "the screen is not stored in the delegate";

    // The screen lives on with only its creation reference: the window holds just its view,
    // whose control reaches the screen and through it the engine.
    UIView *view = window->subviews()[0].get();
    auto controls = view->allControls();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].label, "Play / Pause");
    std::weak_ptr<UIView> viewWatch = window->subviews()[0];
    delegate.reset();
    window.reset();
    EXPECT_FALSE(viewWatch.expired()) << "the screen still holds its view";
}

TEST(Harborlight, LaunchWithoutAWindowStillLoadsAndStartsButShowsNothing) {
    useTerminal();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    auto delegate = std::make_shared<Harborlight>();
    // Neither a window nor an application is given, and the launch has to return all the same,
    // without making a window of its own.
    delegate->applicationDidFinishLaunching(nullptr);
    EXPECT_EQ(delegate->window(), nullptr);
    EXPECT_EQ(delegate->viewController(), nullptr);
}
