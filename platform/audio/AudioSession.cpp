// The audio session over SDL2: keeps the listeners and the properties, and, once active, hears
// SDL's audio device events and looks at the outputs once a second while one needs it. Main
// thread, except the event watch (any thread that pushes an SDL event).
#include "platform/audio/AudioSession.h"

#include "platform/app/RunLoop.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/AudioStartup.h"

#include "platform/audio/SdlLibrary.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kWatchIntervalMs = 1000;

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
    bool holdsEvents = false;
    bool watching = false; // the once-a-second look at the outputs is armed
    bool interrupted = false;
};

// Never destroyed: the main loop's timer may still fire while statics are torn down.
Session &session() {
    static auto *theSession = new Session;
    return *theSession;
}

// Set while SDL's audio starts on the main thread: the devices it finds then are not changes.
std::atomic<bool> quietDeviceEvents{false};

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

// What a look at the outputs found, told to the listeners.
void report(const AUGraphOutputsWatch &watch) {
    Session &s = session();
    if (watch.began > 0 && !s.interrupted) {
        s.interrupted = true;
        reportInterruption(kAudioSessionBeginInterruption);
    }
    if (watch.routeChanged)
        reportRouteChange(kAudioSessionRouteChangeReason_RouteConfigurationChange);
    if (s.interrupted && !watch.interrupted) {
        s.interrupted = false;
        reportInterruption(kAudioSessionEndInterruption);
    }
}

bool watchOutputs() {
    Session &s = session();
    const AUGraphOutputsWatch watch = AUGraphWatchOutputs(false);
    report(watch);
    s.watching = s.active && watch.needsWatch;
    return s.watching;
}

// An SDL device event, on the main loop.
void deviceEvent(Uint32 type, Uint32 which) {
    Session &s = session();
    Sdl().FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED); // nobody else reads them
    if (!s.active)
        return;
    if (type == SDL_AUDIODEVICEADDED) {
        reportRouteChange(kAudioSessionRouteChangeReason_NewDeviceAvailable);
        report(AUGraphWatchOutputs(true));
    } else {
        if (AUGraphOutputDeviceRemoved(which) && !s.interrupted) {
            s.interrupted = true;
            reportInterruption(kAudioSessionBeginInterruption);
        }
        reportRouteChange(kAudioSessionRouteChangeReason_OldDeviceUnavailable);
    }
    AudioSessionWatchOutputs();
}

// Called by SDL on the thread that pushes an event (its hotplug threads, the audio thread, or
// whoever pushes one): device events go to the main loop. The render thread's own (a device it
// found gone) are left to the once-a-second look, as it must not post.
int eventWatch(void *, SDL_Event *event) {
    if ((event->type != SDL_AUDIODEVICEADDED && event->type != SDL_AUDIODEVICEREMOVED) ||
        event->adevice.iscapture || quietDeviceEvents.load() || audiooutput::onRenderThread())
        return 1;
    const Uint32 type = event->type, which = event->adevice.which;
    RunLoopPerformOnMain([type, which] { deviceEvent(type, which); });
    return 1;
}

} // namespace

void AudioSessionQuietDeviceEvents(bool quiet) {
    quietDeviceEvents.store(quiet);
}

void AudioSessionWatchOutputs() {
    Session &s = session();
    if (!s.active || s.watching)
        return;
    s.watching = true;
    RunLoopAddTimer(kWatchIntervalMs, watchOutputs);
}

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
    if (!s.holdsEvents) {
        // SDL's events may have been started at launch, with its audio.
        if (!AudioStartupTakeEvents()) {
            // SDL would otherwise turn SIGINT and SIGTERM into events nobody reads.
            Sdl().SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
            if (Sdl().InitSubSystem(SDL_INIT_EVENTS) != 0)
                return kAudioSessionNoAudioOutput;
        }
        s.holdsEvents = true;
        Sdl().AddEventWatch(eventWatch, nullptr);
    }
    AudioSessionWatchOutputs();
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
