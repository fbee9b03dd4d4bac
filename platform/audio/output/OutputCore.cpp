// The output core (see OutputCore.h): the backends' order, the output's states, its watch and its
// opens. Main thread, except runOpen (the opener thread, "tw-output") and notify (a backend's own
// thread, which only posts to the main loop).
#include "platform/audio/output/OutputCore.h"

#include "platform/audio/output/DeviceClose.h"
#include "platform/audio/output/OutputBackend.h"
#include "platform/audio/output/OutputRender.h"
#include "platform/audio/output/RealtimePriority.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The engine's stream, which the output is opened for ahead of the graph.
constexpr UInt32 kEngineSliceFrames = 128;
// The device period asked of a backend that has no measured one of its own.
constexpr UInt32 kDevicePeriodFrames = 512;
// A running device whose callbacks came and then have not come for this long is taken as lost.
constexpr auto kStallTime = std::chrono::milliseconds(500);
constexpr unsigned kWatchIntervalMs = 1000;
// For this long after a loss while running, the reopen is tried this often: a server that restarts
// is played on at once, and one that stays away is asked only once a second after.
constexpr auto kQuickRetryTime = std::chrono::seconds(3);
constexpr unsigned kQuickRetryIntervalMs = 150;
// A quit while playing waits this long at most for the fade-out, and for the server to play it.
constexpr int kQuitFadeWaitMs = 100;
constexpr UInt32 kQuitDrainMaxMs = 250;

constexpr const char *kMediaRole = "music";
enum class State { device, silent, interrupted };
enum class Purpose { first, reopen, leaveSilent };

// One open on the opener thread: closes what it is given first, then tries the backends in order.
struct Opener {
    std::thread thread;
    std::atomic<bool> done{false};
    Purpose purpose = Purpose::first;
    std::vector<const TwOutputBackend *> order;
    TwOutputSpec spec;
    std::unique_ptr<TwRenderer> renderer; // the new device's
    std::unique_ptr<TwOutputDevice> toClose;
    std::unique_ptr<TwRenderer> toCloseRenderer;
    // The results, once done.
    const TwOutputBackend *backend = nullptr;
    std::unique_ptr<TwOutputDevice> device;
    std::string whyNot;
};

} // namespace

struct TwOutput {
    TwOutputClient client;
    State state = State::silent;
    const TwOutputBackend *backend = nullptr;
    std::unique_ptr<TwRenderer> renderer; // outlives device
    std::unique_ptr<TwOutputDevice> device;
    bool running = false;
    bool reportedInterruption = false;
    std::string silentReason, deviceName;
    std::unique_ptr<Opener> opener;
    // The main loop's look at the render calls.
    UInt64 callsAtLastLook = 0;
    bool callsSeen = false;
    Clock::time_point lastProgress;
    // A stall's question to the device's server (see stalledForGood).
    bool askedServer = false, serverHeard = false;
    Clock::time_point interruptedAt;
};

