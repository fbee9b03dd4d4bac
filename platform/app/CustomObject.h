// The GObject type that stands in the main interface resource for an object of one of the
// program's classes (GtkBuilder's <object class="TwCustomObject">). Main thread.
#pragma once

#include <glib-object.h>

struct _GtkWindow;

// The class it names is made through the registry, and its window outlet is connected to it.
struct TwCustomObject {
    GObject parent;
    // The "custom-class" property: the name of the program's class.
    gchar *customClass;
    // The "window" property: the outlet's window, held.
    _GtkWindow *window;
};
struct TwCustomObjectClass {
    GObjectClass parent;
};

GType tw_custom_object_get_type(void);
