// SDL's audio started ahead of its first use, while the rest of the launch runs, and let go of
// without holding up the main thread. Every function: main thread; the work: a helper thread.
#pragma once

#include <string>

// What became of the start begun ahead, for the one who takes it over.
enum class AudioStartupResult {
    none,    // no start was begun, or it was taken over already: start SDL's audio as usual
    started, // the caller now holds one reference to SDL's audio subsystem
    failed,  // SDL's audio could not start; the reason is given
};

// Once, at the application's launch, before any other use of SDL. Starts SDL's event and audio
// subsystems on a helper thread, with the hints the output sets for itself; no other SDL call
// may run until AudioStartupWait (or a take below, which waits) has returned. Without a thread
// to be had nothing is started ahead.
void AudioStartupBegin();

// Waits for the start begun ahead or for the last release to end. Every other use of SDL comes
// after this; the output's and the session's own calls make it.
void AudioStartupWait();

// Waits, then takes over the audio subsystem's reference of the start begun ahead.
AudioStartupResult AudioStartupTakeAudio(std::string *whyNot);

// Waits, then takes over the event subsystem's reference of the start begun ahead: true when the
// caller now holds it.
bool AudioStartupTakeEvents();

// Lets go of one reference to SDL's audio subsystem on a helper thread: ending it joins SDL's
// device threads, and ALSA's device watch sleeps in tenths of a second. The next use waits for it.
void AudioStartupRelease();