namespace {

struct Core {
    std::vector<TwOutput *> outputs;
    std::unique_ptr<Opener> ahead;
    TwOutputListener listener{};
    TwOutputIdentity identity;
    bool watching = false, retryingSoon = false;
};

// Never destroyed: the main loop's timer and the exit handler may run while statics go.
Core &core() {
    static auto *theCore = new Core;
    return *theCore;
}

const TwOutputBackend *const kAllBackends[] = {&kTwPipeWireBackend, &kTwPulseBackend,
                                               &kTwJackBackend, &kTwSdlBackend, &kTwSilentBackend};

// The backends to try, in order; the silent output is what plays when none of them opens.
std::vector<const TwOutputBackend *> backendOrder() {
    if (const char *forced = std::getenv("TIDEWELL_OUTPUT"); forced && *forced) {
        for (const TwOutputBackend *backend : kAllBackends)
            if (std::strcmp(forced, backend->name) == 0)
                return backend == &kTwSilentBackend ? std::vector<const TwOutputBackend *>{}
                                                    : std::vector<const TwOutputBackend *>{backend};
        static bool said = false;
        if (!said) {
            said = true;
            Log("TIDEWELL_OUTPUT=%s names no output (pipewire, pulse, jack, sdl or silent): trying "
                "each",
                forced);
        }
    }
    // A driver asked of SDL in the environment is SDL's to play on (the tests' disk captures).
    if (const char *driver = std::getenv("SDL_AUDIODRIVER"); driver && *driver)
        return {&kTwSdlBackend};
    return {&kTwPipeWireBackend, &kTwPulseBackend, &kTwJackBackend, &kTwSdlBackend};
}

TwOutput *outputOfRenderer(const void *renderer) {
    for (TwOutput *output : core().outputs)
        if (output->renderer.get() == renderer)
            return output;
    return nullptr;
}

void handleEvent(const void *renderer, TwOutputEvent event);

// A backend's own thread: posts to the main loop; a render call does not (the next look sees it).
void notify(void *renderer, TwOutputEvent event) {
    if (TwInsideRender())
        return;
    RunLoopPerformOnMain([renderer, event] { handleEvent(renderer, event); });
}

TwOutputSpec specFor(const AudioStreamBasicDescription &format, UInt32 sliceFrames,
                     TwRenderer *renderer) {
    TwOutputSpec spec;
    spec.format = format;
    spec.periodFrames = std::max(sliceFrames, kDevicePeriodFrames / sliceFrames * sliceFrames);
    spec.applicationName = core().identity.applicationName;
    spec.iconName = core().identity.iconName;
    spec.mediaRole = kMediaRole;
    spec.mediaName = core().identity.mediaName;
    spec.render = TwRender;
    spec.notify = notify;
    spec.core = renderer;
    return spec;
}

void runOpen(Opener *o) {
    pthread_setname_np(pthread_self(), "tw-output");
    TwCloseLostDevice(std::move(o->toClose), std::move(o->toCloseRenderer));
    RealtimeLimitCpuTime();
    for (const TwOutputBackend *backend : o->order) {
        std::string whyNot;
        std::unique_ptr<TwOutputDevice> device = backend->open(o->spec, &whyNot);
        if (device) {
            o->backend = backend;
            o->device = std::move(device);
            o->whyNot.clear();
            break;
        }
        o->whyNot += (o->whyNot.empty() ? "" : "; ") + std::string(backend->name) + ": " + whyNot;
    }
    if (o->order.empty())
        o->whyNot = o->purpose == Purpose::first ? "TIDEWELL_OUTPUT asks for the silent output"
                                                 : "no sound server is there";
    o->done.store(true, std::memory_order_release);
    void *renderer = o->renderer.get();
    RunLoopPerformOnMain([renderer] { handleEvent(renderer, TwOutputEvent::deviceChanged); });
}

// Once a device was lost, or while the output is silent, only the backends whose server is there
// are tried again, and the one that was lost: another backend's device that cannot open (ALSA on a
// machine without a sound card) is not asked again every second.
std::vector<const TwOutputBackend *> retryOrder(const TwOutputBackend *lost) {
    std::vector<const TwOutputBackend *> order;
    for (const TwOutputBackend *backend : backendOrder())
        if (backend == lost || backend->serverPresent())
            order.push_back(backend);
    return order;
}

std::unique_ptr<Opener> beginOpen(Purpose purpose, const AudioStreamBasicDescription &format,
                                  UInt32 sliceFrames, std::unique_ptr<TwOutputDevice> toClose,
                                  std::unique_ptr<TwRenderer> toCloseRenderer,
                                  const TwOutputBackend *lost = nullptr) {
    auto o = std::make_unique<Opener>();
    o->purpose = purpose;
    o->order = purpose == Purpose::first ? backendOrder() : retryOrder(lost);
    o->renderer = std::make_unique<TwRenderer>();
    o->spec = specFor(format, sliceFrames, o->renderer.get());
    o->toClose = std::move(toClose);
    o->toCloseRenderer = std::move(toCloseRenderer);
    try {
        o->thread = std::thread(runOpen, o.get());
    } catch (const std::system_error &) {
        runOpen(o.get()); // no thread to be had: the open runs here
    }
    return o;
}

void finishOpen(Opener &o) {
    if (o.thread.joinable())
        o.thread.join();
}

void logDevice(const TwOutput *o, const char *prefix) {
    const UInt32 period = o->device->periodFrames();
    const UInt32 slice = o->client.sliceFrames;
    const unsigned slices = unsigned(std::max(1u, (period + slice - 1) / slice));
    Log("%s: %s, device \"%s\", device period %u frames, %u slice%s of %u frames per device "
        "callback",
        prefix, o->device->description().c_str(), o->deviceName.c_str(), unsigned(period), slices,
        slices == 1 ? "" : "s", unsigned(slice));
}

void startDevice(TwOutput *o) {
    o->callsAtLastLook = o->renderer->calls.load(std::memory_order_relaxed);
    o->callsSeen = false;
    o->lastProgress = Clock::now();
    TwRendererStart(o->renderer.get());
    o->device->start();
}

// A device that fades its stops is stopped first: nothing renders after what it takes back.
void stopDevice(TwOutput *o) {
    if (o->device)
        o->device->renderDue(); // what real time reached is played before the stop
    if (o->device && o->device->fadesStops())
        o->device->stop();
    if (o->renderer) // a lost device's renderer is the opener's
        TwRendererStop(o->renderer.get());
    if (o->device && !o->device->fadesStops())
        o->device->stop();
}

// Takes the opened device (and its renderer) as the output's, started when the output runs.
void adopt(TwOutput *o, Opener &opened, const char *prefix) {
    o->renderer = std::move(opened.renderer);
    TwRendererSetClient(o->renderer.get(), o->client);
    o->device = std::move(opened.device);
    o->backend = opened.backend;
    o->renderer->realtime.store(o->device->realtime(), std::memory_order_relaxed);
    o->state = State::device;
    o->silentReason.clear();
    o->deviceName = o->device->deviceName();
    logDevice(o, prefix);
    if (o->running)
        startDevice(o);
}

// Plays on the silent output: nothing opened.
void useSilentOutput(TwOutput *o, const std::string &why) {
    auto renderer = std::make_unique<TwRenderer>();
    std::string unused;
    o->device = kTwSilentBackend.open(
        specFor(o->client.format, o->client.sliceFrames, renderer.get()), &unused);
    o->renderer = std::move(renderer);
    TwRendererSetClient(o->renderer.get(), o->client);
    o->backend = &kTwSilentBackend;
    o->state = State::silent;
    o->silentReason = why;
    Log("No audio output device could be opened (%s): playing silently, paced in real time",
        why.c_str());
    if (o->running)
        startDevice(o);
}

void report(bool began) {
    if (core().listener.interruption)
        core().listener.interruption(began);
}

void reportRoute(TwOutputRouteChange change) {
    if (core().listener.routeChange)
        core().listener.routeChange(change);
}

void retrySoon();

void interrupt(TwOutput *o, const char *how) {
    if (o->running)
        stopDevice(o);
    o->interruptedAt = Clock::now();
    retrySoon();
    Log("Audio output: the device was lost (%s); nothing plays until one opens again", how);
    o->state = State::interrupted;
    if (!o->reportedInterruption) {
        o->reportedInterruption = true;
        report(true);
    }
    // The lost device is closed on the opener, before it tries again.
    o->opener = beginOpen(Purpose::reopen, o->client.format, o->client.sliceFrames,
                          std::move(o->device), std::move(o->renderer), o->backend);
}

void openFinished(TwOutput *o) {
    std::unique_ptr<Opener> opened = std::move(o->opener);
    finishOpen(*opened);
    if (!opened->device)
        return; // tried again at the next look
    if (opened->purpose == Purpose::leaveSilent) {
        if (o->running)
            stopDevice(o);
        o->device.reset();
        adopt(o, *opened,
              "Audio output: a sound server appeared, leaving the silent output for it");
        reportRoute(TwOutputRouteChange::configurationChanged);
    } else {
        adopt(o, *opened, "Audio output: playing again");
        if (o->reportedInterruption) {
            o->reportedInterruption = false;
            report(false);
        }
    }
}

bool anyServerPresent() {
    for (const TwOutputBackend *backend : backendOrder())
        if (backend->serverPresent())
            return true;
    return false;
}

// Callbacks that stopped for kStallTime are a lost device once the device's server has answered
// and they still do not come for kStallTime: a server that stopped (a machine that hangs) goes on
// with the stream where it was when it runs again, while a reopen meanwhile would wait in vain
// for it, and then find it on whatever protocol answers first.
bool stalledForGood(TwOutput *o, Clock::time_point now) {
    if (o->serverHeard)
        return true;
    if (!o->askedServer) {
        o->askedServer = true;
        return !o->device->askServer();
    }
    if (o->device->serverAnswered()) {
        o->serverHeard = true;
        o->lastProgress = now;
    }
    return false;
}

// One look at an output; true when it needs another in a second.
bool look(TwOutput *o, bool deviceAdded) {
    if (o->opener && o->opener->done.load(std::memory_order_acquire))
        openFinished(o);
    switch (o->state) {
    case State::device: {
        const auto now = Clock::now();
        const UInt64 calls = o->renderer->calls.load(std::memory_order_relaxed);
        if (calls != o->callsAtLastLook) {
            o->callsAtLastLook = calls;
            o->callsSeen = true;
            o->lastProgress = now;
            o->askedServer = o->serverHeard = false;
        }
        if (o->device->lost()) {
            interrupt(o, "the server dropped it");
        } else if (o->running && o->callsSeen && o->device->stallMeansLost() &&
                   now - o->lastProgress >= kStallTime) {
            if (stalledForGood(o, now))
                interrupt(o, "its callbacks stopped");
        } else if (std::string name = o->device->deviceName();
                   !name.empty() && name != o->deviceName) {
            o->deviceName = std::move(name);
            logDevice(o, "Audio output: the default output changed");
            reportRoute(TwOutputRouteChange::configurationChanged);
        }
        break;
    }
    case State::interrupted:
        if (!o->opener)
            o->opener = beginOpen(Purpose::reopen, o->client.format, o->client.sliceFrames, nullptr,
                                  nullptr, o->backend);
        break;
    case State::silent:
        if (!o->opener && (deviceAdded || anyServerPresent()))
            o->opener = beginOpen(Purpose::leaveSilent, o->client.format, o->client.sliceFrames,
                                  nullptr, nullptr);
        break;
    }
    // Paused, nothing is looked at: the next start looks again (a lost device or a server that
    // appeared meanwhile is found within a second of it), and a backend's own events still come.
    // The silent output asked for by name has no server to look for: the main loop sleeps.
    if (o->state == State::silent && backendOrder().empty())
        return o->opener != nullptr;
    return o->opener != nullptr || o->running;
}

bool lookAll(bool deviceAdded) {
    bool again = false;
    for (TwOutput *output : std::vector<TwOutput *>(core().outputs))
        again |= look(output, deviceAdded);
    return again;
}

// Arms the once-a-second look unless it runs.
void watch() {
    Core &c = core();
    if (c.watching)
        return;
    c.watching = true;
    RunLoopAddSecondsTimer(kWatchIntervalMs / 1000, [] {
        core().watching = lookAll(false);
        return core().watching;
    });
}

bool retriesSoon() {
    for (const TwOutput *o : core().outputs)
        if (o->state == State::interrupted && o->running &&
            Clock::now() - o->interruptedAt < kQuickRetryTime)
            return true;
    return false;
}

// Arms the quick look while an output lost its device lately, beside the once-a-second one.
void retrySoon() {
    Core &c = core();
    if (c.retryingSoon)
        return;
    c.retryingSoon = true;
    RunLoopAddTimer(kQuickRetryIntervalMs, [] {
        core().retryingSoon = retriesSoon();
        if (core().retryingSoon)
            lookAll(false);
        return core().retryingSoon;
    });
}

void handleEvent(const void *renderer, TwOutputEvent event) {
    TwOutput *o = outputOfRenderer(renderer);
    if (o == nullptr) {
        // An open's end: the output it was for has it in its opener.
        for (TwOutput *output : core().outputs)
            if (output->opener && output->opener->renderer.get() == renderer)
                o = output;
        if (o == nullptr)
            return;
    }
    if (event == TwOutputEvent::deviceAdded)
        reportRoute(TwOutputRouteChange::deviceAdded);
    else if (event == TwOutputEvent::deviceRemoved)
        reportRoute(TwOutputRouteChange::deviceRemoved);
    look(o, event == TwOutputEvent::deviceAdded);
    watch();
}

// A quit while playing: every running output fades out, the server plays the fade, and then the
// output stops before the exit destroys what the render callbacks read.
void fadeAndStopAtExit() {
    for (TwOutput *o : core().outputs) {
        if (!o->running)
            continue;
        if (o->state == State::device && o->renderer->rendering.load() &&
            TwRendererFadeOut(o->renderer.get(), kQuitFadeWaitMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::min(kQuitDrainMaxMs, o->device->drainMilliseconds())));
        stopDevice(o);
        o->running = false;
    }
}

void registerStopAtExit() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(fadeAndStopAtExit); });
}

} // namespace

