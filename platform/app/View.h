// Views and the window: a GTK widget or window, or on the terminal screen the controls a view
// carries and the screen it is shown on. Main thread.
#pragma once

#include "platform/app/Object.h"
#include "platform/app/TerminalScreen.h"

#include <memory>
#include <string>
#include <vector>

struct _GtkWidget;
struct _GtkWindow;

// A view: a GTK widget, or on the terminal screen the controls it carries.
class UIView : public NSObject {
  public:
    // An empty view.
    UIView();
    // A view over a widget; takes its own reference to it.
    explicit UIView(_GtkWidget *widget);
    // A view shown on the terminal: its controls.
    explicit UIView(std::vector<TerminalControl> controls);
    ~UIView() override;

    // Adds a view as the last subview, holding it; a view in another superview moves here.
    void addSubview(UIView *view);
    // Leaves the superview, which lets go of this view.
    void removeFromSuperview();
    UIView *superview() const { return superview_; }
    const std::vector<std::shared_ptr<UIView>> &subviews() const { return subviews_; }

    _GtkWidget *widget() const { return widget_; }
    // The controls of this view and of its subviews, in order.
    std::vector<TerminalControl> allControls() const;

  protected:
    // The widget that holds the subviews' widgets (a GtkBox), null where there is none.
    _GtkWidget *container_ = nullptr;

  private:
    _GtkWidget *widget_ = nullptr;
    std::vector<TerminalControl> controls_;
    UIView *superview_ = nullptr;
    std::vector<std::shared_ptr<UIView>> subviews_;
};

// The application's window: a GTK window, or the terminal screen.
class UIWindow : public UIView {
  public:
    // A window over a GtkWindow (takes a reference); its subviews go into a box it sets as the
    // window's child.
    explicit UIWindow(_GtkWindow *window);
    // A window on the terminal screen, named by its title.
    explicit UIWindow(std::string title);
    ~UIWindow() override;

    // Shows the window and gives it the keyboard: on the display the first control takes the
    // focus; on the terminal the screen's line is printed and keys are read.
    virtual void makeKeyAndVisible();
    bool isKeyWindow() const { return isKey_; }

    _GtkWindow *gtkWindow() const;
    TerminalScreen *terminalScreen() const { return terminal_.get(); }
    const std::string &title() const { return title_; }

  private:
    std::string title_;
    std::unique_ptr<TerminalScreen> terminal_;
    bool isKey_ = false;
};
