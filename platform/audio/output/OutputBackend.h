// One way of playing the output graph's stream: the interface that every output backend (the
// PipeWire stream, the PulseAudio stream, the JACK client, SDL's device, the silent output) offers
// the output core. A backend is a table (TwOutputBackend) whose open makes a device
// (TwOutputDevice). Which thread calls what is said at each function; the core never calls two
// functions of one device at once.
#pragma once

#include "platform/audio/CoreAudioTypes.h"

#include <cstdint>
#include <memory>
#include <string>

// The core's render function. A device's render thread calls it with the buffer of one period (or
// of whatever the server asked for this cycle): it fills exactly `frames` whole frames in the
// stream's format. It may be called at any time between open and the device's destruction: while
// the core is stopped it fills silence (and never calls into the graph), so a backend's stop need
// not wait for its thread. It takes no lock, allocates nothing and makes no system call. The
// render thread is the only thread of the device's that each period waits for (PipeWire's data
// thread, libpulse's mainloop thread, the JACK client's process thread, the silent output's own,
// SDL's audio thread: SDL shows no thread of its server drivers' libraries): the core makes it
// real-time at its first call, and no other thread of the process.
using TwOutputRender = void (*)(void *core, uint8_t *buffer, UInt32 frames);

// What a backend tells the core on its own, from its own thread (never the render thread: the
// core posts the event to the main loop). It must not block.
enum class TwOutputEvent {
    lost,          // the server dropped the stream, went away, or the device was removed
    deviceChanged, // the device the stream plays on (the server's default) changed: see deviceName
    deviceAdded,   // an output device appeared (worth trying when no device plays)
    deviceRemoved, // an output device went away (when it is the stream's own, lost follows)
};
using TwOutputNotify = void (*)(void *core, TwOutputEvent event);

// What the core asks a backend to open.
struct TwOutputSpec {
    AudioStreamBasicDescription format{}; // packed, interleaved linear PCM
    UInt32 periodFrames = 0; // the device period: what each render call should ask for, and the
                             // latency to ask of the server
    // The stream as the desktop is to show it.
    std::string applicationName, iconName, mediaRole, mediaName;
    TwOutputRender render = nullptr;
    TwOutputNotify notify = nullptr;
    void *core = nullptr; // the first argument of render and notify
};

// An open device. Made paused by its backend's open; destroyed (closed) by the core. Control
// calls (start, stop, deviceName, destruction): one thread at a time, the core's (the main thread,
// or the core's opener thread before the device is adopted).
class TwOutputDevice {
  public:
    virtual ~TwOutputDevice() = default; // closes: once it returns, no render call runs

    // Begins (again) to call render each period. Must not wait for the server.
    virtual void start() = 0;
    // Stops calling render as soon as it can, and stops waking: paused, the program makes no
    // wake-ups of its own for the device and leaves the server free to idle the sink (PipeWire's
    // stream inactive, Pulse's corked). Must not wait for the server. Frames already handed to the
    // server may be played or dropped, or taken back by a device that fades its stops.
    virtual void stop() = 0;
    // True once the server dropped the stream or went away, or the device was removed. Any thread.
    virtual bool lost() const = 0;
    // The device's description as the server last gave it ("Built-in Audio"); empty while unknown.
    virtual std::string deviceName() = 0;
    // The frames each render call asks for when the server follows the period asked (the log's
    // device period).
    virtual UInt32 periodFrames() const = 0;
    // How the log names this way of playing: "PipeWire stream", "SDL driver \"alsa\"".
    virtual std::string description() const = 0;
    // Whether callbacks that stop while running mean a lost device. A file (SDL's disk driver) or
    // nothing at all (its dummy driver) cannot go away; a slow machine only makes them late.
    virtual bool stallMeansLost() const { return true; }
    // Asked once callbacks stopped while running: sends the server a question that any server
    // that runs answers at once (a round trip), forgetting earlier answers. False when the device
    // cannot ask: its stopped callbacks are then a lost device.
    virtual bool askServer() { return false; }
    // Whether the server has answered the last askServer. Until it does, the server is stopped or
    // too busy rather than the stream lost: it plays on where it was once the server goes again.
    virtual bool serverAnswered() const { return true; }
    // Whether the render thread is made real-time (SDL's disk driver may run flat out and must not
    // starve the machine).
    virtual bool realtime() const { return true; }
    // Has the render thread render now what real time has reached and the device has not yet
    // rendered, and waits for it (at most about 100 ms). Only a device that renders ahead of its
    // callbacks' pace in large steps (the silent output) has anything to do: a server's device
    // renders as the server asks.
    virtual void renderDue() {}
    // How long, after the last render call before a stop, the server may still be playing what it
    // was given: the core waits this long after the fade-out of a quit before it closes.
    virtual UInt32 drainMilliseconds() const { return 0; }
    // Whether a stop fades out itself, from where the server stands in what it was given, and
    // takes back what the server had not played yet, to play it first at the next start with a
    // fade-in: the core's client then leaves the fades of a pause and its resume to the device
    // and stops it at once. Such a device renders nothing between a stop and the next start. False
    // until its first start: a device opened while the client was paused fades in nothing of its
    // own at that start.
    virtual bool fadesStops() const { return false; }
    // While stopped: the frames rendered that the last stop took back (0 for a device that does
    // not fade its stops). Control thread.
    virtual UInt32 framesHeldBack() const { return 0; }
};

struct TwOutputBackend {
    const char *name; // as TIDEWELL_OUTPUT names it: "pipewire", "pulse", "jack", "sdl", "silent"
    // Whether the backend's server seems to be there now (its socket exists): cheap, main thread.
    bool (*serverPresent)();
    // Opens the default output, paused, as the TwOutputSpec asks. Null and why when it cannot: no
    // library, no server, no device. May wait for the server (the core calls it off the main
    // thread), but at most about a second.
    std::unique_ptr<TwOutputDevice> (*open)(const TwOutputSpec &spec, std::string *whyNot);
};

// The backends there are, each in its own source pair.
extern const TwOutputBackend kTwPipeWireBackend;
extern const TwOutputBackend kTwPulseBackend;
extern const TwOutputBackend kTwJackBackend;
extern const TwOutputBackend kTwSdlBackend;
extern const TwOutputBackend kTwSilentBackend;
