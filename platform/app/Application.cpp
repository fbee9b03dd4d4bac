// The application object and UIApplicationMain: the main interface loaded, the launch finished,
// and the main loop run by GtkApplication for the window or by the run loop for the terminal
// screen, with GLib's Unix signal sources. Main thread.
#include "platform/app/Application.h"

#include "platform/app/Bundle.h"
#include "platform/app/CommandLine.h"
#include "platform/app/LogFilter.h"
#include "platform/app/MainInterface.h"
#include "platform/app/SessionBus.h"
#include "platform/app/SuspendInhibit.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <map>

UIApplication *UIApplication::sharedApplication() {
    static auto *application =
        new std::shared_ptr<UIApplication>(std::make_shared<UIApplication>());
    return application->get();
}

void UIApplication::setDelegate(std::shared_ptr<UIApplicationDelegate> delegate) {
    delegate_ = std::move(delegate);
}

namespace {
std::map<std::string, void (*)()> &launchAheadRegistry() {
    static auto *registry = new std::map<std::string, void (*)()>;
    return *registry;
}

void beginLaunchAhead(const char *delegateClassName) {
    for (const auto &[name, work] : launchAheadRegistry()) {
        if (!delegateClassName || name == delegateClassName)
            work();
    }
}
} // namespace

bool TwRegisterLaunchAhead(const std::string &delegateClassName, void (*work)()) {
    launchAheadRegistry()[delegateClassName] = work;
    return true;
}

namespace {
// A daemon answers its socket within microseconds; a loaded machine may take a while longer.
constexpr int kSessionBusProbeMs = 200;

void finishLaunching(TwMainInterface &loaded) {
    UIApplication *application = UIApplication::sharedApplication();
    application->setDelegate(loaded.delegate);
    if (loaded.window)
        loaded.delegate->setWindow(std::move(loaded.window));
    loaded.delegate->applicationDidFinishLaunching(application);
}

gboolean quitOnSignal(gpointer) {
    RunLoopStop();
    return G_SOURCE_CONTINUE;
}

gboolean quitOnClose(GtkWindow *, gpointer) {
    RunLoopStop();
    return FALSE;
}

void quitAction(GSimpleAction *, GVariant *, gpointer) {
    RunLoopStop();
}

struct WindowLaunch {
    std::string path;
    const char *delegateClassName;
    bool loaded = false;
    bool held = false;
};

// The primary instance alone starts up (a second launch that hands over does not): it stays
// until told to quit, whether or not a window is open.
void startup(GtkApplication *app, gpointer data) {
    g_application_hold(G_APPLICATION(app));
    static_cast<WindowLaunch *>(data)->held = true;
}

void activate(GtkApplication *app, gpointer data) {
    auto *launch = static_cast<WindowLaunch *>(data);
    if (launch->loaded) {
        // A second launch in the session hands over here: the running window comes forward.
        if (GtkWindow *window = gtk_application_get_active_window(app))
            gtk_window_present(window);
        return;
    }
    auto loaded = TwMainInterfaceLoadForWindow(launch->path, launch->delegateClassName);
    if (!loaded) {
        RunLoopStop();
        return;
    }
    launch->loaded = true;
    if (loaded->window) {
        GtkWindow *window = loaded->window->gtkWindow();
        gtk_window_set_application(window, app);
        g_signal_connect(window, "close-request", G_CALLBACK(quitOnClose), nullptr);
    }
    finishLaunching(*loaded);
}

int runWindowed(const std::string &interfacePath, const char *delegateClassName, char *program) {
    std::optional<std::string> identifier =
        NSBundle::mainBundle()->objectForInfoDictionaryKey("CFBundleIdentifier");
    const char *id = identifier && g_application_id_is_valid(identifier->c_str())
                         ? identifier->c_str()
                         : nullptr;
    TwLogFilterInstall();
    // One window per session: a second launch finds this one on the session bus under the
    // application's identifier, asks it to activate, and ends. With no session bus each launch
    // runs on its own.
    GtkApplication *app = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
    TwSuspendInhibitUseApplication(app);
    WindowLaunch launch{interfacePath, delegateClassName};
    g_signal_connect(app, "startup", G_CALLBACK(startup), &launch);
    g_signal_connect(app, "activate", G_CALLBACK(activate), &launch);

    static const GActionEntry actions[] = {{"quit", quitAction, nullptr, nullptr, nullptr, {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(app), actions, G_N_ELEMENTS(actions), nullptr);
    const char *quitKeys[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quitKeys);

    // Registered ahead of the run, to know whether this launch is the session's first. A second
    // one's run only asks the first to activate, and returns.
    const bool handedOver = g_application_register(G_APPLICATION(app), nullptr, nullptr) &&
                            g_application_get_is_remote(G_APPLICATION(app));
    char *arguments[] = {program, nullptr};
    int status = 0;
    RunLoopRunWith(
        [&] { status = g_application_run(G_APPLICATION(app), program ? 1 : 0, arguments); },
        [app] { g_application_quit(G_APPLICATION(app)); });
    if (handedOver)
        Log("Tidewell already runs in this session: its window is raised");
    UIApplication::sharedApplication()->setIdleTimerDisabled(false);
    TwSuspendInhibitUseApplication(nullptr);
    if (launch.held)
        g_application_release(G_APPLICATION(app));
    g_object_unref(app);
    return launch.loaded || handedOver ? status : 1;
}

int runOnTerminal(const std::string &interfacePath, const char *delegateClassName) {
    auto loaded = TwMainInterfaceLoadForTerminal(interfacePath, delegateClassName);
    if (!loaded)
        return 1;
    RunLoopPerformOnMain([&loaded] { finishLaunching(*loaded); });
    RunLoopRun();
    return 0;
}
} // namespace

int UIApplicationMain(int argc, char *argv[], const char *principalClassName,
                      const char *delegateClassName) {
    // Asked for the usage or the version, or given what it does not take, the program answers
    // before it opens the display, the output or the song.
    if (std::optional<int> answered = TwCommandLineAnswer(argc, argv, stdout, stderr))
        return *answered;
    // Before anything connects to it: a bus that does not answer would hold the window's start.
    TwSessionBusProbe(kSessionBusProbeMs);
    if (principalClassName && std::string(principalClassName) != "UIApplication")
        Log("Unknown principal class \"%s\": using UIApplication", principalClassName);
    std::optional<std::string> interfaceName =
        NSBundle::mainBundle()->objectForInfoDictionaryKey("NSMainNibFile");
    std::optional<std::string> interfacePath =
        interfaceName ? NSBundle::mainBundle()->pathForResource(*interfaceName, "ui")
                      : std::nullopt;
    if (!interfacePath) {
        Log("The bundle %s names no main interface that it holds",
            NSBundle::mainBundle()->resourcePath().c_str());
        return 1;
    }

    // The work begun ahead overlaps the toolkit's start, which only a display has: on the
    // terminal screen the launch reaches that work at once, and would only wait for its hand-over.
    if (TwScreenDisplayNamed())
        beginLaunchAhead(delegateClassName);
    guint interrupt = g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    guint terminate = g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    int status = TwScreenConnect() == TwScreenKind::window
                     ? runWindowed(*interfacePath, delegateClassName, argc > 0 ? argv[0] : nullptr)
                     : runOnTerminal(*interfacePath, delegateClassName);
    g_source_remove(interrupt);
    g_source_remove(terminate);

    // The application lets its delegate go, and the delegate its window.
    UIApplication::sharedApplication()->setDelegate(nullptr);
    return status;
}
