// The audio session: the process's one session with the system's audio, over the output core.
// Main thread only; the listeners are called on the main loop.
#pragma once

#include "platform/audio/CoreAudioTypes.h"

// Only the main run loop exists: the session's run loop and mode must be null.
struct OpaqueRunLoop;
typedef const OpaqueRunLoop *CFRunLoopRef;
struct OpaqueRunLoopMode;
typedef const OpaqueRunLoopMode *CFStringRef;

typedef UInt32 AudioSessionPropertyID;

// Interruption states given to the interruption listener.
constexpr UInt32 kAudioSessionBeginInterruption = 1;
constexpr UInt32 kAudioSessionEndInterruption = 0;

// Called on the main loop when the output device is lost (begin) and when output works again
// (end).
typedef void (*AudioSessionInterruptionListener)(void *inClientData, UInt32 inInterruptionState);
// Called on the main loop when a property the listener was added for changes. inData points to
// inDataSize bytes that are valid only during the call.
typedef void (*AudioSessionPropertyListener)(void *inClientData, AudioSessionPropertyID inID,
                                             UInt32 inDataSize, const void *inData);

// Properties.
// The category (UInt32, one of the categories below): stored and read back; on this system it
// changes nothing else. A new session has kAudioSessionCategory_SoloAmbientSound.
constexpr AudioSessionPropertyID kAudioSessionProperty_AudioCategory = FourCC("acat");
// The preferred I/O buffer duration (Float32, seconds, > 0 and <= 1): the output graph opens its
// device with slices of the power of two of frames at or above it (2.5 ms at 44,100 Hz: 128).
// Without a preference slices are 1,024 frames.
constexpr AudioSessionPropertyID kAudioSessionProperty_PreferredHardwareIOBufferDuration =
    FourCC("iobd");
// Route changes, for listeners only: an output device added or removed, or the default output
// changed. The data is the reason (UInt32, one of the reasons below).
constexpr AudioSessionPropertyID kAudioSessionProperty_AudioRouteChange = FourCC("roch");

// Categories.
constexpr UInt32 kAudioSessionCategory_AmbientSound = FourCC("ambi");
constexpr UInt32 kAudioSessionCategory_SoloAmbientSound = FourCC("solo");
constexpr UInt32 kAudioSessionCategory_MediaPlayback = FourCC("medi");
constexpr UInt32 kAudioSessionCategory_LiveAudio = FourCC("live");

// Route-change reasons.
constexpr UInt32 kAudioSessionRouteChangeReason_NewDeviceAvailable = 1;
constexpr UInt32 kAudioSessionRouteChangeReason_OldDeviceUnavailable = 2;
constexpr UInt32 kAudioSessionRouteChangeReason_RouteConfigurationChange = 8;

// Statuses besides noErr.
constexpr OSStatus kAudioSessionNotInitialized = OSStatus(FourCC("!ini"));     // no Initialize yet
constexpr OSStatus kAudioSessionAlreadyInitialized = OSStatus(FourCC("init")); // second Initialize
constexpr OSStatus kAudioSessionBadArgument = OSStatus(FourCC("!arg")); // null data or listener,
                                                                        // or a run loop given
constexpr OSStatus kAudioSessionUnsupportedProperty = OSStatus(FourCC("pty?")); // unknown id, or
                                                                                // not for this call
constexpr OSStatus kAudioSessionBadPropertySize = OSStatus(FourCC("!siz"));     // size is not the
                                                                                // property's
constexpr OSStatus kAudioSessionIllegalPropertyValue = OSStatus(FourCC("!val")); // out of range

// Keeps the interruption listener and its client data. Once per process.
OSStatus AudioSessionInitialize(CFRunLoopRef inRunLoop, CFStringRef inRunLoopMode,
                                AudioSessionInterruptionListener inInterruptionListener,
                                void *inClientData);
OSStatus AudioSessionSetProperty(AudioSessionPropertyID inID, UInt32 inDataSize,
                                 const void *inData);
// ioDataSize: in, the room at outData; out, the bytes written.
OSStatus AudioSessionGetProperty(AudioSessionPropertyID inID, UInt32 *ioDataSize, void *outData);
// Route changes only. The listener stays for the rest of the process.
OSStatus AudioSessionAddPropertyListener(AudioSessionPropertyID inID,
                                         AudioSessionPropertyListener inProc, void *inClientData);
// Active: what the output core hears (route changes, a lost output device and its return) reaches
// the listeners on the main loop.
OSStatus AudioSessionSetActive(Boolean active);

// For the output graph (main thread): the slice length in frames the preferred duration asks for
// at the given rate, or 0 when there is no preference.
UInt32 TwAudioSessionPreferredBufferFrames(Float64 sampleRate);
