// The view-controller base over GtkBuilder (with a scope that binds handlers to the owner's
// actions by name, and tells assistive technology their controls' state), the terminal's
// interface outline, and GLib's memory monitor. Main thread.
#include "platform/app/ViewController.h"

#include "platform/app/PlayerControls.h"

#include "platform/app/Bundle.h"
#include "platform/foundation/Log.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

// A builder scope whose handler names are the owner's actions: a handler "play" calls the
// owner's action "play", with no sender.
struct TwActionScope {
    // GObject casts between the instance and its parent type by pointer, so the parent struct has
    // to stay the first member.
    GtkBuilderCScope parent;
    // A pointer, because GObject allocates the instance as zeroed memory and runs no C++
    // constructors; newActionScope creates it and actionScopeFinalize deletes it.
    std::weak_ptr<NSObject> *owner;
    // The closures made for the resource's handlers, each with its action's name: the loaded
    // objects are matched to their actions through them.
    std::vector<std::pair<GClosure *, std::string>> *closures;
};
struct TwActionScopeClass {
    GtkBuilderCScopeClass parent;
};

static void tw_action_scope_builder_scope_init(GtkBuilderScopeInterface *iface);

// The parent type already implements GtkBuilderScope. Implementing it again starts from the
// parent's table, so type lookup and the other functions still come from GtkBuilderCScope and only
// closure creation is replaced.
G_DEFINE_TYPE_WITH_CODE(TwActionScope, tw_action_scope, GTK_TYPE_BUILDER_CSCOPE,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_BUILDER_SCOPE,
                                              tw_action_scope_builder_scope_init))