bool TwOutputCanPlay(const AudioStreamBasicDescription &f) {
    if (!IsPlayableLinearPCM(f))
        return false;
    const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    const bool isSigned = f.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    if (isFloat)
        return !isSigned && f.mBitsPerChannel == 32;
    return f.mBitsPerChannel == 8 ||
           (isSigned && (f.mBitsPerChannel == 16 || f.mBitsPerChannel == 32));
}

void TwOutputSetIdentity(const TwOutputIdentity &identity) {
    core().identity = identity;
}

void TwOutputBeginAhead() {
    Core &c = core();
    if (c.ahead)
        return;
    c.ahead = beginOpen(Purpose::first, TwSystemPCMFormat(), kEngineSliceFrames, nullptr, nullptr);
}

TwOutput *TwOutputCreate(const TwOutputClient &client) {
    Core &c = core();
    auto *o = new TwOutput;
    o->client = client;
    std::unique_ptr<Opener> opened = std::move(c.ahead);
    if (opened) {
        finishOpen(*opened);
        const AudioStreamBasicDescription &a = opened->spec.format, &b = client.format;
        const bool fits = opened->spec.periodFrames ==
                              specFor(client.format, client.sliceFrames, nullptr).periodFrames &&
                          std::memcmp(&a, &b, sizeof a) == 0 &&
                          client.sliceFrames == kEngineSliceFrames;
        if (!fits) {
            opened->device.reset();
            opened.reset();
        }
    }
    if (!opened) {
        opened = beginOpen(Purpose::first, client.format, client.sliceFrames, nullptr, nullptr);
        finishOpen(*opened);
    }
    c.outputs.push_back(o);
    if (opened->device)
        adopt(o, *opened, "Audio output");
    else
        useSilentOutput(o, opened->whyNot);
    if (o->state != State::device)
        watch();
    return o;
}

