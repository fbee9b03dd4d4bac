// The audio session over SDL2: keeps the listeners and the properties, and, once active, watches
// SDL's audio device events from a main-loop timer. Main thread only.
#include "platform/audio/AudioSession.h"

#include "platform/app/RunLoop.h"
#include "platform/audio/AudioGraph.h"

#include <SDL.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kWatchIntervalMs = 100;
constexpr unsigned kDefaultOutputCheckTicks = 10; // once a second
constexpr unsigned kLostRetryTicks = 20;          // every two seconds

struct PropertyListener {
    AudioSessionPropertyID id;
    AudioSessionPropertyListener proc;
    void *clientData;
};

struct Session {
    bool initialized = false;
    AudioSessionInterruptionListener interruptionListener = nullptr;
    void *interruptionClientData = nullptr;
    UInt32 category = kAudioSessionCategory_SoloAmbientSound;
    Float32 preferredDuration = 0; // 0: no preference
    std::vector<PropertyListener> listeners;
    bool active = false;
    bool watching = false;
    bool holdsSubsystems = false;
    bool interrupted = false;
    std::string defaultOutput;
    unsigned ticks = 0;
};

// Never destroyed: the main loop's timer may still fire while statics are torn down.
Session &session() {
    static auto *theSession = new Session;
    return *theSession;
}

void reportRouteChange(UInt32 reason) {
    // Copied, so that a listener added from inside a listener does not disturb the walk.
    const std::vector<PropertyListener> listeners = session().listeners;
    for (const PropertyListener &listener : listeners) {
        if (listener.id == kAudioSessionProperty_AudioRouteChange)
            RunLoopPerformOnMain([listener, reason] {
                listener.proc(listener.clientData, listener.id, sizeof reason, &reason);
            });
    }
}

void reportInterruption(UInt32 state) {
    Session &s = session();
    if (s.interruptionListener) {
        AudioSessionInterruptionListener listener = s.interruptionListener;
        void *clientData = s.interruptionClientData;
        RunLoopPerformOnMain([listener, clientData, state] { listener(clientData, state); });
    }
}

std::string currentDefaultOutput() {
    char *name = nullptr;
    SDL_AudioSpec spec{};
    std::string text;
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name) {
        text = name;
        SDL_free(name);
    }
    return text;
}

// Drops the device-added events SDL queues for the devices it finds when it starts.
void dropStartupDeviceEvents() {
    SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEADDED);
}

// One look at SDL's device events, on the main loop.
bool watchDevices() {
    Session &s = session();
    if (!s.active)
        return true;
    ++s.ticks;
    bool outputAdded = false;
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED) >
           0) {
        if (event.adevice.iscapture)
            continue;
        if (event.type == SDL_AUDIODEVICEADDED) {
            outputAdded = true;
            reportRouteChange(kAudioSessionRouteChangeReason_NewDeviceAvailable);
        } else {
            if (AUGraphOutputDeviceRemoved(event.adevice.which) && !s.interrupted) {
                s.interrupted = true;
                reportInterruption(kAudioSessionBeginInterruption);
            }
            reportRouteChange(kAudioSessionRouteChangeReason_OldDeviceUnavailable);
        }
    }
    if (s.holdsSubsystems && s.ticks % kDefaultOutputCheckTicks == 0) {
        std::string output = currentDefaultOutput();
        if (output != s.defaultOutput) {
            const bool wasKnown = !s.defaultOutput.empty();
            s.defaultOutput = std::move(output);
            if (wasKnown)
                reportRouteChange(kAudioSessionRouteChangeReason_RouteConfigurationChange);
        }
    }
    const bool retryLost = s.ticks % kLostRetryTicks == 0 && AUGraphAnyOutputLost();
    if (outputAdded || retryLost) {
        AUGraphReopenOutputs(outputAdded);
        if (s.interrupted && !AUGraphAnyOutputLost()) {
            s.interrupted = false;
            reportInterruption(kAudioSessionEndInterruption);
        }
    }
    return true;
}

} // namespace

