// The desktop's player controls over GDBus: the MPRIS 2 objects at /org/mpris/MediaPlayer2, the
// bus name, and the player's state followed on the main loop. Main thread: GDBus dispatches the
// calls to the main context, where the objects were registered.
#include "platform/app/PlayerControls.h"

#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/app/SessionBus.h"
#include "platform/app/SuspendInhibit.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {
constexpr const char *kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char *kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char *kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char *kBusName = "org.mpris.MediaPlayer2.tidewell";
constexpr const char *kTrackId = "/org/tidewell/Tidewell/Track/1";
constexpr int64_t kFramesPerSecond = 44100;
// How often the state is looked at while the song plays: once a second, and every 100 ms in the
// song's last second, so that its end is signalled at once. A press looks at once by itself.
// With nobody to tell (no session bus, and the idle timer reaching no session: the terminal
// screen), the looks wait for the end the song's length gives, up to an hour at a time.
constexpr unsigned kFollowIntervalMs = 100;
constexpr unsigned kQuietFollowIntervalMs = 1000;
constexpr unsigned kUnheardFollowIntervalMs = 3600 * 1000;

const char kIntrospection[] = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg name="Offset" type="x" direction="in"/></method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/>
      <arg name="Position" type="x" direction="in"/>
    </method>
    <method name="OpenUri"><arg name="Uri" type="s" direction="in"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The properties whose every change is signalled, in the order they are sent.
constexpr const char *kSignalled[] = {"PlaybackStatus", "CanPlay", "CanPause", "Metadata"};
constexpr std::size_t kSignalledCount = sizeof kSignalled / sizeof kSignalled[0];

struct Controls {
    PlayerControlsSong song;
    PlayerControlsPlayer player;
    std::string desktopEntry;
    GDBusConnection *connection = nullptr;
    // The values of kSignalled as last sent (or as at the start).
    GVariant *sent[kSignalledCount] = {};
    // Whether the timer that follows a playing song runs.
    bool following = false;
    // The state the signalled values were last worked out from: they depend on nothing else.
    bool looked = false;
    PlayerControlsState lookedAt{};
    // The well-known name: whether the bus has handed it over, and whether the instance's own
    // name, held while another program has the well-known one, is still this connection's.
    bool ownsWellKnownName = false;
    bool ownsInstanceName = false;
};

Controls *controls = nullptr;

// Frames at kFramesPerSecond as a count of time units (1,000,000 a second for microseconds),
// rounded down, held at INT64_MAX where it would not fit: whole seconds and the remainder apart,
// so that nothing overflows whatever a header claims.
int64_t framesToUnits(int64_t frames, int64_t unitsPerSecond) {
    const int64_t seconds = frames / kFramesPerSecond;
    if (seconds > INT64_MAX / unitsPerSecond)
        return INT64_MAX;
    return seconds * unitsPerSecond + frames % kFramesPerSecond * unitsPerSecond / kFramesPerSecond;
}

GVariant *metadata() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(kTrackId));
    if (controls->song.frames >= 0)
        g_variant_builder_add(&builder, "{sv}", "mpris:length",
                              g_variant_new_int64(framesToUnits(controls->song.frames, 1000000)));
    g_variant_builder_add(&builder, "{sv}", "xesam:title",
                          g_variant_new_string(controls->song.title.c_str()));
    if (controls->song.artist) {
        const char *artists[] = {controls->song.artist->c_str()};
        g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
    }
    return g_variant_builder_end(&builder);
}

bool canRaise() {
    return TwScreenCurrentKind() == TwScreenKind::window;
}

