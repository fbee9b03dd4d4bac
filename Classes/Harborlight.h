// The application delegate: at launch it opens the output ahead, creates the main screen, the song
// source and the engine, wires them together, loads the song, starts the output and shows the
// screen. Main thread.
#pragma once

#include "platform/app/Application.h"

#include <memory>

class Gallerine;

class Harborlight : public UIApplicationDelegate {
  public:
    // The launch: the output opened ahead, then the eight steps, in order; the application is not
    // looked at.
    void applicationDidFinishLaunching(UIApplication *application) override;
    // Releases the viewController, then the window.
    ~Harborlight() override;

    UIWindow *window() const override { return window_.get(); }
    // Takes the new window, stores it, then lets the old one go.
    void setWindow(std::shared_ptr<UIWindow> window) override;
    Gallerine *viewController() const { return viewController_.get(); }
    // Takes the new screen, stores it, then lets the old one go.
    void setViewController(std::shared_ptr<Gallerine> viewController);

  private:
    // The application's window, held through the window property.
    std::shared_ptr<UIWindow> window_;
    // A main screen, held through the viewController property; the launch leaves it unset.
    std::shared_ptr<Gallerine> viewController_;
};
