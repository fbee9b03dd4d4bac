// Views and the window over GTK 4 widgets (a GtkBox holds the subviews' widgets), or over the
// terminal screen. Main thread.
#include "platform/app/View.h"

#include "platform/app/WindowIcon.h"

#include <gtk/gtk.h>

UIView::UIView() = default;

UIView::UIView(GtkWidget *widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {
    if (GTK_IS_BOX(widget))
        container_ = widget;
}

UIView::UIView(std::vector<TerminalControl> controls) : controls_(std::move(controls)) {}

UIView::~UIView() {
    for (auto &subview : subviews_)
        subview->superview_ = nullptr;
    if (widget_)
        g_object_unref(widget_);
}

void UIView::addSubview(UIView *view) {
    if (!view || view == this)
        return;
    auto held = std::static_pointer_cast<UIView>(view->shared_from_this());
    view->removeFromSuperview();
    if (container_ && view->widget_)
        gtk_box_append(GTK_BOX(container_), view->widget_);
    view->superview_ = this;
    subviews_.push_back(std::move(held));
}

void UIView::removeFromSuperview() {
    UIView *superview = superview_;
    if (!superview)
        return;
    if (superview->container_ && widget_ && gtk_widget_get_parent(widget_) == superview->container_)
        gtk_box_remove(GTK_BOX(superview->container_), widget_);
    superview_ = nullptr;
    // The last line: erasing may let go of the last reference to this view.
    std::erase_if(superview->subviews_,
                  [this](const auto &subview) { return subview.get() == this; });
}

std::vector<TerminalControl> UIView::allControls() const {
    std::vector<TerminalControl> controls = controls_;
    for (const auto &subview : subviews_) {
        std::vector<TerminalControl> inner = subview->allControls();
        controls.insert(controls.end(), inner.begin(), inner.end());
    }
    return controls;
}

UIWindow::UIWindow(GtkWindow *window) : UIView(GTK_WIDGET(window)) {
    const char *title = gtk_window_get_title(window);
    title_ = title ? title : "";
    // The subviews stack up in a box that is the window's child.
    GtkWidget *child = gtk_window_get_child(window);
    if (child && GTK_IS_BOX(child)) {
        container_ = child;
    } else {
        container_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        if (child) {
            g_object_ref(child);
            gtk_window_set_child(window, nullptr);
            gtk_box_append(GTK_BOX(container_), child);
            g_object_unref(child);
        }
        gtk_window_set_child(window, container_);
    }
}

UIWindow::UIWindow(std::string title)
    : title_(std::move(title)), terminal_(std::make_unique<TerminalScreen>()) {}

UIWindow::~UIWindow() = default;

GtkWindow *UIWindow::gtkWindow() const {
    return widget() ? GTK_WINDOW(widget()) : nullptr;
}

void UIWindow::makeKeyAndVisible() {
    isKey_ = true;
    if (terminal_) {
        terminal_->show(title_, allControls());
        return;
    }
    GtkWindow *window = gtkWindow();
    TwWindowIconHoldUntilShown(window);
    gtk_window_present(window);
    // The first control takes the keyboard, so that Space and Enter press it.
    if (!gtk_window_get_focus(window))
        gtk_widget_child_focus(GTK_WIDGET(window), GTK_DIR_TAB_FORWARD);
}
