// The main screen: the control's action and the engine property. Main thread.
#include "Classes/Gallerine.h"

#include "Classes/Soundloom.h"

Gallerine::Gallerine() {
    // The interface resource binds its control to the action by this name.
    addAction("play", [this] { play(); });
}

void Gallerine::play() {
    if (soundloom_)
        soundloom_->playOrPause();
}

void Gallerine::didReceiveMemoryWarning() {
    UIViewController::didReceiveMemoryWarning();
}

void Gallerine::viewDidUnload() {}

Gallerine::~Gallerine() {
    soundloom_.reset();
}

void Gallerine::setSoundloom(std::shared_ptr<Soundloom> soundloom) {
    std::shared_ptr<Soundloom> old = std::move(soundloom_);
    soundloom_ = std::move(soundloom);
    old.reset();
}
