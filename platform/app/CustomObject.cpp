// The TwCustomObject GObject type: its two properties, custom-class and window. Main thread.
#include "platform/app/CustomObject.h"

#include <gtk/gtk.h>

// Holds a class name and a window reference as GObject properties, so that GtkBuilder can fill
// them in while it parses the interface file. Class set-up hooks the accessors and the finalizer
// into GObject and installs the properties, whose ids the accessors then switch on. The object
// owns its copy of the string and a reference to the window until it is finalized.
G_DEFINE_TYPE(TwCustomObject, tw_custom_object, G_TYPE_OBJECT)

namespace {
// Ids start at 1 because GObject reserves 0.
enum { PROP_CUSTOM_CLASS = 1, PROP_WINDOW };

void customObjectSetProperty(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
    auto *self = reinterpret_cast<TwCustomObject *>(object);
    if (id == PROP_CUSTOM_CLASS) {
        // Frees the earlier name first, so that setting the property again does not leak; a null
        // string leaves the field null.
        g_free(self->customClass);
        self->customClass = g_value_dup_string(value);
    } else if (id == PROP_WINDOW) {
        // Takes the new reference before dropping the old one, so setting the same window again is
        // harmless. Null clears the outlet.
        g_set_object(&self->window, GTK_WINDOW(g_value_get_object(value)));
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void customObjectGetProperty(GObject *object, guint id, GValue *value, GParamSpec *spec) {
    auto *self = reinterpret_cast<TwCustomObject *>(object);
    if (id == PROP_CUSTOM_CLASS)
        g_value_set_string(value, self->customClass);
    else if (id == PROP_WINDOW)
        g_value_set_object(value, self->window);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void customObjectFinalize(GObject *object) {
    auto *self = reinterpret_cast<TwCustomObject *>(object);
    g_free(self->customClass);
    g_clear_object(&self->window);
    // The parent's finalizer must still run, and comes last, once this type's own fields are
    // released.
    G_OBJECT_CLASS(tw_custom_object_parent_class)->finalize(object);
}
} // namespace

static void tw_custom_object_class_init(TwCustomObjectClass *cls) {
    GObjectClass *objectClass = G_OBJECT_CLASS(cls);
    objectClass->set_property = customObjectSetProperty;
    objectClass->get_property = customObjectGetProperty;
    objectClass->finalize = customObjectFinalize;
    g_object_class_install_property(
        objectClass, PROP_CUSTOM_CLASS,
        g_param_spec_string("custom-class", nullptr, nullptr, nullptr,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, PROP_WINDOW,
        g_param_spec_object("window", nullptr, nullptr, GTK_TYPE_WINDOW,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

// GObject zero-fills new instances, so both fields already start out null.
static void tw_custom_object_init(TwCustomObject *) {}
