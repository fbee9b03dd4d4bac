// The application framework: the application object, its delegate protocol and
// UIApplicationMain, over GTK 4 or, with no display, the terminal screen; with the root object,
// the screen's choice and the views it shows. Everything here runs on the main thread.
#pragma once

#include "platform/app/Object.h"
#include "platform/app/Screen.h"
#include "platform/app/View.h"

#include <memory>
#include <string>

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

    // While set, the session is asked not to suspend the machine (its session manager, asked
    // without waiting, else GtkApplication's inhibit for the delegate's window); cleared, it is
    // let go. The terminal screen has no session to ask.
    void setIdleTimerDisabled(bool disabled);
    bool isIdleTimerDisabled() const { return idleTimerDisabled_; }

  private:
    std::shared_ptr<UIApplicationDelegate> delegate_;
    bool idleTimerDisabled_ = false;
};

// A delegate class's launch work begun ahead: run at the start of UIApplicationMain, once the
// command line is answered and before the display is connected, so that what it starts on
// threads of its own overlaps the toolkit's start; it returns at once. Not run when no display
// is named (the terminal screen has no such start to overlap).
// Registered at static initialization, beside the class (TwRegisterClass). UIApplicationMain runs
// that of the delegate class it is given, or, given none, that of every class registered.
bool TwRegisterLaunchAhead(const std::string &delegateClassName, void (*work)());

// Runs the application: answers the command line first (TwCommandLineAnswer: --help and
// --version, exit status 2 for anything else; none of them runs the application). Then reads the
// bundle's information list, loads the main interface resource it names (which names the
// delegate's class and its window), connects the window to the delegate, sends
// applicationDidFinishLaunching from the main loop, and runs the main loop until the window is
// closed, Ctrl+Q or q, SIGINT or SIGTERM; then releases the delegate. The window finds the
// program's icon beside the bundle (<prefix>/share/icons), wherever the prefix is, and is given it
// once shown. The window is one per session bus (the bundle's identifier its application id): a
// second launch there raises the running window and returns 0 without loading anything; the
// terminal screen runs on its own every time. A delegate class name given here is made in place
// of the resource's. Returns 0, 1
// when the main interface cannot be loaded, or the command line's status.
int UIApplicationMain(int argc, char *argv[], const char *principalClassName,
                      const char *delegateClassName);
