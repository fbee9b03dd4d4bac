// SDL's audio started ahead of its first use and let go of off the main thread. Every function:
// main thread; startAhead and the releases: the helper thread each starts.
#include "platform/audio/AudioStartup.h"

#include "platform/audio/AudioOutput.h"

#include <SDL.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

struct Startup {
    std::mutex mutex;   // the main thread's calls; the helper touches only the results below
    std::thread helper; // the start ahead or the last release, until waited for
    bool begun = false; // a start was begun ahead and not yet taken over (each reference)
    bool eventsHeld = false;
    bool audioHeld = false;
    std::string audioFailure; // why the audio subsystem did not start, when it did not
};

Startup &startup() {
    static auto *s = new Startup;
    return *s;
}

void waitLocked(Startup &s) {
    if (s.helper.joinable())
        s.helper.join();
}

// The helper's work: the same start as the output's own, on its own thread.
void startAhead(Startup *s) {
    s->eventsHeld = SDL_InitSubSystem(SDL_INIT_EVENTS) == 0;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        s->audioHeld = true;
    } else {
        const char *error = SDL_GetError();
        s->audioFailure = error && *error ? error : "SDL's audio did not start";
    }
    SDL_TLSCleanup(); // SDL's per-thread state (its error text) of a thread SDL did not make
}

void releaseAudio() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_TLSCleanup();
}

// A program that ends while a release still runs waits for it: SDL must not be torn down under it.
void waitAtExit() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
}

void registerWaitAtExit() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(waitAtExit); });
}

} // namespace

void AudioStartupBegin() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    if (s.begun || s.helper.joinable())
        return;
    audiooutput::setStartHints();
    try {
        s.helper = std::thread(startAhead, &s);
    } catch (const std::system_error &) {
        return; // the output starts SDL's audio itself when it opens
    }
    s.begun = true;
    registerWaitAtExit();
}

void AudioStartupWait() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
}

AudioStartupResult AudioStartupTakeAudio(std::string *whyNot) {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
    if (!s.begun)
        return AudioStartupResult::none;
    s.begun = s.eventsHeld; // the events' reference may still be taken
    if (s.audioHeld) {
        s.audioHeld = false;
        return AudioStartupResult::started;
    }
    if (s.audioFailure.empty())
        return AudioStartupResult::none;
    *whyNot = std::move(s.audioFailure);
    s.audioFailure.clear();
    return AudioStartupResult::failed;
}

bool AudioStartupTakeEvents() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
    if (!s.eventsHeld)
        return false;
    s.eventsHeld = false;
    s.begun = s.audioHeld || !s.audioFailure.empty();
    return true;
}

void AudioStartupRelease() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
    try {
        s.helper = std::thread(releaseAudio);
        registerWaitAtExit();
    } catch (const std::system_error &) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}
