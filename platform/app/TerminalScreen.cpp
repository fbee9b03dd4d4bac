// The terminal screen over termios and GLib's main loop (keys), and the interface outline over
// GLib's markup parser. Main thread.
#include "platform/app/TerminalScreen.h"

#include "platform/foundation/RunLoop.h"

#include <glib-unix.h>
#include <glib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

struct TerminalScreen::Saved {
    termios settings;
};

namespace {
// The terminal left in raw mode, restored at exit should the screen not be destroyed first, and
// by the job-control and fatal signals' handlers (which use only these, and tcsetattr).
int rawFd = -1;
termios rawSaved;
termios rawSettings;

void restoreAtExit() {
    if (rawFd >= 0)
        tcsetattr(rawFd, TCSANOW, &rawSaved);
}

// Settings from the background would stop the program (SIGTTOU): only the foreground sets them.
bool inForeground(int fd) {
    return tcgetpgrp(fd) == getpgrp();
}

// Ctrl+Z: the terminal gets its settings back while the program is stopped. SIGSTOP, not SIGTSTP,
// stops it also where no shell would resume it (an orphaned process group, which ignores the
// stop signals the terminal sends).
void stopOnSuspend(int) {
    const int saved = errno;
    if (rawFd >= 0 && inForeground(rawFd))
        tcsetattr(rawFd, TCSANOW, &rawSaved);
    raise(SIGSTOP);
    errno = saved;
}

// fg (or any SIGCONT): a key at a time again, once the program is in the foreground.
void rawOnContinue(int) {
    const int saved = errno;
    if (rawFd >= 0 && inForeground(rawFd))
        tcsetattr(rawFd, TCSANOW, &rawSettings);
    errno = saved;
}

// SIGQUIT (Ctrl+\) and abort: the terminal's settings back, then the signal's own end.
void restoreAndDie(int signal) {
    if (rawFd >= 0)
        tcsetattr(rawFd, TCSANOW, &rawSaved);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void installTerminalSignals() {
    auto install = [](int signal, void (*handler)(int), int flags) {
        struct sigaction current {};
        // A handler someone else set is theirs to keep.
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO))
            return;
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    };
    install(SIGTSTP, stopOnSuspend, SA_RESTART);
    install(SIGCONT, rawOnContinue, SA_RESTART);
    install(SIGQUIT, restoreAndDie, SA_RESTART);
    install(SIGABRT, restoreAndDie, SA_RESTART);
}

constexpr char ctrlQ = 0x11;

gboolean keysWaiting(gint, GIOCondition, gpointer screen) {
    return static_cast<TerminalScreen *>(screen)->readAvailableKeys() ? G_SOURCE_CONTINUE
                                                                      : G_SOURCE_REMOVE;
}
} // namespace

TerminalScreen::TerminalScreen(int inputFd, std::FILE *output)
    : inputFd_(inputFd), output_(output) {}

TerminalScreen::~TerminalScreen() {
    stopReading();
    if (saved_) {
        tcsetattr(inputFd_, TCSANOW, &saved_->settings);
        if (rawFd == inputFd_)
            rawFd = -1;
        delete saved_;
    }
}

std::string TerminalScreen::line(const std::string &title,
                                 const std::vector<TerminalControl> &controls) {
    std::string text = title.empty() ? "Tidewell" : title;
    if (controls.empty())
        return text + ": q quits";
    return text + ": [ " + controls.front().label + " ] Space or Enter presses it, q quits";
}

void TerminalScreen::show(const std::string &title, std::vector<TerminalControl> controls) {
    controls_ = std::move(controls);
    termios settings;
    if (!saved_ && isatty(inputFd_) && tcgetattr(inputFd_, &settings) == 0) {
        saved_ = new Saved{settings};
        // A key at a time and no echo; Ctrl+C still raises SIGINT.
        settings.c_lflag &= ~tcflag_t(ICANON | ECHO);
        settings.c_iflag &= ~tcflag_t(IXON);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        if (tcsetattr(inputFd_, TCSANOW, &settings) == 0) {
            raw_ = true;
            static const bool registered = std::atexit(restoreAtExit) == 0;
            (void)registered;
            rawSaved = saved_->settings;
            rawSettings = settings;
            rawFd = inputFd_;
            static const bool handled = (installTerminalSignals(), true);
            (void)handled;
        }
    }
    // The line comes once the keys are read as they are pressed.
    std::fprintf(output_, "%s\n", line(title, controls_).c_str());
    std::fflush(output_);
    if (!source_)
        source_ =
            g_unix_fd_add(inputFd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), keysWaiting, this);
}

