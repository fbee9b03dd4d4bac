// The window's icon over GTK 4's icon theme, given from an idle source of the main loop once the
// window is shown. Main thread.
#include "platform/app/WindowIcon.h"

#include "platform/app/Bundle.h"

#include <gtk/gtk.h>

namespace {
// The program's icon, in the icon theme's layout beside the bundle: <prefix>/share/icons.
void addBundleIcons() {
    static bool added = false;
    GdkDisplay *display = gdk_display_get_default();
    if (added || !display)
        return;
    added = true;
    g_autofree gchar *share = g_path_get_dirname(NSBundle::mainBundle()->resourcePath().c_str());
    g_autofree gchar *icons = g_build_filename(share, "icons", nullptr);
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), icons);
}

// The window's icon is given once the window is on the screen: making the icon theme and drawing
// the icon at each size the desktop takes would otherwise hold the window back by some 40 ms.
constexpr const char *kHeldIconName = "tidewell-held-icon-name";

gboolean giveHeldIcon(gpointer data) {
    GtkWindow *window = GTK_WINDOW(data);
    if (auto *name =
            static_cast<const char *>(g_object_get_data(G_OBJECT(window), kHeldIconName))) {
        addBundleIcons();
        gtk_window_set_icon_name(window, name);
        g_object_set_data(G_OBJECT(window), kHeldIconName, nullptr);
    }
    return G_SOURCE_REMOVE;
}
} // namespace

void TwWindowIconHoldUntilShown(GtkWindow *window) {
    const char *name = gtk_window_get_icon_name(window);
    if (!name || gtk_widget_get_mapped(GTK_WIDGET(window)))
        return;
    g_object_set_data_full(G_OBJECT(window), kHeldIconName, g_strdup(name), g_free);
    gtk_window_set_icon_name(window, nullptr);
    g_idle_add_full(G_PRIORITY_LOW, giveHeldIcon, g_object_ref(window), g_object_unref);
}
