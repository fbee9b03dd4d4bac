// Inside the output graph: the graph's and the unit's state, and the output that plays them
// (SDL's audio device or the silent output). Control functions: main thread, with the graph's
// mutex held; the render path inside them runs on the render thread.
#pragma once

#include "platform/audio/AudioGraph.h"

#include <SDL.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct OpaqueAudioUnit {
    AudioStreamBasicDescription inputFormat{};  // what the render callback's buffers hold
    AudioStreamBasicDescription deviceFormat{}; // what the output was opened in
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

    // The output, while initialized. device 0 is the silent output.
    bool holdsAudioSubsystem = false;
    SDL_AudioDeviceID device = 0;
    bool deviceLost = false;
    std::string silentReason;
    UInt32 sliceFrames = 0;
    UInt32 bytesPerFrame = 0;
    UInt32 channels = 0;
    Uint8 silenceByte = 0;
    std::vector<Uint8> silentBuffer;
    std::thread silentThread;
    std::atomic<bool> silentStop{false};

    // Render thread only (one at a time: a new output starts only after the old one stopped).
    Float64 sampleTime = 0;
};

namespace audiooutput {

// The SDL sample format for a stream format, or 0 when the output cannot play it.
SDL_AudioFormat sdlFormatFor(const AudioStreamBasicDescription &f);
// Opens SDL's default output device, paused, in the unit's format. Returns 0 and says why when
// none opens.
SDL_AudioDeviceID openDevice(OpaqueAUGraph *graph, SDL_AudioSpec *obtained, std::string *whyNot);
// Lets SDL's audio subsystem go when the graph holds it.
void releaseAudioSubsystem(OpaqueAUGraph *graph);
// Starts the output's callbacks.
void startOutput(OpaqueAUGraph *graph);
// Stops the output's callbacks: once this returns none runs.
void stopOutput(OpaqueAUGraph *graph);
// Tries a device again for an initialized graph; true when it now plays on one.
bool reopenOutput(OpaqueAUGraph *graph);

} // namespace audiooutput
