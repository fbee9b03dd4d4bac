// UIApplication's idle-timer property: the session manager (org.gnome.SessionManager) asked
// asynchronously, so that a bus that stops answering never holds the main loop (its answer is
// taken whenever it comes); where no such session manager runs, GtkApplication's own inhibit.
// Main thread.
#include "platform/app/SuspendInhibit.h"

#include "platform/app/Application.h"

#include <gtk/gtk.h>

namespace {
// The GtkApplication while the window's loop runs, else null.
GtkApplication *runningApplication = nullptr;

// Nothing waits for the answers, so they have no time limit: an inhibit granted late is still
// let go once its cookie comes.
constexpr int kNoTimeLimit = G_MAXINT;
constexpr guint32 kInhibitSuspend = 4;

// What the session was asked, and what it answered. The answers come back on the main loop, in
// the order of the calls, so that an uninhibit asked before the inhibit's answer follows it.
struct Inhibit {
    bool wanted = false; // the property's value
    bool asking = false; // an inhibit's answer is awaited
    guint32 cookie = 0;  // the session manager's, while it holds an inhibit
    guint gtkCookie = 0; // GtkApplication's, where no session manager answered
    bool viaGtk = false; // no session manager: GtkApplication's inhibit from now on
} inhibit;

void apply();

void uninhibitSessionManager(guint32 cookie) {
    GDBusConnection *bus =
        runningApplication ? g_application_get_dbus_connection(G_APPLICATION(runningApplication))
                           : nullptr;
    if (!bus)
        return;
    g_dbus_connection_call(bus, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                           "org.gnome.SessionManager", "Uninhibit", g_variant_new("(u)", cookie),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kNoTimeLimit, nullptr, nullptr,
                           nullptr);
}

void inhibited(GObject *source, GAsyncResult *result, gpointer) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    inhibit.asking = false;
    if (reply) {
        g_variant_get(reply, "(u)", &inhibit.cookie);
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        inhibit.viaGtk = true; // the bus answered: there is no such session manager
    } else {
        return; // refused, or the bus went away: asked again at the next change of the property
    }
    apply();
}

// Brings what the session holds in line with the property.
void apply() {
    if (!runningApplication || inhibit.asking)
        return;
    if (inhibit.viaGtk) {
        if (inhibit.wanted && !inhibit.gtkCookie) {
            UIApplication *application = UIApplication::sharedApplication();
            UIWindow *window =
                application->delegate() ? application->delegate()->window() : nullptr;
            inhibit.gtkCookie =
                gtk_application_inhibit(runningApplication, window ? window->gtkWindow() : nullptr,
                                        GTK_APPLICATION_INHIBIT_SUSPEND, "Playing a song");
        } else if (!inhibit.wanted && inhibit.gtkCookie) {
            gtk_application_uninhibit(runningApplication, inhibit.gtkCookie);
            inhibit.gtkCookie = 0;
        }
        return;
    }
    if (!inhibit.wanted && inhibit.cookie) {
        uninhibitSessionManager(inhibit.cookie);
        inhibit.cookie = 0;
        return;
    }
    if (!inhibit.wanted || inhibit.cookie)
        return;
    GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(runningApplication));
    if (!bus || g_dbus_connection_is_closed(bus))
        return;
    const char *id = g_application_get_application_id(G_APPLICATION(runningApplication));
    inhibit.asking = true;
    g_dbus_connection_call(
        bus, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
        "Inhibit", g_variant_new("(susu)", id ? id : "", 0u, "Playing a song", kInhibitSuspend),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kNoTimeLimit, nullptr, inhibited,
        nullptr);
}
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
    if (disabled == idleTimerDisabled_)
        return;
    idleTimerDisabled_ = disabled;
    inhibit.wanted = disabled;
    apply();
}
