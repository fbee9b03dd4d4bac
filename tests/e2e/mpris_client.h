// The MPRIS tests' side of the session bus: calls, properties and the PropertiesChanged signals
// of a player, read with GDBus, and a stand-in session manager that records the inhibit calls.
// Test thread only: the signals and calls are dispatched while the test waits (pump()).
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mpris {

inline const char *const kPath = "/org/mpris/MediaPlayer2";
inline const char *const kRoot = "org.mpris.MediaPlayer2";
inline const char *const kPlayer = "org.mpris.MediaPlayer2.Player";
inline const char *const kName = "org.mpris.MediaPlayer2.tidewell";

// Runs whatever the bus delivered to this thread.
inline void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The test's own connection to the session bus that dbus-run-session started.
inline GDBusConnection *bus() {
    static GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection;
}

inline bool hasOwner(const std::string &name) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

// The names on the bus that start with prefix, sorted.
inline std::vector<std::string> namesStartingWith(const std::string &prefix) {
    std::vector<std::string> names;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply)
        return names;
    g_autoptr(GVariantIter) iter = nullptr;
    const char *name;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name))
        if (std::string(name).rfind(prefix, 0) == 0)
            names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// Calls a method of the player under the given name; the name of the D-Bus error it answered
// with (the local error's message when no answer came), or empty when it answered without one.
inline std::string callError(const std::string &name, const char *interface, const char *method,
                             GVariant *arguments = nullptr) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus(), name.c_str(), kPath, interface, method, arguments,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply)
        return "";
    g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
    return remote ? remote : std::string("no answer: ") + error->message;
}

// Calls a method of the player under the given name; true when it answered without an error.
inline bool call(const std::string &name, const char *interface, const char *method,
                 GVariant *arguments = nullptr) {
    return callError(name, interface, method, arguments).empty();
}

// Every property of an interface as the player's GetAll gives it, each value printed in
// GVariant's text form with its type; empty when the call fails.
inline std::map<std::string, std::string> getAll(const std::string &name, const char *interface) {
    std::map<std::string, std::string> properties;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus(), name.c_str(), kPath, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, nullptr);
    if (!reply)
        return properties;
    g_autoptr(GVariantIter) iter = nullptr;
    const char *property;
    GVariant *value;
    g_variant_get(reply, "(a{sv})", &iter);
    while (g_variant_iter_next(iter, "{&sv}", &property, &value)) {
        g_autofree gchar *text = g_variant_print(value, TRUE);
        properties[property] = text;
        g_variant_unref(value);
    }
    return properties;
}

// One property read with Get, printed; empty when the call fails.
inline std::string get(const std::string &name, const char *interface, const char *property) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus(), name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, nullptr);
    if (!reply)
        return "";
    g_autoptr(GVariant) boxed = g_variant_get_child_value(reply, 0);
    g_autoptr(GVariant) value = g_variant_get_variant(boxed);
    g_autofree gchar *text = g_variant_print(value, TRUE);
    return text;
}

inline int64_t position(const std::string &name) {
    std::string text = get(name, kPlayer, "Position");
    return text.empty() ? -1 : std::stoll(text.substr(text.find(' ') + 1));
}

// The PropertiesChanged signals from the player's object, each printed as its changed
// properties (a{sv}) with the interface's name before them.
class ChangeRecorder {
  public:
    ChangeRecorder() {
        id_ = g_dbus_connection_signal_subscribe(bus(), nullptr, "org.freedesktop.DBus.Properties",
                                                 "PropertiesChanged", kPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    }
    ~ChangeRecorder() { g_dbus_connection_signal_unsubscribe(bus(), id_); }
    ChangeRecorder(const ChangeRecorder &) = delete;
    ChangeRecorder &operator=(const ChangeRecorder &) = delete;

    const std::vector<std::string> &changes() {
        pump();
        return changes_;
    }

  private:
    static void onSignal(GDBusConnection *, const char *, const char *, const char *, const char *,
                         GVariant *parameters, gpointer self) {
        const char *interface = nullptr;
        g_autoptr(GVariant) changed = nullptr;
        g_autoptr(GVariant) invalidated = nullptr;
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
        g_autofree gchar *text = g_variant_print(changed, FALSE);
        static_cast<ChangeRecorder *>(self)->changes_.push_back(std::string(interface) + " " +
                                                                text);
    }
    guint id_ = 0;
    std::vector<std::string> changes_;
};

// A session manager for the tests: owns org.gnome.SessionManager on the test's bus and records
// every Inhibit and Uninhibit it is asked, as "Inhibit <app id> <flags> <reason>" and
// "Uninhibit <cookie>" (cookies count from 1).
class SessionManager {
  public:
    SessionManager() {
        static const char xml[] = R"(<node><interface name="org.gnome.SessionManager">
          <method name="Inhibit">
            <arg type="s" direction="in"/><arg type="u" direction="in"/>
            <arg type="s" direction="in"/><arg type="u" direction="in"/>
            <arg type="u" direction="out"/>
          </method>
          <method name="Uninhibit"><arg type="u" direction="in"/></method>
          <method name="IsInhibited">
            <arg type="u" direction="in"/><arg type="b" direction="out"/>
          </method>
        </interface></node>)";
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus(), "/org/gnome/SessionManager",
                                                    node_->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.gnome.SessionManager", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 result = 0;
        if (reply)
            g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;
    }
    ~SessionManager() {
        g_dbus_connection_unregister_object(bus(), object_);
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", "org.gnome.SessionManager"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        g_dbus_node_info_unref(node_);
    }
    SessionManager(const SessionManager &) = delete;
    SessionManager &operator=(const SessionManager &) = delete;

    bool owned() const { return owned_; }
    const std::vector<std::string> &calls() {
        pump();
        return calls_;
    }
    // Whether some inhibit is still in place.
    bool inhibited() {
        pump();
        return held_ > 0;
    }

  private:
    static void onCall(GDBusConnection *, const char *, const char *, const char *,
                       const char *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                       gpointer data) {
        auto *self = static_cast<SessionManager *>(data);
        std::string name = method;
        if (name == "Inhibit") {
            const char *app = nullptr, *reason = nullptr;
            guint32 window = 0, flags = 0;
            g_variant_get(parameters, "(&su&su)", &app, &window, &reason, &flags);
            self->calls_.push_back("Inhibit " + std::string(app) + " " + std::to_string(flags) +
                                   " " + reason);
            ++self->held_;
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u)", ++self->cookies_));
        } else if (name == "Uninhibit") {
            guint32 cookie = 0;
            g_variant_get(parameters, "(u)", &cookie);
            self->calls_.push_back("Uninhibit " + std::to_string(cookie));
            --self->held_;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        }
    }

    GDBusNodeInfo *node_ = nullptr;
    guint object_ = 0;
    bool owned_ = false;
    guint32 cookies_ = 0;
    int held_ = 0;
    std::vector<std::string> calls_;
};

} // namespace mpris