void TwOutputStart(TwOutput *o) {
    if (o->running)
        return;
    registerStopAtExit();
    // The render thread's first callback may hand its own raise to a thread of the launcher's.
    ThreadPrepare();
    o->running = true;
    if (o->state != State::interrupted)
        startDevice(o);
    watch();
}

void TwOutputStop(TwOutput *o) {
    if (!o->running)
        return;
    o->running = false;
    if (o->state != State::interrupted)
        stopDevice(o);
}

void TwOutputRenderDue(TwOutput *o) {
    if (o->running && o->state != State::interrupted && o->device)
        o->device->renderDue();
}

bool TwOutputFadesStops(const TwOutput *o) {
    return o->state == State::device && o->device->fadesStops();
}

UInt64 TwOutputFramesHeldBack(const TwOutput *o) {
    if (o->running || !TwOutputFadesStops(o))
        return 0;
    const TwRenderer &r = *o->renderer;
    return o->device->framesHeldBack() + r.carried / r.bytesPerFrame;
}

void TwOutputDestroy(TwOutput *o) {
    TwOutputStop(o);
    if (o->opener) {
        finishOpen(*o->opener);
        o->opener.reset();
    }
    o->device.reset();
    o->renderer.reset();
    std::erase(core().outputs, o);
    delete o;
}

std::string TwOutputDescribe(const TwOutput *o) {
    char text[300];
    switch (o->state) {
    case State::interrupted:
        return "the device was lost; nothing renders until one opens again";
    case State::silent:
        std::snprintf(text, sizeof text,
                      "silent, paced in real time, %u-frame slices (no device: %s)",
                      unsigned(o->client.sliceFrames), o->silentReason.c_str());
        return text;
    case State::device:
        break;
    }
    std::snprintf(text, sizeof text, "%s, %u-frame slices", o->device->description().c_str(),
                  unsigned(o->client.sliceFrames));
    return text;
}

void TwOutputSetListener(const TwOutputListener &listener) {
    core().listener = listener;
}
