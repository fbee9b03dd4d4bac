// SDL's audio started and its default device (on its pipewire driver, the PipeWire stream of our
// own) opened ahead of their first use, and SDL's audio let go of off the main thread. Every
// function: main thread, except startAhead and releaseAudio (the helper thread each starts) and
// routedCallback (the render thread: SDL's audio thread).
#include "platform/audio/AudioStartup.h"

#include "platform/audio/AudioOutput.h"

#include "platform/audio/SdlLibrary.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// The stream the engine plays, which the device is opened for ahead of the graph.
constexpr int kEngineRate = 44100;
constexpr Uint8 kEngineChannels = 2;
constexpr UInt32 kEngineSliceFrames = 128;

// Where the callbacks of a device opened ahead go once it is taken over: the same callback and
// data the output would have opened it with.
struct Route {
    std::atomic<void *> userdata{nullptr};
    std::atomic<SDL_AudioCallback> callback{nullptr};
};

struct Startup {
    std::mutex mutex;   // the main thread's calls; the helper touches only the results below
    std::thread helper; // the start ahead or the last release, until waited for
    bool begun = false; // a start was begun ahead and not all of it taken over yet
    bool eventsHeld = false;
    bool audioHeld = false;
    std::string audioFailure; // why SDL's audio or its device did not start, when they did not
    SDL_AudioDeviceID device = 0;
    SDL_AudioSpec asked{}, obtained{};
    PipeWireStream *stream = nullptr; // in place of the device, on SDL's pipewire driver
    PipeWireStreamSpec streamSpec;
    std::vector<ThreadOfProcess> threadsBefore; // the process's threads when the start began
    // One route per device opened ahead, kept for the process's life: SDL may call a device's
    // callback until the device is closed, whoever closes it.
    std::vector<std::unique_ptr<Route>> routes;
};

Startup &startup() {
    static auto *s = new Startup;
    return *s;
}

void waitLocked(Startup &s) {
    if (s.helper.joinable())
        s.helper.join();
}

void SDLCALL routedCallback(void *data, Uint8 *stream, int len) {
    Route &r = *static_cast<Route *>(data);
    void *userdata = r.userdata.load(std::memory_order_acquire);
    SDL_AudioCallback callback = r.callback.load(std::memory_order_relaxed);
    if (!userdata || !callback) {
        std::memset(stream, 0, size_t(len)); // not taken over yet: the device is paused anyway
        return;
    }
    callback(userdata, stream, len);
}

std::string sdlError(const char *otherwise) {
    const char *error = Sdl().GetError();
    return error && *error ? error : otherwise;
}

// The helper's work: the output's own start and open, on its own thread.
void startAhead(Startup *s) {
    s->eventsHeld = Sdl().InitSubSystem(SDL_INIT_EVENTS) == 0;
    if (Sdl().InitSubSystem(SDL_INIT_AUDIO) != 0) {
        s->audioFailure = sdlError("SDL's audio did not start");
        Sdl().TLSCleanup(); // SDL's per-thread state (its error text) of a thread SDL did not make
        return;
    }
    const char *current = Sdl().GetCurrentAudioDriver();
    const std::string driver = current ? current : "";
    if (driver != "disk")
        RealtimeLimitCpuTime();
    const UInt32 period =
        kEngineSliceFrames * audiooutput::slicesPerDevicePeriod(driver, kEngineSliceFrames);
    if (audiooutput::wantsOwnStream(driver)) {
        s->streamSpec = audiooutput::ownStreamSpec(audiooutput::defaultFormat(), period);
        std::string whyNot;
        bool noOutput = false;
        s->stream = PipeWireStreamOpen(s->streamSpec, &whyNot, &noOutput);
        if (s->stream != nullptr || noOutput) {
            // With no output for our stream, SDL's would find none either.
            if (noOutput)
                s->audioFailure = whyNot;
            s->audioHeld = true;
            Sdl().TLSCleanup();
            return;
        }
        // The output says why when it opens: SDL's own device is opened ahead instead.
    }
    SDL_AudioSpec &want = s->asked;
    want = {};
    want.freq = kEngineRate;
    want.format = AUDIO_S16LSB;
    want.channels = kEngineChannels;
    want.samples = Uint16(period);
    want.callback = routedCallback;
    want.userdata = s->routes.back().get();
    s->device = Sdl().OpenAudioDevice(nullptr, 0, &want, &s->obtained, 0);
    if (s->device == 0)
        s->audioFailure = sdlError("no audio device could be opened");
    s->audioHeld = true; // with no device, the one who takes the failure over lets it go
    Sdl().TLSCleanup();
}

