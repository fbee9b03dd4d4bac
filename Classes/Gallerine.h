// The main screen: its view comes from the interface resource "Gallerine" and carries one
// control, whose action play toggles the engine between play and pause. Main thread.
#pragma once

#include "platform/app/ViewController.h"

#include <memory>

class Soundloom;

class Gallerine : public UIViewController {
  public:
    Gallerine();

    // The control's action: the engine's playOrPause; nothing with no engine.
    void play();
    // Only the base class's handling: the engine and the song are left as they are.
    void didReceiveMemoryWarning() override;
    // Nothing, not even the base class's handling.
    void viewDidUnload() override;
    // Releases the engine, then the base class's teardown.
    ~Gallerine() override;

    Soundloom *soundloom() const { return soundloom_.get(); }
    // Takes the new engine, stores it, then lets the old one go.
    void setSoundloom(std::shared_ptr<Soundloom> soundloom);

    Gallerine *initWithNibName(std::optional<std::string> nibName, NSBundle *bundle) {
        UIViewController::initWithNibName(std::move(nibName), bundle);
        return this;
    }

  private:
    // The engine, held through the soundloom property.
    std::shared_ptr<Soundloom> soundloom_;
};