// A property of org.mpris.MediaPlayer2 (floating), or null for an unknown name.
GVariant *rootProperty(const char *name) {
    if (!std::strcmp(name, "CanQuit"))
        return g_variant_new_boolean(TRUE);
    if (!std::strcmp(name, "CanRaise"))
        return g_variant_new_boolean(canRaise());
    if (!std::strcmp(name, "HasTrackList"))
        return g_variant_new_boolean(FALSE);
    if (!std::strcmp(name, "Identity"))
        return g_variant_new_string("Tidewell");
    if (!std::strcmp(name, "DesktopEntry"))
        return g_variant_new_string(controls->desktopEntry.c_str());
    if (!std::strcmp(name, "SupportedUriSchemes") || !std::strcmp(name, "SupportedMimeTypes"))
        return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// A property of org.mpris.MediaPlayer2.Player in the given state (floating), or null.
GVariant *playerProperty(const char *name, const PlayerControlsState &state) {
    if (!std::strcmp(name, "PlaybackStatus"))
        return g_variant_new_string(PlayerControlsPlaybackStatus(state));
    if (!std::strcmp(name, "Rate") || !std::strcmp(name, "MinimumRate") ||
        !std::strcmp(name, "MaximumRate") || !std::strcmp(name, "Volume"))
        return g_variant_new_double(1.0);
    if (!std::strcmp(name, "Metadata"))
        return metadata();
    if (!std::strcmp(name, "Position"))
        return g_variant_new_int64(PlayerControlsPosition(state, controls->song));
    if (!std::strcmp(name, "CanPlay") || !std::strcmp(name, "CanPause"))
        return g_variant_new_boolean(!state.songFinished);
    if (!std::strcmp(name, "CanGoNext") || !std::strcmp(name, "CanGoPrevious") ||
        !std::strcmp(name, "CanSeek"))
        return g_variant_new_boolean(FALSE);
    if (!std::strcmp(name, "CanControl"))
        return g_variant_new_boolean(TRUE);
    return nullptr;
}

// Sends one PropertiesChanged with every signalled property that changed since the last look,
// and keeps the session awake exactly while the song plays. Returns whether the state can still
// change.
bool follow() {
    PlayerControlsState state = controls->player.state();
    // Most looks find the song still playing: nothing to work out or send.
    if (controls->looked && state.isPlaying == controls->lookedAt.isPlaying &&
        state.songFinished == controls->lookedAt.songFinished)
        return !state.songFinished && state.isPlaying;
    controls->looked = true;
    controls->lookedAt = state;
    if (controls->player.changed)
        controls->player.changed(state);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    bool anyChanged = false;
    for (std::size_t i = 0; i < kSignalledCount; ++i) {
        GVariant *value = g_variant_ref_sink(playerProperty(kSignalled[i], state));
        if (controls->sent[i] && g_variant_equal(value, controls->sent[i])) {
            g_variant_unref(value);
            continue;
        }
        g_variant_builder_add(&changed, "{sv}", kSignalled[i], value);
        if (controls->sent[i])
            g_variant_unref(controls->sent[i]);
        controls->sent[i] = value;
        anyChanged = true;
    }
    if (anyChanged && controls->connection)
        g_dbus_connection_emit_signal(
            controls->connection, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
            "PropertiesChanged", g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr),
            nullptr);
    else
        g_variant_builder_clear(&changed);
    bool playing = !std::strcmp(PlayerControlsPlaybackStatus(state), "Playing");
    UIApplication::sharedApplication()->setIdleTimerDisabled(playing);
    return playing;
}

// The wait before the next look while the song plays: up to the song's end, within the bounds
// above (the shortest when the length is not known).
unsigned followInterval() {
    if (controls->song.frames < 0)
        return kFollowIntervalMs;
    const uint64_t played = controls->player.state().framesPlayed;
    const int64_t left =
        played >= uint64_t(controls->song.frames) ? 0 : controls->song.frames - int64_t(played);
    const bool heard = controls->connection != nullptr || TwSuspendInhibitReachesSession();
    return unsigned(std::clamp<int64_t>(framesToUnits(left, 1000), kFollowIntervalMs,
                                        heard ? kQuietFollowIntervalMs : kUnheardFollowIntervalMs));
}

void followAgain() {
    auto look = [] {
        controls->following = follow();
        if (controls->following)
            followAgain();
        return false;
    };
    const unsigned interval = followInterval();
    if (interval == kQuietFollowIntervalMs)
        RunLoopAddSecondsTimer(1, look); // with the main loop's other looks once a second
    else
        RunLoopAddTimer(interval, look);
}

// Follows the state: once now, then again and again while the song plays. Paused, only a press
// can change the state, and each press looks again, so the main loop sleeps.
void followState() {
    if (follow() && !controls->following) {
        controls->following = true;
        followAgain();
    }
}

// How long a Quit's reply has to reach the bus before the program ends.
constexpr unsigned kQuitFlushMs = 1000;

