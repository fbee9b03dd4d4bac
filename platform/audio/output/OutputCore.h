// The output core: one output of the graph over whichever backend opens (OutputBackend.h). It
// holds the order in which backends are tried, renders whole slices for them, keeps the output's
// state (on a device, silent, interrupted), watches it once a second while that is needed, makes
// its render thread real-time, and adopts the output opened ahead at launch. Opens and reopens run
// on the core's opener thread ("tw-output"), never on the main loop. Every function: main thread;
// the client's slice renderer: the backend's render thread.
#pragma once

#include "platform/audio/CoreAudioTypes.h"

#include <string>

// What plays through the output.
struct TwOutputClient {
    AudioStreamBasicDescription format{}; // what the slices hold (TwOutputCanPlay)
    UInt32 sliceFrames = 0;               // the frames of every slice renderSlice fills
    // Render thread: fills one slice of `frames` frames at data; false plays it as silence. It
    // must not block, lock, allocate or make a system call.
    bool (*renderSlice)(void *context, uint8_t *data, UInt32 frames) = nullptr;
    void *context = nullptr;
};

struct TwOutput;

// Whether the core can play the format: packed interleaved linear PCM of 8-bit integers, 16- or
// 32-bit signed integers or 32-bit floats, either byte order.
bool TwOutputCanPlay(const AudioStreamBasicDescription &format);

// How the desktop names the output's stream: the application, its icon and what plays.
struct TwOutputIdentity {
    std::string applicationName, iconName, mediaName;
};
// Before the first open (TwOutputBeginAhead, TwOutputCreate): every open from then on names its
// stream so. Unset, the names are empty.
void TwOutputSetIdentity(const TwOutputIdentity &identity);

// Once, at the application's launch: opens the default output ahead on the opener thread, for the
// engine's stream (44,100 Hz, 16-bit stereo, 128-frame slices), while the rest of the launch runs.
void TwOutputBeginAhead();

// Opens the output for the client, paused: the one opened ahead when it fits, else the first
// backend that opens (TIDEWELL_OUTPUT=pipewire|pulse|sdl|silent forces one; SDL_AUDIODRIVER set in
// the environment asks for SDL). Waits for that first open; when none opens, the output is silent,
// paced in real time, and one log line says why. Never fails.
TwOutput *TwOutputCreate(const TwOutputClient &client);

// The slices begin to be rendered (none while the output is interrupted).
void TwOutputStart(TwOutput *output);
// Once it returns, no slice is being rendered and none is until the next start.
void TwOutputStop(TwOutput *output);
// While running: has the device render what real time has reached (OutputBackend.h, renderDue),
// so that what the client asks of the next slice (a fade) comes after it.
void TwOutputRenderDue(TwOutput *output);
// Whether the output's device fades a stop out itself from where its server stands, and the next
// start in (OutputBackend.h, fadesStops): the client then leaves the fades of a pause and its
// resume to it.
bool TwOutputFadesStops(const TwOutput *output);
// While stopped: the frames the client rendered that are still to play, first at the next start:
// those a device that fades its stops took back, and what its last render call left over.
UInt64 TwOutputFramesHeldBack(const TwOutput *output);
// Stops and closes the output.
void TwOutputDestroy(TwOutput *output);

// What the graph's description says of the output ("PipeWire stream, 128-frame slices").
std::string TwOutputDescribe(const TwOutput *output);

// What the audio session hears of the outputs, on the main loop.
enum class TwOutputRouteChange { deviceAdded, deviceRemoved, configurationChanged };
struct TwOutputListener {
    void (*interruption)(bool began); // a device was lost (began), or plays again
    void (*routeChange)(TwOutputRouteChange change);
};
void TwOutputSetListener(const TwOutputListener &listener);
