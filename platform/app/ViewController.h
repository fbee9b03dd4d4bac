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

  protected:
    // Declares an action that the interface resource's handlers may name.
    void addAction(const std::string &name, std::function<void()> action);

  private:
    void loadView();

    std::optional<std::string> nibName_;
    NSBundle *nibBundle_ = nullptr;
    std::shared_ptr<UIView> view_;
    std::map<std::string, std::function<void()>> actions_;
    unsigned long memoryWarning_ = 0;
};
