// UIApplication's idle-timer property over gtk_application_inhibit. Main thread.
#include "platform/app/SuspendInhibit.h"

#include "platform/app/Application.h"

#include <gtk/gtk.h>

namespace {
// The GtkApplication while the window's loop runs, else null.
GtkApplication *runningApplication = nullptr;
} // namespace

// The pointer is kept without taking a reference, so the caller must pass null before the
// application is destroyed.
void TwSuspendInhibitUseApplication(GtkApplication *application) {
    runningApplication = application;
}

bool TwSuspendInhibitReachesSession() {
    return runningApplication != nullptr;
}

void UIApplication::setIdleTimerDisabled(bool disabled) {
    // Setting the same value twice must not inhibit again: the new cookie would overwrite the one
    // needed to lift the first.
    if (disabled == idleTimerDisabled_)
        return;
    idleTimerDisabled_ = disabled;
    if (!runningApplication)
        return;
    if (disabled) {
        UIWindow *window = delegate_ ? delegate_->window() : nullptr;
        // GTK accepts a null window here, and returns 0 when the inhibit fails, which the branch
        // below takes as nothing to lift.
        inhibitCookie_ =
            gtk_application_inhibit(runningApplication, window ? window->gtkWindow() : nullptr,
                                    GTK_APPLICATION_INHIBIT_SUSPEND, "Playing a song");
    } else if (inhibitCookie_) {
        gtk_application_uninhibit(runningApplication, inhibitCookie_);
        inhibitCookie_ = 0;
    }
}
