// Inside the output graph: the graph's and the unit's state, and the output that plays them
// (SDL's audio device or the silent output). Control functions: main thread, with the graph's
// mutex held; the render path inside them runs on the render thread.
#pragma once

#include "platform/audio/AudioGraph.h"

#include "platform/audio/PipeWireStream.h"
#include "platform/audio/SdlLibrary.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

struct OpaqueAudioUnit {
    AudioStreamBasicDescription inputFormat{};  // what the render callback's buffers hold
    AudioStreamBasicDescription deviceFormat{}; // what the output was opened in
};

// Where the graph's output stands while the graph is initialized.
enum class OutputState {
    device,      // SDL's audio device, or the program's own PipeWire stream, plays it
    silent,      // no output at launch: the silent output, paced in real time
    interrupted, // the device was lost: nothing renders until one opens again
};

struct OpaqueAUGraph {
    std::mutex mutex; // control calls only; the render thread never takes it

    bool hasNode = false;
    AudioComponentDescription description{};
    AURenderCallbackStruct inputCallback{};
    bool isOpen = false;
    std::unique_ptr<OpaqueAudioUnit> unit; // the node's, while open
    bool initialized = false;
    bool running = false;

    // The output, while initialized. Unless state is device, device is 0 and stream null; else
    // one of them is set.
    OutputState state = OutputState::silent;
    bool holdsAudioSubsystem = false;
    SDL_AudioDeviceID device = 0;
    PipeWireStream *stream = nullptr; // on SDL's pipewire driver: the stream of our own
    std::string silentReason;
    std::string driverName, deviceName; // what the log last said about the device
    UInt32 sliceFrames = 0;             // what each render callback gets
    UInt32 slicesPerDeviceCallback = 1; // slices rendered per device callback (or silent wake)
    UInt32 bytesPerFrame = 0;
    UInt32 channels = 0;
    Uint8 silenceByte = 0;
    std::vector<Uint8> silentBuffer;
    std::thread silentThread;
    std::atomic<bool> silentStop{false};

    // Written by the render thread, read by the main loop's watch.
    std::atomic<UInt64> deviceCallbacks{0}; // device callbacks that rendered
    std::atomic<pid_t> renderThread{0};     // a new render thread that is not yet real-time
    UInt64 callbacksAtLastLook = 0;         // main thread: the count and when it last moved
    std::chrono::steady_clock::time_point lastProgress;

    // Render thread only (one at a time: a new output starts only after the old one stopped).
    Float64 sampleTime = 0;
};

namespace audiooutput {

// The format a unit plays when none was set: 44,100 Hz, 16-bit signed stereo.
AudioStreamBasicDescription defaultFormat();
// The SDL sample format for a stream format, or 0 when the output cannot play it.
SDL_AudioFormat sdlFormatFor(const AudioStreamBasicDescription &f);
// The slices of sliceFrames that one device period holds on the driver named.
UInt32 slicesPerDevicePeriod(const std::string &driver, UInt32 sliceFrames);
// Chooses the slices per device callback for the session's slice length.
void chooseSlices(OpaqueAUGraph *graph);
// Whether the output plays through a PipeWire stream of its own on SDL's driver named: on the
// pipewire driver, unless TIDEWELL_PIPEWIRE=sdl asks for SDL's stream.
bool wantsOwnStream(const std::string &driver);
// The stream of our own for the format and device period, as the desktop is to show it.
PipeWireStreamSpec ownStreamSpec(const AudioStreamBasicDescription &format, UInt32 periodFrames);
// Sets the hints SDL's audio starts with: its driver order, the stream's description, no signal
// handlers and no thread priority of SDL's own.
void setStartHints();
// Opens the default output (SDL's device, or the stream of our own), paused, in the unit's format,
// and logs what it got (with the prefix given). Returns false and says why when none opens.
bool openDevice(OpaqueAUGraph *graph, const char *logPrefix, std::string *whyNot);
// Closes the device and lets SDL's audio subsystem go (off the main thread).
void closeDevice(OpaqueAUGraph *graph);
// Plays silently from now on (no output at launch).
void useSilentOutput(OpaqueAUGraph *graph, const std::string &why);
// Starts the output's callbacks (none while interrupted).
void startOutput(OpaqueAUGraph *graph);
// Stops the output's callbacks: once this returns none runs.
void stopOutput(OpaqueAUGraph *graph);
// The device was lost: stops and closes it; nothing renders until reopenOutput succeeds.
void interruptOutput(OpaqueAUGraph *graph, const char *how);
// Tries a device again; true when the graph now plays on one.
bool reopenOutput(OpaqueAUGraph *graph, const char *logPrefix);
// The main loop's look at a graph on a device: false when its callbacks stopped while running
// (never for the disk and dummy drivers).
bool deviceStillRenders(OpaqueAUGraph *graph);
// Logs the device line again when the default output changed; true when it did.
bool noticeDefaultOutputChange(OpaqueAUGraph *graph);
// Asks RealtimeKit for a render thread that could not make itself real-time.
void raiseRenderThread(OpaqueAUGraph *graph);
// Whether a sound server's socket is there (worth leaving the silent output for).
bool soundServerPresent();
// Whether the calling thread renders (it must not post to the main loop).
bool onRenderThread();

} // namespace audiooutput
