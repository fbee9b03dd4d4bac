// SDL's audio started, and its default device opened, ahead of their first use while the rest of
// the launch runs, and SDL's audio let go of without holding up the main thread. Every function:
// main thread; the work: a helper thread; the routed device callback: the render thread.
#pragma once

#include "platform/audio/PipeWireStream.h"
#include "platform/audio/RealtimePriority.h"

#include <cstdint>
#include <string>
#include <vector>

struct SDL_AudioSpec;

// What became of the start begun ahead, for the one who takes it over.
enum class AudioStartupResult {
    none,    // no start was begun, or it was taken over already: start SDL's audio as usual
    started, // the caller now holds one reference to SDL's audio subsystem
    failed,  // SDL's audio could not start; the reason is given
};

// Once, at the application's launch, before any other use of SDL. Starts SDL's event and audio
// subsystems on a helper thread, with the hints the output sets for itself, and opens the default
// device (on SDL's pipewire driver, the PipeWire stream of our own), paused, as the output opens it
// for the engine's stream (44,100 Hz, 16-bit stereo, 128-frame slices). No other SDL call may run
// until AudioStartupWait (or a take below, which waits) has returned. Without a thread to be had
// nothing is started ahead.
void AudioStartupBegin();

// Waits for the start begun ahead or for the last release to end. Every other use of SDL comes
// after this; the output's and the session's own calls make it.
void AudioStartupWait();

// Waits, then takes over the audio subsystem's reference of the start begun ahead. When the
// device could not be opened ahead the start counts as failed, with the device's reason.
AudioStartupResult AudioStartupTakeAudio(std::string *whyNot);

// Takes over the device opened ahead when it was opened as want asks (rate, format, channels,
// period): returns its SDL device id; its callbacks go to want's from now on,
// *obtained is what it was opened with, and *threadsBefore becomes the process's threads before the
// start ahead, so that the caller can tell the device's own. Otherwise closes it (if any) and
// returns 0.
uint32_t AudioStartupTakeDevice(const SDL_AudioSpec &want, SDL_AudioSpec *obtained,
                                std::vector<ThreadOfProcess> *threadsBefore);

// Takes over the PipeWire stream of our own that was opened ahead (on SDL's pipewire driver, in
// place of SDL's device) when it was opened as spec asks (format and period): returns it, paused
// and not yet taken (PipeWireStreamTake), and *threadsBefore becomes the process's threads before
// the start ahead. Otherwise closes it (if any) and returns null.
PipeWireStream *AudioStartupTakeStream(const PipeWireStreamSpec &spec,
                                       std::vector<ThreadOfProcess> *threadsBefore);

// Waits, then takes over the event subsystem's reference of the start begun ahead: true when the
// caller now holds it.
bool AudioStartupTakeEvents();

// Lets go of one reference to SDL's audio subsystem on a helper thread: ending it joins SDL's
// device threads, and ALSA's device watch sleeps in tenths of a second. The next use waits for it.
void AudioStartupRelease();
