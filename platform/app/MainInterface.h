// The main interface resource loaded: the delegate it names and the window its outlet names, as
// GtkBuilder builds them for the display, or as the terminal reads them. Main thread.
#pragma once

#include "platform/app/Application.h"

#include <memory>
#include <optional>
#include <string>

struct TwMainInterface {
    std::shared_ptr<UIApplicationDelegate> delegate;
    // Null when the delegate's window outlet names no window.
    std::shared_ptr<UIWindow> window;
};

// The main interface on the display: a GtkBuilder file with one custom object (the delegate)
// whose window outlet names a GtkWindow. A delegate class name given here is made in place of
// the resource's. Absent, with a log line, when the file cannot be loaded or names no delegate.
std::optional<TwMainInterface> TwMainInterfaceLoadForWindow(const std::string &path,
                                                            const char *delegateClassName);

// The main interface on the terminal: the same file, read for the delegate's class and the
// title of the window its outlet names; otherwise as TwMainInterfaceLoadForWindow.
std::optional<TwMainInterface> TwMainInterfaceLoadForTerminal(const std::string &path,
                                                              const char *delegateClassName);
