// The application bundle over GLib's file and key-file utilities. Main thread.
#include "platform/app/Bundle.h"

#include "platform/foundation/Log.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// <prefix>/share/tidewell for an executable at <prefix>/bin/<name>.
std::string resourcePathOfExecutable() {
    // The link names the running executable itself, so neither the working directory nor the way
    // the program was called matters. If it cannot be read, the fallback path is relative to the
    // working directory.
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *exe = g_file_read_link("/proc/self/exe", &error);
    if (!exe)
        return "share/tidewell";
    // Two steps up, then down: /usr/bin/tidewell gives /usr/bin, then /usr, then
    // /usr/share/tidewell.
    g_autofree gchar *bin = g_path_get_dirname(exe);
    g_autofree gchar *prefix = g_path_get_dirname(bin);
    g_autofree gchar *path = g_build_filename(prefix, "share", "tidewell", nullptr);
    return path;
}
// Why a resource file cannot be read as one, or null when it can.
const char *unusable(const char *path) {
    GStatBuf info;
    // The stat follows symbolic links, so a link is judged by its target and a dangling one counts
    // as not existing.
    if (g_stat(path, &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "it does not exist" : "it cannot be reached";
    if (S_ISDIR(info.st_mode))
        return "it is a directory";
    if (S_ISFIFO(info.st_mode))
        return "it is a FIFO";
    if (!S_ISREG(info.st_mode))
        return "it is not a regular file";
    // Tested last, since a directory or a FIFO can pass a read-permission check too.
    if (g_access(path, R_OK) != 0)
        return "it cannot be read";
    return nullptr;
}
} // namespace

NSBundle *NSBundle::mainBundle() {
    // Never deleted, so the pointer stays valid even while statics are destroyed at exit.
    static NSBundle *const bundle = new NSBundle(resourcePathOfExecutable());
    return bundle;
}

NSBundle::NSBundle(std::string resourcePath) : resourcePath_(std::move(resourcePath)) {}

std::optional<std::string> NSBundle::pathForResource(const std::string &name,
                                                     const std::string &type) const {
    if (name.empty())
        return std::nullopt;
    // "Info" and "ini" give "Info.ini"; an empty type adds no dot.
    std::string file = type.empty() ? name : name + "." + type;
    g_autofree gchar *path = g_build_filename(resourcePath_.c_str(), file.c_str(), nullptr);
    if (const char *problem = unusable(path)) {
        Log("The bundle's file %s cannot be used: %s", path, problem);
        return std::nullopt;
    }
    return std::string(path);
}

std::optional<std::string> NSBundle::objectForInfoDictionaryKey(const std::string &key) const {
    // The list is read from disk again at each call. A missing file is logged by pathForResource,
    // while a malformed one or a missing key gives absent with no log line.
    std::optional<std::string> info = pathForResource("Info", "ini");
    if (!info)
        return std::nullopt;
    g_autoptr(GKeyFile) list = g_key_file_new();
    if (!g_key_file_load_from_file(list, info->c_str(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    g_autofree gchar *value = g_key_file_get_string(list, "Info", key.c_str(), nullptr);
    if (!value)
        return std::nullopt;
    return std::string(value);
}
