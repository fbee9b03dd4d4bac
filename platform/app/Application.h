// The application framework: the root object and the class registry, views and the window,
// the application object, its delegate protocol and UIApplicationMain, over GTK 4 or, with no
// display, the terminal screen. Everything here runs on the main thread.
#pragma once

#include "platform/app/TerminalScreen.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct _GtkWidget;
struct _GtkWindow;

// The root object class. Objects are made with std::make_shared, so that the framework can take
// its own references to them (addSubview, the interface resources' actions).
class NSObject : public std::enable_shared_from_this<NSObject> {
  public:
    virtual ~NSObject() = default;
};

// The class registry: interface resources name classes, which the framework makes by name.
using NSObjectFactory = std::function<std::shared_ptr<NSObject>()>;
// Registers a class under its name; returns true so that it can initialise a static.
bool NSRegisterClass(const std::string &name, NSObjectFactory factory);
template <class T> bool NSRegisterClass(const std::string &name) {
    return NSRegisterClass(
        name, [] { return std::static_pointer_cast<NSObject>(std::make_shared<T>()); });
}
// A new object of the named class, or null when no class has that name.
std::shared_ptr<NSObject> NSCreateObjectOfClass(const std::string &name);

// Where the screen is shown: a window on the display, or the terminal when there is none.
enum class UIScreenKind { window, terminal };
// Opens the display once (a display named by DISPLAY or WAYLAND_DISPLAY that GTK can open) and
// says where the screen is shown from now on; with no display, logs it once.
UIScreenKind UIScreenConnect();
UIScreenKind UIScreenCurrentKind();

// A view: a GTK widget, or on the terminal screen the controls it carries.
class UIView : public NSObject {
  public:
    // An empty view.
    UIView();
    // A view over a widget; takes its own reference to it.
    explicit UIView(_GtkWidget *widget);
    // A view shown on the terminal: its controls.
    explicit UIView(std::vector<TerminalControl> controls);
    ~UIView() override;

    // Adds a view as the last subview, holding it; a view in another superview moves here.
    void addSubview(UIView *view);
    // Leaves the superview, which lets go of this view.
    void removeFromSuperview();
    UIView *superview() const { return superview_; }
    const std::vector<std::shared_ptr<UIView>> &subviews() const { return subviews_; }

    _GtkWidget *widget() const { return widget_; }
    // The controls of this view and of its subviews, in order.
    std::vector<TerminalControl> allControls() const;

  protected:
    // The widget that holds the subviews' widgets (a GtkBox), null where there is none.
    _GtkWidget *container_ = nullptr;

  private:
    _GtkWidget *widget_ = nullptr;
    std::vector<TerminalControl> controls_;
    UIView *superview_ = nullptr;
    std::vector<std::shared_ptr<UIView>> subviews_;
};

// The application's window: a GTK window, or the terminal screen.
class UIWindow : public UIView {
  public:
    // A window over a GtkWindow (takes a reference); its subviews go into a box it sets as the
    // window's child.
    explicit UIWindow(_GtkWindow *window);
    // A window on the terminal screen, named by its title.
    explicit UIWindow(std::string title);
    ~UIWindow() override;

    // Shows the window and gives it the keyboard: on the display the first control takes the
    // focus; on the terminal the screen's line is printed and keys are read.
    virtual void makeKeyAndVisible();
    bool isKeyWindow() const { return isKey_; }

    _GtkWindow *gtkWindow() const;
    TerminalScreen *terminalScreen() const { return terminal_.get(); }
    const std::string &title() const { return title_; }

  private:
    std::string title_;
    std::unique_ptr<TerminalScreen> terminal_;
    bool isKey_ = false;
};

class UIApplication;

// The application-delegate protocol: every notification defaults to nothing.
class UIApplicationDelegate : public NSObject {
  public:
    virtual void applicationDidFinishLaunching(UIApplication *application) { (void)application; }
    // The optional window property; the main interface resource connects its window here.
    virtual UIWindow *window() const { return nullptr; }
    virtual void setWindow(std::shared_ptr<UIWindow> window) { (void)window; }
};

// The application object; UIApplicationMain makes the one instance.
class UIApplication : public NSObject {
  public:
    static UIApplication *sharedApplication();
    UIApplicationDelegate *delegate() const { return delegate_.get(); }
    void setDelegate(std::shared_ptr<UIApplicationDelegate> delegate);

    // While set, the session is asked not to suspend the machine (GtkApplication's inhibit, for
    // the delegate's window); cleared, it is let go. The terminal screen has no session to ask.
    void setIdleTimerDisabled(bool disabled);
    bool isIdleTimerDisabled() const { return idleTimerDisabled_; }

  private:
    std::shared_ptr<UIApplicationDelegate> delegate_;
    bool idleTimerDisabled_ = false;
    unsigned inhibitCookie_ = 0;
};

// Runs the application: reads the bundle's information list, loads the main interface resource
// it names (which names the delegate's class and its window), connects the window to the
// delegate, sends applicationDidFinishLaunching from the main loop, and runs the main loop until
// the window is closed, Ctrl+Q or q, SIGINT or SIGTERM; then releases the delegate. The window
// finds the program's icon beside the bundle (<prefix>/share/icons), wherever the prefix is, and
// is given it once shown. A
// delegate class name given here is made in place of the resource's. Returns 0, or 1 when the main
// interface cannot be loaded.
int UIApplicationMain(int argc, char *argv[], const char *principalClassName,
                      const char *delegateClassName);
