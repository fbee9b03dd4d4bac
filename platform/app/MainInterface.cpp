// The main interface resource loaded with GtkBuilder (the delegate as a TwCustomObject) or with
// the terminal's outline reader. Main thread.
#include "platform/app/MainInterface.h"

#include "platform/app/CustomObject.h"
#include "platform/foundation/Log.h"

#include <gtk/gtk.h>

namespace {
// Null in two cases: no class is registered under the name, or the object made is not an
// application delegate. The cast then fails, the object is dropped, and both cases share one log
// line.
std::shared_ptr<UIApplicationDelegate> makeDelegate(const std::string &className) {
    auto delegate =
        std::dynamic_pointer_cast<UIApplicationDelegate>(TwCreateObjectOfClass(className));
    if (!delegate)
        Log("The main interface names the class \"%s\", which is not an application delegate",
            className.c_str());
    return delegate;
}
} // namespace

std::optional<TwMainInterface> TwMainInterfaceLoadForWindow(const std::string &path,
                                                            const char *delegateClassName) {
    // Registers the type before parsing, so that GtkBuilder can find it by the name in the file.
    g_type_ensure(tw_custom_object_get_type());
    g_autoptr(GtkBuilder) builder = gtk_builder_new();
    g_autoptr(GError) error = nullptr;
    if (!gtk_builder_add_from_file(builder, path.c_str(), &error)) {
        // GtkBuilder sets the error whenever loading fails, so its message can be read here
        // without a null check.
        Log("Could not load the main interface %s: %s", path.c_str(), error->message);
        return std::nullopt;
    }
    TwMainInterface loaded;
    GSList *objects = gtk_builder_get_objects(builder);
    for (GSList *each = objects; each; each = each->next) {
        // The list holds every object built from the file, widgets included, in no promised order.
        if (!G_TYPE_CHECK_INSTANCE_TYPE(each->data, tw_custom_object_get_type()))
            continue;
        auto *custom = static_cast<TwCustomObject *>(each->data);
        // The caller's name wins over the file's property, which is null when the file does not
        // set it.
        std::string className = delegateClassName     ? delegateClassName
                                : custom->customClass ? custom->customClass
                                                      : "";
        loaded.delegate = makeDelegate(className);
        // A delegate without a window is still a successful load; the window then stays null.
        if (loaded.delegate && custom->window)
            loaded.window = std::make_shared<UIWindow>(custom->window);
        // Only one custom object is tried: if it gives no delegate, the load fails without looking
        // for another.
        break;
    }
    // Frees the list alone; the objects in it belong to the builder.
    g_slist_free(objects);
    if (!loaded.delegate)
        return std::nullopt;
    return loaded;
}

std::optional<TwMainInterface> TwMainInterfaceLoadForTerminal(const std::string &path,
                                                              const char *delegateClassName) {
    std::string error;
    auto objects = TerminalReadInterface(path, error);
    if (!objects) {
        Log("Could not load the main interface %s: %s", path.c_str(), error.c_str());
        return std::nullopt;
    }
    TwMainInterface loaded;
    for (const InterfaceObject &object : *objects) {
        // The outline holds plain text, not GObjects, so the type is matched by its name as
        // written in the file.
        if (object.className != "TwCustomObject")
            continue;
        auto customClass = object.properties.find("custom-class");
        std::string className = delegateClassName                        ? delegateClassName
                                : customClass != object.properties.end() ? customClass->second
                                                                         : "";
        loaded.delegate = makeDelegate(className);
        // The outlet's value is the id of another object. With "window" set to "main", the inner
        // loop searches the whole outline for the id "main", so the window may stand before or
        // after the delegate. If no id matches, the window stays null and the load still succeeds.
        auto outlet = object.properties.find("window");
        if (loaded.delegate && outlet != object.properties.end()) {
            for (const InterfaceObject &window : *objects) {
                if (window.id != outlet->second)
                    continue;
                // A window with no title property is still made, with an empty title.
                auto title = window.properties.find("title");
                loaded.window = std::make_shared<UIWindow>(
                    title != window.properties.end() ? title->second : std::string());
            }
        }
        break;
    }
    if (!loaded.delegate)
        return std::nullopt;
    return loaded;
}