void releaseAudio() {
    Sdl().QuitSubSystem(SDL_INIT_AUDIO);
    Sdl().TLSCleanup();
}

// A program that ends while a release still runs waits for it: SDL must not be torn down under it.
void waitAtExit() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
}

void registerWaitAtExit() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(waitAtExit); });
}

// Lets go of one reference to SDL's audio subsystem on a helper thread (the last was waited for).
void startRelease(Startup &s) {
    try {
        s.helper = std::thread(releaseAudio);
        registerWaitAtExit();
    } catch (const std::system_error &) {
        Sdl().QuitSubSystem(SDL_INIT_AUDIO);
    }
}

bool stillToTake(const Startup &s) {
    return s.eventsHeld || s.audioHeld || s.device != 0 || s.stream != nullptr ||
           !s.audioFailure.empty();
}

} // namespace

void AudioStartupBegin() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    if (s.begun || s.helper.joinable())
        return;
    audiooutput::setStartHints();
    s.threadsBefore = RealtimeThreadsOfProcess();
    s.routes.push_back(std::make_unique<Route>());
    try {
        s.helper = std::thread(startAhead, &s);
    } catch (const std::system_error &) {
        return; // the output starts SDL's audio itself when it opens
    }
    s.begun = true;
    registerWaitAtExit();
}

void AudioStartupWait() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
}

AudioStartupResult AudioStartupTakeAudio(std::string *whyNot) {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
    if (!s.begun)
        return AudioStartupResult::none;
    AudioStartupResult result = AudioStartupResult::none;
    if (!s.audioFailure.empty()) {
        *whyNot = std::move(s.audioFailure);
        s.audioFailure.clear();
        result = AudioStartupResult::failed;
        if (s.audioHeld) {
            // As the output does when no device opens: SDL's audio goes, off the main thread
            // (ending ALSA's device watch takes up to a tenth of a second).
            s.audioHeld = false;
            startRelease(s);
        }
    } else if (s.audioHeld) {
        s.audioHeld = false;
        result = AudioStartupResult::started;
    }
    s.begun = stillToTake(s);
    return result;
}

uint32_t AudioStartupTakeDevice(const SDL_AudioSpec &want, SDL_AudioSpec *obtained,
                                std::vector<ThreadOfProcess> *threadsBefore) {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
    const SDL_AudioDeviceID device = s.device;
    if (device == 0)
        return 0;
    s.device = 0;
    s.begun = stillToTake(s);
    if (want.freq != s.asked.freq || want.format != s.asked.format ||
        want.channels != s.asked.channels || want.samples != s.asked.samples) {
        Sdl().CloseAudioDevice(device);
        return 0;
    }
    Route &r = *s.routes.back();
    r.callback.store(want.callback, std::memory_order_relaxed);
    r.userdata.store(want.userdata, std::memory_order_release);
    *obtained = s.obtained;
    *threadsBefore = std::move(s.threadsBefore);
    return device;
}

PipeWireStream *AudioStartupTakeStream(const PipeWireStreamSpec &spec,
                                       std::vector<ThreadOfProcess> *threadsBefore) {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
    PipeWireStream *stream = s.stream;
    if (stream == nullptr)
        return nullptr;
    s.stream = nullptr;
    s.begun = stillToTake(s);
    const AudioStreamBasicDescription &a = spec.format, &b = s.streamSpec.format;
    if (spec.periodFrames != s.streamSpec.periodFrames || a.mSampleRate != b.mSampleRate ||
        a.mFormatFlags != b.mFormatFlags || a.mBytesPerFrame != b.mBytesPerFrame ||
        a.mChannelsPerFrame != b.mChannelsPerFrame || a.mBitsPerChannel != b.mBitsPerChannel) {
        PipeWireStreamClose(stream);
        return nullptr;
    }
    *threadsBefore = std::move(s.threadsBefore);
    return stream;
}

bool AudioStartupTakeEvents() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
    if (!s.eventsHeld)
        return false;
    s.eventsHeld = false;
    s.begun = stillToTake(s);
    return true;
}

void AudioStartupRelease() {
    Startup &s = startup();
    std::lock_guard lock(s.mutex);
    waitLocked(s);
    startRelease(s);
}