void methodCall(GDBusConnection *connection, const char *, const char *, const char *interface,
                const char *method, GVariant *, GDBusMethodInvocation *invocation, gpointer) {
    PlayerControlsState state = controls->player.state();
    std::string status = PlayerControlsPlaybackStatus(state);
    bool press = false;
    if (!std::strcmp(interface, kRootInterface)) {
        if (!std::strcmp(method, "Quit")) {
            // The reply goes out before the main loop ends, as after q or Ctrl+Q.
            // The flush runs on GDBus's worker thread; a bus that takes it in no time still
            // lets the program quit.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            g_dbus_connection_flush(
                connection, nullptr, [](GObject *, GAsyncResult *, gpointer) { RunLoopStop(); },
                nullptr);
            RunLoopAddTimer(kQuitFlushMs, [] {
                RunLoopStop();
                return false;
            });
            return;
        }
        if (!std::strcmp(method, "Raise") && canRaise()) {
            UIApplicationDelegate *delegate = UIApplication::sharedApplication()->delegate();
            if (delegate && delegate->window())
                delegate->window()->makeKeyAndVisible();
        }
    } else if (!std::strcmp(method, "PlayPause")) {
        press = !state.songFinished;
    } else if (!std::strcmp(method, "Play")) {
        press = status == "Paused";
    } else if (!std::strcmp(method, "Pause") || !std::strcmp(method, "Stop")) {
        // The song cannot go back to its start, so Stop holds it where it is, as Pause does.
        press = status == "Playing";
    }
    // Next, Previous, Seek, SetPosition and OpenUri do nothing: there is one song, played once
    // through.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (press)
        controls->player.press(); // the screen's action, which looks at the state again
}

GVariant *getProperty(GDBusConnection *, const char *, const char *, const char *interface,
                      const char *name, GError **error, gpointer) {
    GVariant *value = !std::strcmp(interface, kRootInterface)
                          ? rootProperty(name)
                          : playerProperty(name, controls->player.state());
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
}

// The interface declares Rate and Volume writable, but this player has one rate and one volume
// (1.0): a write is refused, so that the caller knows it changed nothing.
gboolean setProperty(GDBusConnection *, const char *, const char *, const char *, const char *name,
                     GVariant *, GError **error, gpointer) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is fixed at 1.0", name);
    return FALSE;
}

const GDBusInterfaceVTable vtable = {methodCall, getProperty, setProperty, {}};

// How long the bus has to connect or to answer a call: past it the bus counts as hung, and the
// controls are off. Nothing waits for it: the connection and the calls run on GDBus's worker
// thread, their answers come back to the main loop.
constexpr int kBusTimeoutMs = 5000;

// The controls go off, said in one line: the connection is dropped and no call waits for it.
void busOff(const char *line) {
    static bool said = false;
    if (!said)
        Log("%s", line);
    said = true;
    if (!controls->connection)
        return;
    g_signal_handlers_disconnect_by_data(controls->connection, controls);
    g_clear_object(&controls->connection);
}

void busClosed(GDBusConnection *, gboolean, GError *, gpointer) {
    busOff("The session bus has gone away: the desktop's player controls and media keys are off");
}

void busHung() {
    busOff("The session bus does not answer: the desktop's player controls and media keys are off");
}

std::string instanceName() {
    return std::string(kBusName) + ".instance" + std::to_string(getpid());
}

// A call to the bus itself, answered on the main loop: a call that times out turns the controls
// off; otherwise done gets the answer's number (0 when it failed).
void callBus(const char *method, GVariant *parameters, const GVariantType *replyType,
             void (*done)(guint32 answer)) {
    g_dbus_connection_call(
        controls->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", method, parameters, replyType, G_DBUS_CALL_FLAGS_NONE,
        kBusTimeoutMs, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!controls->connection)
                return;
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
                return busHung();
            guint32 answer = 0;
            if (reply)
                g_variant_get(reply, "(u)", &answer);
            reinterpret_cast<void (*)(guint32)>(data)(answer);
        },
        reinterpret_cast<gpointer>(done));
}

// The instance's own name goes once the well-known one is this player's.
void releaseInstanceName() {
    if (!controls->ownsInstanceName)
        return;
    controls->ownsInstanceName = false;
    callBus("ReleaseName", g_variant_new("(s)", instanceName().c_str()), G_VARIANT_TYPE("(u)"),
            [](guint32) {});
}

// The bus hands the well-known name over once its owner lets it go (this player queued for it).
void nameAcquired(GDBusConnection *, const char *, const char *, const char *, const char *,
                  GVariant *parameters, gpointer) {
    const char *name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    if (name && std::strcmp(name, kBusName) == 0) {
        controls->ownsWellKnownName = true;
        releaseInstanceName();
    }
}

