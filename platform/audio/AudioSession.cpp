// The audio session: keeps the listeners and the properties, and, once active, tells the
// listeners what the output core hears of the outputs. Main thread.
#include "platform/audio/AudioSession.h"

#include "platform/audio/output/OutputCore.h"
#include "platform/foundation/RunLoop.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// One registration. The same proc added twice makes two entries, and each is called for a change.
struct PropertyListener {
    AudioSessionPropertyID id;
    AudioSessionPropertyListener proc;
    void *clientData;
};

// The defaults are what a getter sees between AudioSessionInitialize and the first set. Of these
// fields, initialized never goes back to false, while active may be switched on and off.
struct Session {
    bool initialized = false;
    AudioSessionInterruptionListener interruptionListener = nullptr;
    void *interruptionClientData = nullptr;
    UInt32 category = kAudioSessionCategory_SoloAmbientSound;
    Float32 preferredDuration = 0; // 0: no preference
    std::vector<PropertyListener> listeners;
    bool active = false;
};

// Never destroyed: the main loop may still run posted work while statics are torn down.
Session &session() {
    static auto *theSession = new Session;
    return *theSession;
}

// Posts one piece of main-loop work for each route-change listener instead of calling it here, so
// a listener runs after this walk has gone on, not inside it.
void reportRouteChange(UInt32 reason) {
    // Copied, so that a listener added from inside a listener does not disturb the walk.
    const std::vector<PropertyListener> listeners = session().listeners;
    for (const PropertyListener &listener : listeners) {
        if (listener.id == kAudioSessionProperty_AudioRouteChange)
            RunLoopPerformOnMain([listener, reason] {
                // The size and pointer describe the lambda's own copy of reason, which dies with
                // the lambda; hence the data is valid only during the call.
                listener.proc(listener.clientData, listener.id, sizeof reason, &reason);
            });
    }
}

// What the output core heard, on the main loop: told to the listeners while the session is active.
void outputInterruption(bool began) {
    Session &s = session();
    // The session is looked at when the event is heard. Work already posted still runs if the
    // session is made inactive before its turn.
    if (!s.active || !s.interruptionListener)
        return;
    // Taken out as values so that the posted work carries the listener and its data and need not
    // look at the session again.
    AudioSessionInterruptionListener listener = s.interruptionListener;
    void *clientData = s.interruptionClientData;
    const UInt32 state = began ? kAudioSessionBeginInterruption : kAudioSessionEndInterruption;
    RunLoopPerformOnMain([listener, clientData, state] { listener(clientData, state); });
}

// Turns the output core's kind of change into the reason number listeners receive. While the
// session is inactive the change is dropped, not kept for the next activation.
void outputRouteChange(TwOutputRouteChange change) {
    if (!session().active)
        return;
    switch (change) {
    case TwOutputRouteChange::deviceAdded:
        reportRouteChange(kAudioSessionRouteChangeReason_NewDeviceAvailable);
        break;
    case TwOutputRouteChange::deviceRemoved:
        reportRouteChange(kAudioSessionRouteChangeReason_OldDeviceUnavailable);
        break;
    case TwOutputRouteChange::configurationChanged:
        reportRouteChange(kAudioSessionRouteChangeReason_RouteConfigurationChange);
        break;
    }
}

} // namespace

OSStatus AudioSessionInitialize(CFRunLoopRef inRunLoop, CFStringRef inRunLoopMode,
                                AudioSessionInterruptionListener inInterruptionListener,
                                void *inClientData) {
    // Tested before anything is stored, so a refused call leaves the session uninitialized and a
    // later call with nulls can still succeed.
    if (inRunLoop || inRunLoopMode)
        return kAudioSessionBadArgument;
    Session &s = session();
    if (s.initialized)
        return kAudioSessionAlreadyInitialized;
    s.initialized = true;
    // A null listener is accepted here; outputInterruption then drops what it hears.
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
        // Setting needs the exact size, whereas getting accepts any room at least that large and
        // reports the size written.
        if (inDataSize != sizeof(UInt32))
            return kAudioSessionBadPropertySize;
        std::memcpy(&s.category, inData, sizeof(UInt32));
        return noErr;
    case kAudioSessionProperty_PreferredHardwareIOBufferDuration: {
        if (inDataSize != sizeof(Float32))
            return kAudioSessionBadPropertySize;
        Float32 duration;
        std::memcpy(&duration, inData, sizeof duration);
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // Zero is refused as well: a preference once set can be replaced but not withdrawn.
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
    // The fallback is about 0.0232 s, and reading it does not store it:
    // TwAudioSessionPreferredBufferFrames still answers 0 afterwards.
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
    // The category and the duration can be set and read, but nothing here reports a change of
    // them, so listening for them is refused.
    if (inID != kAudioSessionProperty_AudioRouteChange)
        return kAudioSessionUnsupportedProperty;
    s.listeners.push_back({inID, inProc, inClientData});
    return noErr;
}

OSStatus AudioSessionSetActive(Boolean active) {
    Session &s = session();
    if (!s.initialized)
        return kAudioSessionNotInitialized;
    // Set before the callbacks are handed over, since both drop events while it is false.
    // Deactivating leaves them registered with the output core and relies on this flag alone to
    // silence them.
    s.active = active;
    if (active)
        TwOutputSetListener({outputInterruption, outputRouteChange});
    return noErr;
}

UInt32 TwAudioSessionPreferredBufferFrames(Float64 sampleRate) {
    const Session &s = session();
    // A zero, negative or NaN rate also gives 0. Before AudioSessionInitialize the duration is
    // still 0, so the answer is 0 then too.
    if (!(s.preferredDuration > 0) || !(sampleRate > 0))
        return 0;
    // Rounded up so that the slice is not shorter than asked: 0.0025 s at 44,100 Hz is 110.25
    // frames, taken as 111, and the loop below stops at 128.
    const double frames = std::ceil(double(s.preferredDuration) * sampleRate);
    UInt32 power = 1;
    // The cap holds the result to 65,536 frames, as for 1 s at 96,000 Hz. Without it a huge rate
    // would shift the 32-bit value to 0 and the loop would not end.
    while (power < frames && power < (1u << 16))
        power <<= 1;
    return power;
}
