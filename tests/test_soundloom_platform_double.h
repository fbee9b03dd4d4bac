// A recording double of the audio session and output graph, linked in place of the real ones:
// each call is written down with its arguments, and any call can be made to fail. Main thread.
#pragma once

#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioSession.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

struct PlatformDouble {
    std::vector<std::string> calls;
    // The status a call returns, by function name; noErr when absent.
    std::map<std::string, OSStatus> failing;
    // Runs inside each call, after it is written down (to look at the world at that moment).
    std::function<void(const std::string &)> onCall;

    // What the engine handed over.
    AudioSessionInterruptionListener interruptionListener = nullptr;
    void *interruptionClientData = nullptr;
    AudioSessionPropertyListener propertyListener = nullptr;
    void *propertyClientData = nullptr;
    UInt32 category = kAudioSessionCategory_SoloAmbientSound;
    AURenderCallbackStruct callback{};
    AudioStreamBasicDescription inputFormat{};
};

// The one double; reset() starts it afresh.
PlatformDouble &platformDouble();
void resetPlatformDouble();

// The graph and unit handles the double gives out.
AUGraph doubleGraph();
AudioUnit doubleUnit();
