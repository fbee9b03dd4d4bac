// The window's icon over GTK 4's icon theme, given from an idle source of the main loop once the
// window is on the screen. Main thread.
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

// The window's icon is given once the window is on the screen: making the icon theme again (with
// the bundle's icons added) and drawing the icon at each size the desktop takes (the SVG through
// librsvg) would otherwise hold the window back by some 40 ms. On the screen means the display
// has said the window's surface is mapped; an idle source of a priority below the redraw's then
// gives the icon, after the window's first frame.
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

void giveHeldIconSoon(GtkWindow *window) {
    g_idle_add_full(G_PRIORITY_LOW, giveHeldIcon, g_object_ref(window), g_object_unref);
}

void surfaceMappedChanged(GdkSurface *surface, GParamSpec *, gpointer window) {
    if (!gdk_surface_get_mapped(surface))
        return;
    g_signal_handlers_disconnect_by_func(surface, reinterpret_cast<gpointer>(surfaceMappedChanged),
                                         window);
    giveHeldIconSoon(GTK_WINDOW(window));
}

// The window's widgets are mapped: its surface is asked to be, and says so when the display has
// mapped it. The surface goes with the window, and the handler with it.
void windowMapped(GtkWidget *widget, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(windowMapped), nullptr);
    GdkSurface *surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (!surface || gdk_surface_get_mapped(surface)) {
        giveHeldIconSoon(GTK_WINDOW(widget));
        return;
    }
    g_signal_connect(surface, "notify::mapped", G_CALLBACK(surfaceMappedChanged), widget);
}
} // namespace

void TwWindowIconHoldUntilShown(GtkWindow *window) {
    const char *name = gtk_window_get_icon_name(window);
    if (!name || gtk_widget_get_mapped(GTK_WIDGET(window)))
        return;
    g_object_set_data_full(G_OBJECT(window), kHeldIconName, g_strdup(name), g_free);
    gtk_window_set_icon_name(window, nullptr);
    g_signal_connect(window, "map", G_CALLBACK(windowMapped), nullptr);
}