OSStatus AudioSessionInitialize(CFRunLoopRef inRunLoop, CFStringRef inRunLoopMode,
                                AudioSessionInterruptionListener inInterruptionListener,
                                void *inClientData) {
    if (inRunLoop || inRunLoopMode)
        return kAudioSessionBadArgument;
    Session &s = session();
    if (s.initialized)
        return kAudioSessionAlreadyInitialized;
    s.initialized = true;
    s.interruptionListener = inInterruptionListener;
    s.interruptionClientData = inClientData;
    return noErr;
}

OSStatus AudioSessionSetProperty(AudioSessionPropertyID inID, UInt32 inDataSize,
                                 const void *inData) {
    Session &s = session();
    if (!s.initialized)
        return kAudioSessionNotInitialized;
    if (!inData)
        return kAudioSessionBadArgument;
    switch (inID) {
    case kAudioSessionProperty_AudioCategory:
        if (inDataSize != sizeof(UInt32))
            return kAudioSessionBadPropertySize;
        std::memcpy(&s.category, inData, sizeof(UInt32));
        return noErr;
    case kAudioSessionProperty_PreferredHardwareIOBufferDuration: {
        if (inDataSize != sizeof(Float32))
            return kAudioSessionBadPropertySize;
        Float32 duration;
        std::memcpy(&duration, inData, sizeof duration);
        if (!(duration > 0 && duration <= 1))
            return kAudioSessionIllegalPropertyValue;
        s.preferredDuration = duration;
        return noErr;
    }
    default:
        return kAudioSessionUnsupportedProperty;
    }
}

OSStatus AudioSessionGetProperty(AudioSessionPropertyID inID, UInt32 *ioDataSize, void *outData) {
    Session &s = session();
    if (!s.initialized)
        return kAudioSessionNotInitialized;
    if (!ioDataSize || !outData)
        return kAudioSessionBadArgument;
    switch (inID) {
    case kAudioSessionProperty_AudioCategory:
        if (*ioDataSize < sizeof(UInt32))
            return kAudioSessionBadPropertySize;
        std::memcpy(outData, &s.category, sizeof(UInt32));
        *ioDataSize = sizeof(UInt32);
        return noErr;
    case kAudioSessionProperty_PreferredHardwareIOBufferDuration: {
        if (*ioDataSize < sizeof(Float32))
            return kAudioSessionBadPropertySize;
        // Without a preference: the default slice at 44,100 Hz.
        const Float32 duration = s.preferredDuration > 0 ? s.preferredDuration : 1024.0f / 44100;
        std::memcpy(outData, &duration, sizeof duration);
        *ioDataSize = sizeof(Float32);
        return noErr;
    }
    default:
        return kAudioSessionUnsupportedProperty;
    }
}

OSStatus AudioSessionAddPropertyListener(AudioSessionPropertyID inID,
                                         AudioSessionPropertyListener inProc, void *inClientData) {
    Session &s = session();
    if (!s.initialized)
        return kAudioSessionNotInitialized;
    if (!inProc)
        return kAudioSessionBadArgument;
    if (inID != kAudioSessionProperty_AudioRouteChange)
        return kAudioSessionUnsupportedProperty;
    s.listeners.push_back({inID, inProc, inClientData});
    return noErr;
}

OSStatus AudioSessionSetActive(Boolean active) {
    Session &s = session();
    if (!s.initialized)
        return kAudioSessionNotInitialized;
    s.active = active;
    if (!active)
        return noErr;
    if (!s.holdsSubsystems) {
        // SDL would otherwise turn SIGINT and SIGTERM into events nobody reads.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0)
            return kAudioSessionNoAudioOutput;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            SDL_QuitSubSystem(SDL_INIT_EVENTS);
            return kAudioSessionNoAudioOutput;
        }
        s.holdsSubsystems = true;
        dropStartupDeviceEvents();
        s.defaultOutput = currentDefaultOutput();
    }
    if (!s.watching) {
        s.watching = true;
        RunLoopAddTimer(kWatchIntervalMs, watchDevices);
    }
    return noErr;
}

UInt32 AudioSessionPreferredBufferFrames(Float64 sampleRate) {
    const Session &s = session();
    if (!(s.preferredDuration > 0) || !(sampleRate > 0))
        return 0;
    const double frames = std::ceil(double(s.preferredDuration) * sampleRate);
    UInt32 power = 1;
    while (power < frames && power < (1u << 16))
        power <<= 1;
    return power;
}
