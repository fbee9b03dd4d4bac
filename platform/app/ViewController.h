// The view-controller base: a screen whose view is loaded from an interface resource in a
// bundle on its first request, with the controller as the resource's owner. Main thread.
#pragma once

#include "platform/app/Application.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class NSBundle;

// What assistive technology is told of a control beyond its name, while nothing on the screen
// changes: whether it is pressed (it stays down while what it started goes on) and a short
// description of the state it leaves.
struct TwControlAccessibility {
    bool pressed = false;
    std::string description;
};

class UIViewController : public NSObject {
  public:
    UIViewController();
    ~UIViewController() override;

    // Names the interface resource "<name>.ui" in the bundle (the main bundle when null) that
    // the view comes from, and starts listening for memory warnings. Returns this object.
    UIViewController *initWithNibName(std::optional<std::string> nibName, NSBundle *bundle);

    // The view; the first request loads it. The resource's object with the id "view" becomes the
    // view; each signal handler it names is the owner's action of that name. A resource that
    // cannot be loaded is logged and gives an empty view.
    UIView *view();
    bool isViewLoaded() const { return view_ != nullptr; }

    // The memory-warning notification (from GLib's memory monitor): lets go of a view that is
    // not in a window, then sends viewDidUnload.
    virtual void didReceiveMemoryWarning();
    // The notification that the view was unloaded; nothing by default.
    virtual void viewDidUnload() {}

    // Sends the action of that name; false when the controller has none.
    bool sendAction(const std::string &name);
    bool respondsToAction(const std::string &name) const { return actions_.count(name) != 0; }

    const std::optional<std::string> &nibName() const { return nibName_; }

    // Tells assistive technology the state of every control whose handler is the action of that
    // name, now and in a view loaded later (GTK's accessible state and description; no pixel
    // changes). The terminal screen has no assistive technology to tell.
    void setActionAccessibility(const std::string &action, TwControlAccessibility accessibility);

  protected:
    // Declares an action that the interface resource's handlers may name.
    void addAction(const std::string &name, std::function<void()> action);

  private:
    void loadView();
    // Gives the loaded view's controls of each action the accessibility last set for it.
    void applyAccessibility() const;

    std::optional<std::string> nibName_;
    NSBundle *nibBundle_ = nullptr;
    std::shared_ptr<UIView> view_;
    std::map<std::string, std::function<void()>> actions_;
    std::map<std::string, TwControlAccessibility> accessibility_;
    unsigned long memoryWarning_ = 0;
};
