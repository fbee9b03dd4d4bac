// The choice of screen over GTK 4's display set-up, and the log line when the X server goes
// away. Main thread.
#include "platform/app/Screen.h"

#include "platform/foundation/Log.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <unistd.h>

namespace {
std::optional<TwScreenKind> screenKind;

bool displayNamed() {
    const char *x11 = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// The X server going away ends the program in Xlib's I/O error handler (GDK's exits with status
// 1 and says nothing): ours says so first. Xlib is reached through GTK's own loading of it.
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

TwScreenKind TwScreenConnect() {
    if (!screenKind) {
        // One button and a line of text draw in no time with cairo; GTK's GL renderer first sets
        // up a GL context (Mesa's software one where there is no GPU), some 45 ms of the launch
        // and a dozen threads more. And GDK looks for GL when it opens the display (loading
        // Mesa's drivers, LLVM with the software one: some 90 ms more) though nothing here draws
        // with it. What the user sets in GSK_RENDERER or GDK_DEBUG is kept.
        g_setenv("GSK_RENDERER", "cairo", FALSE);
        g_setenv("GDK_DEBUG", "gl-disable", FALSE);
        if (displayNamed() && gtk_init_check()) {
            logWhenTheDisplayGoesAway();
            screenKind = TwScreenKind::window;
        } else {
            screenKind = TwScreenKind::terminal;
            Log("No display found: the screen is shown in the terminal");
        }
    }
    return *screenKind;
}

bool TwScreenDisplayNamed() {
    return displayNamed();
}

TwScreenKind TwScreenCurrentKind() {
    return screenKind.value_or(TwScreenKind::terminal);
}
