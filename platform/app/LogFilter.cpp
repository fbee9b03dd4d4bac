// The filter on GLib's structured log writer: GTK's no-session-bus warning is left out, every
// other message goes to GLib's default writer. Runs on whichever thread logs through GLib.
#include "platform/app/LogFilter.h"

#include <glib.h>

#include <cstring>

namespace {
// A log field's text, compared with a prefix.
bool fieldStartsWith(const GLogField &field, const char *prefix) {
    auto *text = static_cast<const char *>(field.value);
    std::size_t length = field.length < 0 ? std::strlen(text) : std::size_t(field.length);
    return length >= std::strlen(prefix) && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// GTK's warning that it found no session bus is left out: the player controls say so in the
// program's own log line. Everything else goes to GLib's own writer.
GLogWriterOutput writeLog(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer) {
    bool fromGtk = false, noSessionBus = false;
    for (gsize i = 0; i < count; ++i) {
        if (!std::strcmp(fields[i].key, "GLIB_DOMAIN"))
            fromGtk = fieldStartsWith(fields[i], "Gtk");
        else if (!std::strcmp(fields[i].key, "MESSAGE"))
            noSessionBus = fieldStartsWith(fields[i], "Unable to acquire session bus");
    }
    if (fromGtk && noSessionBus)
        return G_LOG_WRITER_HANDLED;
    return g_log_writer_default(level, fields, count, nullptr);
}
} // namespace

void TwLogFilterInstall() {
    // GLib takes a writer once per process.
    static const bool writerSet = (g_log_set_writer_func(writeLog, nullptr, nullptr), true);
    (void)writerSet;
}
