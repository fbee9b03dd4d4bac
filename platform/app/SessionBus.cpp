// The session bus's probe (see SessionBus.h): a connect to its Unix socket and the first bytes of
// the bus's authentication, to which a running daemon answers at once; and, with no bus to find,
// GIO's look for one made once. Main thread, at launch.
#include "platform/app/SessionBus.h"

#include "platform/foundation/Log.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

bool hung = false;

// The socket of a "unix:path=..." or "unix:abstract=..." address (the first of several).
std::optional<std::pair<sockaddr_un, socklen_t>> unixSocket(const std::string &addresses) {
    const std::string address = addresses.substr(0, addresses.find(';'));
    if (address.rfind("unix:", 0) != 0)
        return std::nullopt;
    sockaddr_un socket{};
    socket.sun_family = AF_UNIX;
    for (std::size_t at = 5; at < address.size();) {
        const std::size_t end = std::min(address.find(',', at), address.size());
        const std::string pair = address.substr(at, end - at);
        at = end + 1;
        const bool path = pair.rfind("path=", 0) == 0, abstract = pair.rfind("abstract=", 0) == 0;
        if (!path && !abstract)
            continue;
        const std::string name = pair.substr(path ? 5 : 9);
        // Escaped bytes (%xx) are rare in these addresses: such a name is not probed.
        if (name.empty() || name.find('%') != std::string::npos ||
            name.size() + 1 >= sizeof socket.sun_path)
            return std::nullopt;
        const std::size_t offset = abstract ? 1 : 0;
        std::memcpy(socket.sun_path + offset, name.data(), name.size());
        return std::pair{socket, socklen_t(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                           (abstract ? 0 : 1))};
    }
    return std::nullopt;
}

// The address GLib would connect to: the environment's, or the user's bus in the runtime
// directory.
std::optional<std::string> sessionAddress() {
    if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address);
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return "unix:path=" + std::string(runtime) + "/bus";
    return std::nullopt;
}

// True when the daemon answered, false when it took the connection and said nothing in time;
// nullopt when there is nobody to ask (no socket, refused).
std::optional<bool> answers(const sockaddr_un &address, socklen_t size, int timeoutMs) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<bool> answered;
    // The credentials byte, then a request for the mechanisms: a daemon answers "REJECTED ...".
    static const char knock[] = "\0AUTH\r\n";
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), size) == 0 &&
        send(fd, knock, sizeof knock - 1, MSG_NOSIGNAL) == ssize_t(sizeof knock - 1)) {
        pollfd reply{fd, POLLIN, 0};
        int ready;
        while ((ready = poll(&reply, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        answered = ready > 0;
    }
    close(fd);
    return answered;
}

// With no address in the environment and no bus in the runtime directory, GIO asks the bus
// launcher (dbus-launch, in a child process) for one at each connection it makes, and again at
// the next when there was none: the toolkit's start makes two. Each fork copies the whole process
// and holds its other threads' page faults meanwhile, which the work begun ahead of the window
// would then wait out. The answer is asked for once here, while no other thread runs, and kept in
// this process's DBUS_SESSION_BUS_ADDRESS: the launched bus's address, or no bus. Where there is
// no launcher to run (none on PATH, as GIO looks for it), the answer is no bus without asking.
// Without an X display GIO launches no bus (it says so at once): nothing is looked for then.
void lookForBusOnce() {
    // Once the toolkit has opened a display its threads (fontconfig's, GLib's) read the
    // environment, which setenv must not change under them: the look is left to GIO then.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr || gdk_display_get_default() != nullptr)
        return;
    if (const char *display = std::getenv("DISPLAY"); display == nullptr || *display == '\0')
        return;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat socket {};
        if (stat((std::string(runtime) + "/bus").c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode))
            return; // GIO finds it there at once
    }
    g_autofree char *launcher = g_find_program_in_path("dbus-launch");
    g_autoptr(GError) error = nullptr;
    g_autofree char *found =
        launcher != nullptr ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                            : nullptr;
    setenv("DBUS_SESSION_BUS_ADDRESS", found != nullptr ? found : "disabled:", 1);
}

} // namespace

void TwSessionBusProbe(int timeoutMs) {
    const std::optional<std::string> address = sessionAddress();
    if (!address) {
        lookForBusOnce();
        return;
    }
    const auto socket = unixSocket(*address);
    if (!socket)
        return;
    const std::optional<bool> answered = answers(socket->first, socket->second, timeoutMs);
    if (!answered)
        lookForBusOnce();
    if (answered.value_or(true))
        return;
    hung = true;
    Log("The session bus does not answer: the desktop's player controls and media keys are off");
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

bool TwSessionBusHung() {
    return hung;
}