namespace {
// What one closure needs to reach its action. The weak pointer avoids a cycle: the controller
// holds its view, the view its widget, and the widget's signal handler this binding.
struct ActionBinding {
    std::weak_ptr<NSObject> owner;
    std::string action;
};

void performBoundAction(gpointer binding) {
    auto *bound = static_cast<ActionBinding *>(binding);
    // Locking keeps the controller alive until the action returns. The static cast holds because
    // the pointer comes from weak_from_this() in UIViewController::loadView.
    if (auto owner = std::static_pointer_cast<UIViewController>(bound->owner.lock()))
        owner->sendAction(bound->action);
}

// Connected with the binding first (a swapped closure), so any signal's arguments are ignored.
void performBoundActionSwapped(gpointer binding, gpointer) {
    performBoundAction(binding);
}

// Runs when the closure is finalized, so the binding lives exactly as long as the closure that
// owns it.
void deleteBinding(gpointer binding, GClosure *) {
    delete static_cast<ActionBinding *>(binding);
}

// Called by the builder for a handler named in the resource. Names are checked here, at load time:
// an unknown action returns null with the error set, which makes the whole load fail instead of
// leaving a control that does nothing. The flags and object given in the resource are ignored.
GClosure *createActionClosure(GtkBuilderScope *scope, GtkBuilder *, const char *name,
                              GtkBuilderClosureFlags, GObject *, GError **error) {
    auto *self = reinterpret_cast<TwActionScope *>(scope);
    auto owner = std::static_pointer_cast<UIViewController>(self->owner->lock());
    if (!owner || !owner->respondsToAction(name)) {
        g_set_error(error, GTK_BUILDER_ERROR, GTK_BUILDER_ERROR_INVALID_FUNCTION,
                    "The owner has no action named \"%s\"", name);
        return nullptr;
    }
    GClosure *closure = g_cclosure_new_swap(G_CALLBACK(performBoundActionSwapped),
                                            new ActionBinding{*self->owner, name}, deleteBinding);
    // The list takes no reference to the closure; markActionControls only compares the pointer
    // with those of connected handlers.
    self->closures->emplace_back(closure, name);
    return closure;
}

void actionScopeFinalize(GObject *object) {
    auto *scope = reinterpret_cast<TwActionScope *>(object);
    // The C++ members go before chaining up, since the parent's finalize ends the instance.
    // Closures already connected are unaffected, as each binding has its own copy of the weak
    // pointer.
    delete scope->owner;
    delete scope->closures;
    G_OBJECT_CLASS(tw_action_scope_parent_class)->finalize(object);
}

GtkBuilderScope *newActionScope(std::weak_ptr<NSObject> owner) {
    auto *scope = static_cast<TwActionScope *>(g_object_new(tw_action_scope_get_type(), nullptr));
    scope->owner = new std::weak_ptr<NSObject>(std::move(owner));
    scope->closures = new std::vector<std::pair<GClosure *, std::string>>;
    return GTK_BUILDER_SCOPE(scope);
}

// The key under which a loaded widget names the action its handler sends.
constexpr const char *kActionKey = "tw-action";

// Marks each widget the builder made with the action whose closure one of its signals runs.
void markActionControls(GtkBuilder *builder, const TwActionScope *scope) {
    // The list belongs to the caller but the objects in it do not, so only the list is freed.
    g_autoptr(GSList) objects = gtk_builder_get_objects(builder);
    for (GSList *each = objects; each; each = each->next) {
        if (!GTK_IS_WIDGET(each->data))
            continue;
        // A widget whose signals run two different actions ends up marked with the one whose
        // closure was created last, because setting the key again replaces the earlier name and
        // frees it.
        for (const auto &[closure, action] : *scope->closures)
            if (g_signal_handler_find(each->data, G_SIGNAL_MATCH_CLOSURE, 0, 0, closure, nullptr,
                                      nullptr))
                g_object_set_data_full(G_OBJECT(each->data), kActionKey, g_strdup(action.c_str()),
                                       g_free);
    }
}

// Tells assistive technology the state of every widget under root (root too) marked with action.
void applyToControls(GtkWidget *root, const std::string &action,
                     const TwControlAccessibility &accessibility) {
    // Null for a widget that was never marked, so it is tested before the comparison.
    const char *marked = static_cast<const char *>(g_object_get_data(G_OBJECT(root), kActionKey));
    if (marked && action == marked) {
        // False is stated explicitly, so that a control told earlier that it is pressed is
        // released again. The -1 ends GTK's variable argument list.
        gtk_accessible_update_state(GTK_ACCESSIBLE(root), GTK_ACCESSIBLE_STATE_PRESSED,
                                    accessibility.pressed ? GTK_ACCESSIBLE_TRISTATE_TRUE
                                                          : GTK_ACCESSIBLE_TRISTATE_FALSE,
                                    -1);
        gtk_accessible_update_property(GTK_ACCESSIBLE(root), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                       accessibility.description.c_str(), -1);
    }
    // The walk continues below a matching widget too, so several controls that share one action
    // all get the state.
    for (GtkWidget *child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        applyToControls(child, action, accessibility);
}

// The controller is passed as a plain pointer, which stays valid because the destructor
// disconnects this handler.
void memoryWarning(GMemoryMonitor *, GMemoryMonitorWarningLevel, gpointer controller) {
    static_cast<UIViewController *>(controller)->didReceiveMemoryWarning();
}
} // namespace

static void tw_action_scope_builder_scope_init(GtkBuilderScopeInterface *iface) {
    iface->create_closure = createActionClosure;
}

static void tw_action_scope_class_init(TwActionScopeClass *cls) {
    G_OBJECT_CLASS(cls)->finalize = actionScopeFinalize;
}

static void tw_action_scope_init(TwActionScope *) {}

UIViewController::UIViewController() = default;

UIViewController::~UIViewController() {
    // Zero means initWithNibName never connected the handler; GLib's handler ids are greater than
    // zero.
    if (memoryWarning_) {
        g_autoptr(GMemoryMonitor) monitor = g_memory_monitor_dup_default();
        g_signal_handler_disconnect(monitor, memoryWarning_);
    }
}

UIViewController *UIViewController::initWithNibName(std::optional<std::string> nibName,
                                                    NSBundle *bundle) {
    nibName_ = std::move(nibName);
    nibBundle_ = bundle ? bundle : NSBundle::mainBundle();
    // A second call may change the name and bundle but must not connect again: the first id would
    // be overwritten and the destructor could no longer disconnect it.
    if (!memoryWarning_) {
        g_autoptr(GMemoryMonitor) monitor = g_memory_monitor_dup_default();
        memoryWarning_ =
            g_signal_connect(monitor, "low-memory-warning", G_CALLBACK(memoryWarning), this);
    }
    return this;
}

// Not null, since loadView sets a view on its failure paths as well. The pointer is borrowed, and
// a memory warning can end a view that has no superview.
UIView *UIViewController::view() {
    if (!view_)
        loadView();
    return view_.get();
}

void UIViewController::didReceiveMemoryWarning() {
    if (view_ && !view_->superview()) {
        // Reset before the notification, so that viewDidUnload finds isViewLoaded() false; the
        // next view() loads afresh.
        view_.reset();
        viewDidUnload();
    }
}

bool UIViewController::sendAction(const std::string &name) {
    auto found = actions_.find(name);
    if (found == actions_.end())
        return false;
    found->second();
    return true;
}

void UIViewController::addAction(const std::string &name, std::function<void()> action) {
    // The desktop's player controls look at the state after every action, whoever sent it.
    actions_[name] = [action = std::move(action)] {
        action();
        PlayerControlsActionSent();
    };
}

// Finds the resource, then builds either terminal controls or GTK widgets from it. Each way out
// leaves view_ set, so a failed load is not tried again on the next request.
void UIViewController::loadView() {
    std::optional<std::string> path;
    if (nibName_ && nibBundle_)
        path = nibBundle_->pathForResource(*nibName_, "ui");
    // A controller without a name gets an empty view silently; only a named resource that is not
    // found is logged.
    if (!path) {
        if (nibName_)
            Log("Could not find the interface \"%s\" in the bundle", nibName_->c_str());
        view_ = std::make_shared<UIView>();
        return;
    }

    if (TwScreenCurrentKind() == TwScreenKind::terminal) {
        std::string error;
        auto objects = TerminalReadInterface(*path, error);
        if (!objects) {
            Log("Could not load the interface %s: %s", path->c_str(), error.c_str());
            view_ = std::make_shared<UIView>();
            return;
        }
        // The terminal shows the controls: the objects with a "clicked" handler.
        std::vector<TerminalControl> controls;
        // An object labelled "Play" whose "clicked" handler is "play" becomes a control shown as
        // "Play"; without a label it is shown as "play".
        for (const InterfaceObject &object : *objects) {
            for (const auto &[signal, handler] : object.signals) {
                if (signal != "clicked")
                    continue;
                // One unknown action gives up the whole interface, as a failed closure does in the
                // GTK branch.
                if (!respondsToAction(handler)) {
                    Log("Could not load the interface %s: the owner has no action named \"%s\"",
                        path->c_str(), handler.c_str());
                    view_ = std::make_shared<UIView>();
                    return;
                }
                auto label = object.properties.find("label");
                // Weak, because the controller holds the view that will hold this control. It is
                // empty unless a shared_ptr already owns the controller, and the same goes for the
                // scope's owner below.
                std::weak_ptr<NSObject> owner = weak_from_this();
                controls.push_back(
                    {label != object.properties.end() ? label->second : handler, [owner, handler] {
                         if (auto held = std::static_pointer_cast<UIViewController>(owner.lock()))
                             held->sendAction(handler);
                     }});
            }
        }
        view_ = std::make_shared<UIView>(std::move(controls));
        return;
    }

    g_autoptr(GtkBuilder) builder = gtk_builder_new();
    g_autoptr(GtkBuilderScope) scope = newActionScope(weak_from_this());
    // Set before the file is added, because handlers are resolved while it loads.
    gtk_builder_set_scope(builder, scope);
    g_autoptr(GError) error = nullptr;
    GObject *root = nullptr;
    if (gtk_builder_add_from_file(builder, path->c_str(), &error))
        root = gtk_builder_get_object(builder, "view");
    // Covers a failed load, a missing "view" object and one that is not a widget; in the last two
    // cases error is still null, hence the fixed message.
    if (!root || !GTK_IS_WIDGET(root)) {
        Log("Could not load the interface %s: %s", path->c_str(),
            error ? error->message : "it has no widget with the id \"view\"");
        view_ = std::make_shared<UIView>();
        return;
    }
    // Done while the builder and scope still exist, and before applyAccessibility, which finds
    // controls by these marks.
    markActionControls(builder, reinterpret_cast<TwActionScope *>(scope));
    // The view takes its own reference, so the widget outlives the builder released on return.
    view_ = std::make_shared<UIView>(GTK_WIDGET(root));
    applyAccessibility();
}

void UIViewController::setActionAccessibility(const std::string &action,
                                              TwControlAccessibility accessibility) {
    // Kept even when no view is loaded, so that loadView can apply it later and a reloaded view
    // gets it again.
    accessibility_[action] = std::move(accessibility);
    applyAccessibility();
}

void UIViewController::applyAccessibility() const {
    if (!view_ || !view_->widget())
        return;
    for (const auto &[action, accessibility] : accessibility_)
        applyToControls(view_->widget(), action, accessibility);
}
