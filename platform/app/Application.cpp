// The application framework over GTK 4 (GtkApplication, GtkBuilder, GtkWindow) or the terminal
// screen, with GLib's Unix signal sources. Main thread.
#include "platform/app/Application.h"

#include "platform/app/Bundle.h"
#include "platform/app/RunLoop.h"
#include "platform/audio/output/OutputCore.h"
#include "platform/foundation/Log.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

// The main interface resource's stand-in for an object of one of the program's classes: the
// class it names is made through the registry, and its window outlet is connected to it.
struct TwCustomObject {
    GObject parent;
    gchar *customClass;
    GtkWindow *window;
};
struct TwCustomObjectClass {
    GObjectClass parent;
};

G_DEFINE_TYPE(TwCustomObject, tw_custom_object, G_TYPE_OBJECT)

namespace {
enum { PROP_CUSTOM_CLASS = 1, PROP_WINDOW };

void customObjectSetProperty(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
    auto *self = reinterpret_cast<TwCustomObject *>(object);
    if (id == PROP_CUSTOM_CLASS) {
        g_free(self->customClass);
        self->customClass = g_value_dup_string(value);
    } else if (id == PROP_WINDOW) {
        g_set_object(&self->window, GTK_WINDOW(g_value_get_object(value)));
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void customObjectGetProperty(GObject *object, guint id, GValue *value, GParamSpec *spec) {
    auto *self = reinterpret_cast<TwCustomObject *>(object);
    if (id == PROP_CUSTOM_CLASS)
        g_value_set_string(value, self->customClass);
    else if (id == PROP_WINDOW)
        g_value_set_object(value, self->window);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void customObjectFinalize(GObject *object) {
    auto *self = reinterpret_cast<TwCustomObject *>(object);
    g_free(self->customClass);
    g_clear_object(&self->window);
    G_OBJECT_CLASS(tw_custom_object_parent_class)->finalize(object);
}
} // namespace

static void tw_custom_object_class_init(TwCustomObjectClass *cls) {
    GObjectClass *objectClass = G_OBJECT_CLASS(cls);
    objectClass->set_property = customObjectSetProperty;
    objectClass->get_property = customObjectGetProperty;
    objectClass->finalize = customObjectFinalize;
    g_object_class_install_property(
        objectClass, PROP_CUSTOM_CLASS,
        g_param_spec_string("custom-class", nullptr, nullptr, nullptr,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, PROP_WINDOW,
        g_param_spec_object("window", nullptr, nullptr, GTK_TYPE_WINDOW,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void tw_custom_object_init(TwCustomObject *) {}

namespace {
std::map<std::string, NSObjectFactory> &classRegistry() {
    static auto *registry = new std::map<std::string, NSObjectFactory>;
    return *registry;
}

std::optional<UIScreenKind> screenKind;

bool displayNamed() {
    const char *x11 = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}
} // namespace

bool NSRegisterClass(const std::string &name, NSObjectFactory factory) {
    classRegistry()[name] = std::move(factory);
    return true;
}

std::shared_ptr<NSObject> NSCreateObjectOfClass(const std::string &name) {
    auto found = classRegistry().find(name);
    return found == classRegistry().end() ? nullptr : found->second();
}

// The X server going away ends the program in Xlib's I/O error handler (GDK's exits with status
// 1 and says nothing): ours says so first. Xlib is reached through GTK's own loading of it.
namespace {
using XIOErrorHandler = int (*)(void *);
XIOErrorHandler displayLostBefore = nullptr;

int logDisplayLost(void *display) {
    Log("The display has gone away: Tidewell quits");
    LogFlush();
    if (displayLostBefore)
        return displayLostBefore(display);
    _exit(1);
}

void logWhenTheDisplayGoesAway() {
    using SetHandler = XIOErrorHandler (*)(XIOErrorHandler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler")))
        displayLostBefore = set(logDisplayLost);
}
} // namespace

UIScreenKind UIScreenConnect() {
    if (!screenKind) {
        if (displayNamed() && gtk_init_check()) {
            logWhenTheDisplayGoesAway();
            screenKind = UIScreenKind::window;
        } else {
            screenKind = UIScreenKind::terminal;
            Log("No display found: the screen is shown in the terminal");
        }
    }
    return *screenKind;
}

UIScreenKind UIScreenCurrentKind() {
    return screenKind.value_or(UIScreenKind::terminal);
}

UIView::UIView() = default;

UIView::UIView(GtkWidget *widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {
    if (GTK_IS_BOX(widget))
        container_ = widget;
}

UIView::UIView(std::vector<TerminalControl> controls) : controls_(std::move(controls)) {}

UIView::~UIView() {
    for (auto &subview : subviews_)
        subview->superview_ = nullptr;
    if (widget_)
        g_object_unref(widget_);
}

void UIView::addSubview(UIView *view) {
    if (!view || view == this)
        return;
    auto held = std::static_pointer_cast<UIView>(view->shared_from_this());
    view->removeFromSuperview();
    if (container_ && view->widget_)
        gtk_box_append(GTK_BOX(container_), view->widget_);
    view->superview_ = this;
    subviews_.push_back(std::move(held));
}

void UIView::removeFromSuperview() {
    UIView *superview = superview_;
    if (!superview)
        return;
    if (superview->container_ && widget_ && gtk_widget_get_parent(widget_) == superview->container_)
        gtk_box_remove(GTK_BOX(superview->container_), widget_);
    superview_ = nullptr;
    // The last line: erasing may let go of the last reference to this view.
    std::erase_if(superview->subviews_,
                  [this](const auto &subview) { return subview.get() == this; });
}

std::vector<TerminalControl> UIView::allControls() const {
    std::vector<TerminalControl> controls = controls_;
    for (const auto &subview : subviews_) {
        std::vector<TerminalControl> inner = subview->allControls();
        controls.insert(controls.end(), inner.begin(), inner.end());
    }
    return controls;
}

UIWindow::UIWindow(GtkWindow *window) : UIView(GTK_WIDGET(window)) {
    const char *title = gtk_window_get_title(window);
    title_ = title ? title : "";
    // The subviews stack up in a box that is the window's child.
    GtkWidget *child = gtk_window_get_child(window);
    if (child && GTK_IS_BOX(child)) {
        container_ = child;
    } else {
        container_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        if (child) {
            g_object_ref(child);
            gtk_window_set_child(window, nullptr);
            gtk_box_append(GTK_BOX(container_), child);
            g_object_unref(child);
        }
        gtk_window_set_child(window, container_);
    }
}

UIWindow::UIWindow(std::string title)
    : title_(std::move(title)), terminal_(std::make_unique<TerminalScreen>()) {}

UIWindow::~UIWindow() = default;

GtkWindow *UIWindow::gtkWindow() const {
    return widget() ? GTK_WINDOW(widget()) : nullptr;
}

namespace {
// The program's icon, in the icon theme's layout beside the bundle: <prefix>/share/icons.
void addBundleIcons() {
    static bool added = false;
    GdkDisplay *display = gdk_display_get_default();
    if (added || !display)
        return;
    added = true;
    g_autofree gchar *share = g_path_get_dirname(NSBundle::mainBundle()->resourcePath().c_str());
    g_autofree gchar *icons = g_build_filename(share, "icons", nullptr);
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), icons);
}

// The window's icon is given once the window is on the screen: making the icon theme and drawing
// the icon at each size the desktop takes would otherwise hold the window back by some 40 ms.
constexpr const char *kHeldIconName = "tidewell-held-icon-name";

gboolean giveHeldIcon(gpointer data) {
    GtkWindow *window = GTK_WINDOW(data);
    if (auto *name =
            static_cast<const char *>(g_object_get_data(G_OBJECT(window), kHeldIconName))) {
        addBundleIcons();
        gtk_window_set_icon_name(window, name);
        g_object_set_data(G_OBJECT(window), kHeldIconName, nullptr);
    }
    return G_SOURCE_REMOVE;
}

void holdIconUntilShown(GtkWindow *window) {
    const char *name = gtk_window_get_icon_name(window);
    if (!name || gtk_widget_get_mapped(GTK_WIDGET(window)))
        return;
    g_object_set_data_full(G_OBJECT(window), kHeldIconName, g_strdup(name), g_free);
    gtk_window_set_icon_name(window, nullptr);
    g_idle_add_full(G_PRIORITY_LOW, giveHeldIcon, g_object_ref(window), g_object_unref);
}
} // namespace

void UIWindow::makeKeyAndVisible() {
    isKey_ = true;
    if (terminal_) {
        terminal_->show(title_, allControls());
        return;
    }
    GtkWindow *window = gtkWindow();
    holdIconUntilShown(window);
    gtk_window_present(window);
    // The first control takes the keyboard, so that Space and Enter press it.
    if (!gtk_window_get_focus(window))
        gtk_widget_child_focus(GTK_WIDGET(window), GTK_DIR_TAB_FORWARD);
}

UIApplication *UIApplication::sharedApplication() {
    static auto *application =
        new std::shared_ptr<UIApplication>(std::make_shared<UIApplication>());
    return application->get();
}

void UIApplication::setDelegate(std::shared_ptr<UIApplicationDelegate> delegate) {
    delegate_ = std::move(delegate);
}

namespace {
// The GtkApplication while the window's loop runs, else null.
GtkApplication *runningApplication = nullptr;
} // namespace

void UIApplication::setIdleTimerDisabled(bool disabled) {
    if (disabled == idleTimerDisabled_)
        return;
    idleTimerDisabled_ = disabled;
    if (!runningApplication)
        return;
    if (disabled) {
        UIWindow *window = delegate_ ? delegate_->window() : nullptr;
        inhibitCookie_ =
            gtk_application_inhibit(runningApplication, window ? window->gtkWindow() : nullptr,
                                    GTK_APPLICATION_INHIBIT_SUSPEND, "Playing a song");
    } else if (inhibitCookie_) {
        gtk_application_uninhibit(runningApplication, inhibitCookie_);
        inhibitCookie_ = 0;
    }
}

namespace {
struct MainInterface {
    std::shared_ptr<UIApplicationDelegate> delegate;
    std::shared_ptr<UIWindow> window;
};

std::shared_ptr<UIApplicationDelegate> makeDelegate(const std::string &className) {
    auto delegate =
        std::dynamic_pointer_cast<UIApplicationDelegate>(NSCreateObjectOfClass(className));
    if (!delegate)
        Log("The main interface names the class \"%s\", which is not an application delegate",
            className.c_str());
    return delegate;
}

// The main interface on the display: a GtkBuilder file with one custom object (the delegate)
// whose window outlet names a GtkWindow.
std::optional<MainInterface> loadWindowInterface(const std::string &path,
                                                 const char *delegateClassName) {
    g_type_ensure(tw_custom_object_get_type());
    g_autoptr(GtkBuilder) builder = gtk_builder_new();
    g_autoptr(GError) error = nullptr;
    if (!gtk_builder_add_from_file(builder, path.c_str(), &error)) {
        Log("Could not load the main interface %s: %s", path.c_str(), error->message);
        return std::nullopt;
    }
    MainInterface loaded;
    GSList *objects = gtk_builder_get_objects(builder);
    for (GSList *each = objects; each; each = each->next) {
        if (!G_TYPE_CHECK_INSTANCE_TYPE(each->data, tw_custom_object_get_type()))
            continue;
        auto *custom = static_cast<TwCustomObject *>(each->data);
        std::string className = delegateClassName     ? delegateClassName
                                : custom->customClass ? custom->customClass
                                                      : "";
        loaded.delegate = makeDelegate(className);
        if (loaded.delegate && custom->window)
            loaded.window = std::make_shared<UIWindow>(custom->window);
        break;
    }
    g_slist_free(objects);
    if (!loaded.delegate)
        return std::nullopt;
    return loaded;
}

// The main interface on the terminal: the same file, read for the delegate's class and the
// title of the window its outlet names.
std::optional<MainInterface> loadTerminalInterface(const std::string &path,
                                                   const char *delegateClassName) {
    std::string error;
    auto objects = TerminalReadInterface(path, error);
    if (!objects) {
        Log("Could not load the main interface %s: %s", path.c_str(), error.c_str());
        return std::nullopt;
    }
    MainInterface loaded;
    for (const InterfaceObject &object : *objects) {
        if (object.className != "TwCustomObject")
            continue;
        auto customClass = object.properties.find("custom-class");
        std::string className = delegateClassName                        ? delegateClassName
                                : customClass != object.properties.end() ? customClass->second
                                                                         : "";
        loaded.delegate = makeDelegate(className);
        auto outlet = object.properties.find("window");
        if (loaded.delegate && outlet != object.properties.end()) {
            for (const InterfaceObject &window : *objects) {
                if (window.id != outlet->second)
                    continue;
                auto title = window.properties.find("title");
                loaded.window = std::make_shared<UIWindow>(
                    title != window.properties.end() ? title->second : std::string());
            }
        }
        break;
    }
    if (!loaded.delegate)
        return std::nullopt;
    return loaded;
}

void finishLaunching(MainInterface &loaded) {
    // The output opens while the delegate's launch opens and decodes the song, so that the
    // output's set-up does not wait for the sound server. It opens no sooner: the display's
    // set-up may fork (the session bus's autolaunch), best done with no other thread at work.
    TwOutputBeginAhead();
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

// A log field's text, compared with a prefix.
bool fieldStartsWith(const GLogField &field, const char *prefix) {
    auto *text = static_cast<const char *>(field.value);
    std::size_t length = field.length < 0 ? std::strlen(text) : std::size_t(field.length);
    return length >= std::strlen(prefix) && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// GTK's warning that it found no session bus is left out: the player controls say so in the
// program's own log line. Everything else goes to GLib's own writer.
GLogWriterOutput writeLog(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer) {
    bool fromGtk = false, noSessionBus = false;
    for (gsize i = 0; i < count; ++i) {
        if (!std::strcmp(fields[i].key, "GLIB_DOMAIN"))
            fromGtk = fieldStartsWith(fields[i], "Gtk");
        else if (!std::strcmp(fields[i].key, "MESSAGE"))
            noSessionBus = fieldStartsWith(fields[i], "Unable to acquire session bus");
    }
    if (fromGtk && noSessionBus)
        return G_LOG_WRITER_HANDLED;
    return g_log_writer_default(level, fields, count, nullptr);
}

struct WindowLaunch {
    std::string path;
    const char *delegateClassName;
    bool loaded = false;
};

void activate(GtkApplication *app, gpointer data) {
    auto *launch = static_cast<WindowLaunch *>(data);
    if (launch->loaded)
        return;
    auto loaded = loadWindowInterface(launch->path, launch->delegateClassName);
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
    static const bool writerSet = (g_log_set_writer_func(writeLog, nullptr, nullptr), true);
    (void)writerSet;
    GtkApplication *app = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    runningApplication = app;
    WindowLaunch launch{interfacePath, delegateClassName};
    g_signal_connect(app, "activate", G_CALLBACK(activate), &launch);

    static const GActionEntry actions[] = {{"quit", quitAction, nullptr, nullptr, nullptr, {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(app), actions, G_N_ELEMENTS(actions), nullptr);
    const char *quitKeys[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quitKeys);

    // The application stays until told to quit, whether or not a window is open.
    g_application_hold(G_APPLICATION(app));
    char *arguments[] = {program, nullptr};
    int status = 0;
    RunLoopRunWith(
        [&] { status = g_application_run(G_APPLICATION(app), program ? 1 : 0, arguments); },
        [app] { g_application_quit(G_APPLICATION(app)); });
    UIApplication::sharedApplication()->setIdleTimerDisabled(false);
    runningApplication = nullptr;
    g_application_release(G_APPLICATION(app));
    g_object_unref(app);
    return launch.loaded ? status : 1;
}

int runOnTerminal(const std::string &interfacePath, const char *delegateClassName) {
    auto loaded = loadTerminalInterface(interfacePath, delegateClassName);
    if (!loaded)
        return 1;
    RunLoopPerformOnMain([&loaded] { finishLaunching(*loaded); });
    RunLoopRun();
    return 0;
}
} // namespace

int UIApplicationMain(int argc, char *argv[], const char *principalClassName,
                      const char *delegateClassName) {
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

    guint interrupt = g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    guint terminate = g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    int status = UIScreenConnect() == UIScreenKind::window
                     ? runWindowed(*interfacePath, delegateClassName, argc > 0 ? argv[0] : nullptr)
                     : runOnTerminal(*interfacePath, delegateClassName);
    g_source_remove(interrupt);
    g_source_remove(terminate);

    // The application lets its delegate go, and the delegate its window.
    UIApplication::sharedApplication()->setDelegate(nullptr);
    return status;
}