void TerminalScreen::handleKeys(const char *keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        char key = keys[i];
        if (key == ' ' || key == '\n' || key == '\r') {
            if (!controls_.empty() && controls_.front().action)
                controls_.front().action();
        } else if (key == 'q' || key == 'Q' || key == ctrlQ) {
            RunLoopStop();
        }
    }
}

bool TerminalScreen::readAvailableKeys() {
    char keys[64];
    ssize_t count = read(inputFd_, keys, sizeof keys);
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (count <= 0) {
        // The end of input: the screen stays, and the program runs on until a signal.
        source_ = 0;
        return false;
    }
    handleKeys(keys, std::size_t(count));
    return true;
}

void TerminalScreen::stopReading() {
    if (source_) {
        g_source_remove(source_);
        source_ = 0;
    }
}

namespace {
struct OutlineReader {
    std::vector<InterfaceObject> objects;
    // Indices into objects of the open <object> elements.
    std::vector<std::size_t> open;
    std::string property;
    bool inProperty = false;
    std::string text;
};

const char *attribute(const gchar **names, const gchar **values, const char *wanted) {
    for (; *names; ++names, ++values)
        if (std::strcmp(*names, wanted) == 0)
            return *values;
    return nullptr;
}

void startElement(GMarkupParseContext *, const gchar *element, const gchar **names,
                  const gchar **values, gpointer data, GError **) {
    auto *reader = static_cast<OutlineReader *>(data);
    if (std::strcmp(element, "object") == 0) {
        const char *cls = attribute(names, values, "class");
        const char *id = attribute(names, values, "id");
        reader->objects.push_back({cls ? cls : "", id ? id : "", {}, {}});
        reader->open.push_back(reader->objects.size() - 1);
    } else if (std::strcmp(element, "property") == 0 && !reader->open.empty()) {
        const char *name = attribute(names, values, "name");
        reader->property = name ? name : "";
        reader->inProperty = true;
        reader->text.clear();
    } else if (std::strcmp(element, "signal") == 0 && !reader->open.empty()) {
        const char *name = attribute(names, values, "name");
        const char *handler = attribute(names, values, "handler");
        reader->objects[reader->open.back()].signals.emplace_back(name ? name : "",
                                                                  handler ? handler : "");
    }
}

void endElement(GMarkupParseContext *, const gchar *element, gpointer data, GError **) {
    auto *reader = static_cast<OutlineReader *>(data);
    if (std::strcmp(element, "object") == 0 && !reader->open.empty()) {
        reader->open.pop_back();
    } else if (std::strcmp(element, "property") == 0 && reader->inProperty) {
        reader->objects[reader->open.back()].properties[reader->property] = reader->text;
        reader->inProperty = false;
    }
}

void elementText(GMarkupParseContext *, const gchar *text, gsize length, gpointer data, GError **) {
    auto *reader = static_cast<OutlineReader *>(data);
    if (reader->inProperty)
        reader->text.append(text, length);
}
} // namespace

std::optional<std::vector<InterfaceObject>> TerminalReadInterface(const std::string &path,
                                                                  std::string &error) {
    g_autoptr(GError) failure = nullptr;
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &failure)) {
        error = failure->message;
        return std::nullopt;
    }
    static const GMarkupParser parser = {startElement, endElement, elementText, nullptr, nullptr};
    OutlineReader reader;
    GMarkupParseContext *context =
        g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &reader, nullptr);
    bool parsed = g_markup_parse_context_parse(context, contents, gssize(length), &failure) &&
                  g_markup_parse_context_end_parse(context, &failure);
    g_markup_parse_context_free(context);
    if (!parsed) {
        error = failure->message;
        return std::nullopt;
    }
    return std::move(reader.objects);
}

void TerminalKeepStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open gives the lowest free descriptor: this one, as those below it are open.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

namespace {
// At start-up, before any static object opens a descriptor (the log opens its own then).
[[gnu::constructor(101)]] void keepStandardDescriptorsAtStartUp() {
    TerminalKeepStandardDescriptors();
}
} // namespace