// Asks for the well-known name, queueing behind another owner (another player, or a program that
// took it): while it is taken, the instance's own name, not queued for, stands in; once the owner
// lets it go, the bus hands it over (nameAcquired) and the instance's name goes.
void requestNames() {
    g_dbus_connection_signal_subscribe(controls->connection, "org.freedesktop.DBus",
                                       "org.freedesktop.DBus", "NameAcquired",
                                       "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE,
                                       nameAcquired, nullptr, nullptr);
    callBus("RequestName", g_variant_new("(su)", kBusName, 0u), G_VARIANT_TYPE("(u)"),
            [](guint32 answer) {
                // 1: now the primary owner; 4: already it; 2: in the queue.
                if (answer == 1 || answer == 4) {
                    controls->ownsWellKnownName = true;
                    return;
                }
                callBus("RequestName",
                        g_variant_new("(su)", instanceName().c_str(),
                                      4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
                        G_VARIANT_TYPE("(u)"), [](guint32 instanceAnswer) {
                            controls->ownsInstanceName = instanceAnswer == 1 || instanceAnswer == 4;
                            if (controls->ownsWellKnownName)
                                releaseInstanceName(); // handed over meanwhile
                        });
            });
}

void exportOnBus(GDBusConnection *connection) {
    // A bus that goes away turns the controls off; the program plays on.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    controls->connection = connection;
    g_signal_connect(connection, "closed", G_CALLBACK(busClosed), controls);
    if (g_dbus_connection_is_closed(connection))
        return busClosed(connection, TRUE, nullptr, nullptr);
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    for (const char *interface : {kRootInterface, kPlayerInterface})
        g_dbus_connection_register_object(connection, kObjectPath,
                                          g_dbus_node_info_lookup_interface(node, interface),
                                          &vtable, nullptr, nullptr, nullptr);
    requestNames();
}

// The session bus, on the main loop once connected: the window's application has already looked
// for it as it registered, and its answer is the one a second look would give. Otherwise the
// connection is made on GDBus's worker thread, within the time limit. With no bus a look may
// spawn a bus launcher and wait for it, which the window's first showing would wait for too.
void connectToBus() {
    if (TwSessionBusHung())
        return; // said at launch
    GApplication *application = g_application_get_default();
    if (application && g_application_get_is_registered(application)) {
        GDBusConnection *connection = g_application_get_dbus_connection(application);
        if (connection)
            exportOnBus(G_DBUS_CONNECTION(g_object_ref(connection)));
        else
            Log("No session bus: the desktop's player controls and media keys are off");
        return;
    }
    GCancellable *connecting = g_cancellable_new();
    g_bus_get(
        G_BUS_TYPE_SESSION, connecting,
        [](GObject *, GAsyncResult *result, gpointer data) {
            g_autoptr(GCancellable) connecting = G_CANCELLABLE(data);
            g_autoptr(GError) error = nullptr;
            GDBusConnection *connection = g_bus_get_finish(result, &error);
            if (connection)
                exportOnBus(connection);
            else if (!g_cancellable_is_cancelled(connecting))
                Log("No session bus: the desktop's player controls and media keys are off");
            // Answered: the time limit has nothing more to do.
            g_cancellable_cancel(connecting);
        },
        connecting);
    RunLoopAddTimer(kBusTimeoutMs, [connecting = g_object_ref(connecting)] {
        if (!g_cancellable_is_cancelled(connecting)) {
            g_cancellable_cancel(connecting);
            busHung();
        }
        g_object_unref(connecting);
        return false;
    });
}
} // namespace

const char *PlayerControlsPlaybackStatus(const PlayerControlsState &state) {
    if (state.songFinished)
        return "Stopped";
    return state.isPlaying ? "Playing" : "Paused";
}

int64_t PlayerControlsPosition(const PlayerControlsState &state, const PlayerControlsSong &song) {
    int64_t frames = int64_t(std::min<uint64_t>(state.framesPlayed, INT64_MAX));
    if (song.frames >= 0 && (state.songFinished || frames > song.frames))
        frames = song.frames;
    return framesToUnits(frames, 1000000);
}

std::string PlayerControlsNameInWords(const std::string &resourceName) {
    std::string words;
    bool wordStart = true;
    for (char c : resourceName) {
        if (c == '-' || c == '_' || c == ' ') {
            if (!words.empty() && words.back() != ' ')
                words += ' ';
            wordStart = true;
            continue;
        }
        words += wordStart ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        wordStart = false;
    }
    if (!words.empty() && words.back() == ' ')
        words.pop_back();
    return words;
}

void PlayerControlsStart(PlayerControlsSong song, PlayerControlsPlayer player) {
    if (controls || !player.state || !player.press)
        return;
    controls = new Controls{std::move(song), std::move(player), {}, nullptr, {}};
    controls->desktopEntry = NSBundle::mainBundle()
                                 ->objectForInfoDictionaryKey("CFBundleIdentifier")
                                 .value_or("org.tidewell.Tidewell");
    // The starting values are what a client reads first; only later changes are signalled.
    follow();
    connectToBus();
    followState();
}

void PlayerControlsActionSent() {
    if (controls)
        followState();
}
