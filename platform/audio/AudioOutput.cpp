// The output behind the graph's unit: SDL's audio device, a PipeWire stream of our own on SDL's
// pipewire driver, or a silent output of ours paced in real time. Control functions: main thread,
// with the graph's mutex held; the device callbacks and the silent output's loop: the render
// thread (SDL's audio thread, the stream's data thread or the silent output's thread).
#include "platform/audio/AudioOutput.h"

#include "platform/audio/AudioSession.h"
#include "platform/audio/AudioStartup.h"
#include "platform/audio/PulseDefaultSink.h"
#include "platform/audio/RealtimePriority.h"
#include "platform/foundation/Log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// The device period on SDL's pipewire driver, measured through PipeWire: at 512 frames the
// server's graph runs at a 512-frame quantum. The stream of our own renders inside the server's
// cycle on its real-time data thread in our process, so a press reaches the sink within one
// quantum (6 to 12 ms at this period), and a cycle wakes one thread of ours. At 768 frames presses
// took up to 17 ms for no CPU saving that could be told from the machine's noise. SDL's own stream
// fills each buffer a cycle ahead on a second thread, woken by the first: a press waits one to two
// quanta (12 to 23 ms), and each cycle costs two wake-ups. With the device's threads real-time,
// every core busy with normal work does not delay either. What still drops a period is a virtual
// machine's host stopping a virtual CPU for 50 to 100 ms, which no period this short rides out.
constexpr UInt32 kDevicePeriodFrames = 512;
// SDL's pulseaudio driver asks the Pulse server for a target length of one period, latency
// adjusted, and the server keeps part of that length as its own (the graph's quantum), so a short
// period drops: at 512 frames the quantum is 236 frames and periods drop alone on a quiet
// machine, at 1024 still. 2048 frames held (quantum 512), at 50 to 90 ms from the press to the
// sink: a press waits behind the whole target length on this driver.
constexpr UInt32 kPulseDevicePeriodFrames = 2048;
// The silent output wakes about every 23 ms and renders the slices due since the last wake.
constexpr UInt32 kSilentWakeFrames = 1024;
// A running device whose callbacks have not come for this long is taken as lost.
constexpr auto kStallTime = std::chrono::milliseconds(500);

constexpr const char *kDriverOrder = "pipewire,pulseaudio,alsa,jack,sndio,oss";

// The stream as the desktop shows it.
constexpr const char *kApplicationName = "Tidewell";
constexpr const char *kIconName = "org.tidewell.Tidewell";
constexpr const char *kMediaRole = "music";

std::string &streamTitle() {
    static auto *title = new std::string("Midnight Ride");
    return *title;
}

// Once per render thread: marks it for the log and makes it real-time, directly or, failing
// that, by leaving its id for the main loop to hand to RealtimeKit.
thread_local bool isRenderThread = false;

void enterRenderThread(OpaqueAUGraph *graph, bool realtime) {
    if (isRenderThread)
        return;
    isRenderThread = true;
    LogMarkRealtimeThread();
    if (realtime && !RealtimeTryDirect())
        graph->renderThread.store(gettid(), std::memory_order_release);
}

// One slice on the render thread: the callback fills the buffer in place.
void renderSlice(OpaqueAUGraph *graph, Uint8 *data, UInt32 byteCount) {
    const UInt32 frames = byteCount / graph->bytesPerFrame;
    AudioBufferList list{1, {{graph->channels, byteCount, data}}};
    AudioTimeStamp timeStamp{};
    timeStamp.mSampleTime = graph->sampleTime;
    timeStamp.mRateScalar = 1.0;
    timeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    const AURenderCallbackStruct &callback = graph->inputCallback;
    OSStatus status = -1;
    if (callback.inputProc)
        status = callback.inputProc(callback.inputProcRefCon, &flags, &timeStamp, 0, frames, &list);
    if (status != noErr)
        std::memset(data, graph->silenceByte, byteCount);
    graph->sampleTime += frames;
}

// One device period in slices of the session's length, counted for the main loop's look.
void renderDevicePeriod(OpaqueAUGraph *graph, Uint8 *stream, int len) {
    const UInt32 sliceBytes = graph->sliceFrames * graph->bytesPerFrame;
    for (UInt32 offset = 0; offset < UInt32(len); offset += sliceBytes)
        renderSlice(graph, stream + offset, std::min(sliceBytes, UInt32(len) - offset));
    graph->deviceCallbacks.store(graph->deviceCallbacks.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
}

// The device's callback.
void sdlCallback(void *userdata, Uint8 *stream, int len) {
    auto *graph = static_cast<OpaqueAUGraph *>(userdata);
    enterRenderThread(graph, true);
    // SDL goes on calling back into a buffer it drops once it found the device gone: the song
    // must hold its place instead.
    if (Sdl().GetAudioDeviceStatus(graph->device) != SDL_AUDIO_PLAYING) {
        std::memset(stream, graph->silenceByte, size_t(len));
        return;
    }
    renderDevicePeriod(graph, stream, len);
}

// The stream of our own: its data thread calls this only while the stream runs.
void ownStreamCallback(void *userdata, uint8_t *stream, int len) {
    auto *graph = static_cast<OpaqueAUGraph *>(userdata);
    enterRenderThread(graph, true);
    renderDevicePeriod(graph, stream, len);
}

// The disk driver is left at normal priority: it may run flat out (SDL_DISKAUDIODELAY=0) and must
// not starve the machine.
void sdlDiskCallback(void *userdata, Uint8 *stream, int len) {
    auto *graph = static_cast<OpaqueAUGraph *>(userdata);
    enterRenderThread(graph, false);
    renderDevicePeriod(graph, stream, len);
}

long long nowNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The silent output: each wake renders the slices due since the last and drops them.
void runSilentOutput(OpaqueAUGraph *graph) {
    enterRenderThread(graph, true);
    const double rate = graph->unit->deviceFormat.mSampleRate;
    const UInt32 slicesPerWake = std::max(1u, kSilentWakeFrames / graph->sliceFrames);
    const long long period = (long long)(double(graph->sliceFrames) * 1e9 / rate);
    long long next = nowNanoseconds();
    while (!graph->silentStop.load(std::memory_order_acquire)) {
        for (UInt32 i = 0; i < slicesPerWake; ++i) {
            renderSlice(graph, graph->silentBuffer.data(), UInt32(graph->silentBuffer.size()));
            next += period;
        }
        const long long current = nowNanoseconds();
        if (current > next + 4 * slicesPerWake * period)
            next = current; // fell far behind: go on from now rather than catch up in a burst
        const timespec until{time_t(next / 1000000000LL), long(next % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
}

// One line for the life of the process when real-time scheduling is refused.
void saidNormalPriority(const char *whyNot) {
    static bool said = false;
    if (!said) {
        said = true;
        Log("Audio output: the render thread runs at normal priority (neither SCHED_FIFO nor %s)",
            whyNot);
    }
}

// SDL's pulseaudio driver goes on naming the default it found as it opened; its own watch names
// the new one (empty while it does not know).
std::string defaultOutputName(const std::string &driver) {
    if (driver == "pulseaudio" && PulseDefaultSinkRunning())
        return PulseDefaultSinkName();
    char *name = nullptr;
    SDL_AudioSpec spec{};
    std::string text;
    if (Sdl().GetDefaultAudioInfo(&name, &spec, 0) == 0 && name) {
        text = name;
        Sdl().free(name);
    }
    return text;
}

void logDevice(const OpaqueAUGraph *graph, const char *prefix) {
    const unsigned slices = unsigned(graph->slicesPerDeviceCallback);
    Log("%s: %sSDL driver \"%s\", device \"%s\", device period %u frames, %u slice%s of %u frames "
        "per device callback",
        prefix, graph->stream ? "own PipeWire stream on " : "", graph->driverName.c_str(),
        graph->deviceName.c_str(), unsigned(graph->sliceFrames) * slices, slices,
        slices == 1 ? "" : "s", unsigned(graph->sliceFrames));
}

// The stream's identity for both of SDL's server drivers: SDL's hints carry the name and role;
// the icon goes through each client library's own properties from the environment. The stream of
// our own carries the same (ownStreamSpec).
void describeStream() {
    Sdl().SetHint(SDL_HINT_APP_NAME, kApplicationName);
    Sdl().SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, kApplicationName);
    Sdl().SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, streamTitle().c_str());
    Sdl().SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_ROLE, kMediaRole);
    static bool environmentSet = false;
    if (!environmentSet) {
        environmentSet = true;
        const std::string pipewire = std::string("application.name=\"") + kApplicationName +
                                     "\" application.icon-name=\"" + kIconName +
                                     "\" media.role=\"Music\"";
        setenv("PIPEWIRE_PROPS", pipewire.c_str(), 0);
        const std::string pulse =
            std::string("application.icon_name=") + kIconName + " media.role=" + kMediaRole;
        setenv("PULSE_PROP", pulse.c_str(), 0);
    }
}

// The program's own threads (the log writer, the thread launcher) and GLib's, which may start
// while a device opens ahead at launch: none of them is the device's.
bool isOtherThread(const std::string &name) {
    return name.rfind("tw-", 0) == 0 || name == "gmain" || name == "gdbus" ||
           name.rfind("pool", 0) == 0 || name.rfind("dconf", 0) == 0;
}

// Every thread the device brought (the driver's own, and the client library's that carry each
// period to the render thread) runs real-time like the render thread: a period waits for the
// slowest of them. The drivers' hotplug threads stay as they are.
void raiseDeviceThreads(const std::vector<ThreadOfProcess> &before) {
    for (const ThreadOfProcess &thread : RealtimeThreadsOfProcess()) {
        const bool old = std::any_of(before.begin(), before.end(),
                                     [&](const ThreadOfProcess &t) { return t.tid == thread.tid; });
        if (old || thread.realtime || thread.name.find("Hotplug") != std::string::npos ||
            isOtherThread(thread.name))
            continue;
        const char *whyNot = "";
        if (!RealtimeRaiseThread(thread.tid, &whyNot))
            saidNormalPriority(whyNot);
    }
}

bool fileExists(const std::string &path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

} // namespace

void AUGraphSetStreamTitle(const char *title) {
    streamTitle() = title ? title : "";
}

namespace audiooutput {

SDL_AudioFormat sdlFormatFor(const AudioStreamBasicDescription &f) {
    if (!IsPlayableLinearPCM(f))
        return 0;
    const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    const bool isSigned = f.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    const bool bigEndian = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    if (isFloat && !isSigned && f.mBitsPerChannel == 32)
        return bigEndian ? AUDIO_F32MSB : AUDIO_F32LSB;
    if (isFloat)
        return 0;
    switch (f.mBitsPerChannel) {
    case 8:
        return isSigned ? AUDIO_S8 : AUDIO_U8;
    case 16:
        if (isSigned)
            return bigEndian ? AUDIO_S16MSB : AUDIO_S16LSB;
        return 0;
    case 32:
        if (isSigned)
            return bigEndian ? AUDIO_S32MSB : AUDIO_S32LSB;
        return 0;
    default:
        return 0;
    }
}

bool wantsOwnStream(const std::string &driver) {
    const char *choice = std::getenv("TIDEWELL_PIPEWIRE");
    return driver == "pipewire" && !(choice && std::strcmp(choice, "sdl") == 0);
}

PipeWireStreamSpec ownStreamSpec(const AudioStreamBasicDescription &format, UInt32 periodFrames) {
    PipeWireStreamSpec spec;
    spec.format = format;
    spec.periodFrames = periodFrames;
    spec.applicationName = kApplicationName;
    spec.iconName = kIconName;
    spec.mediaRole = "Music";
    spec.mediaName = streamTitle();
    return spec;
}

UInt32 slicesPerDevicePeriod(const std::string &driver, UInt32 sliceFrames) {
    const UInt32 period = driver == "pulseaudio" ? kPulseDevicePeriodFrames : kDevicePeriodFrames;
    return std::max(1u, (period + sliceFrames - 1) / sliceFrames);
}

void chooseSlices(OpaqueAUGraph *graph) {
    graph->slicesPerDeviceCallback = slicesPerDevicePeriod(graph->driverName, graph->sliceFrames);
}

void setStartHints() {
    Sdl().SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // SDL's own order puts its pulseaudio driver first; on a PipeWire desktop its pipewire
    // driver is the one that meets the device period without a 128-frame quantum. The
    // environment's SDL_AUDIODRIVER still decides when set.
    Sdl().SetHint(SDL_HINT_AUDIODRIVER, kDriverOrder);
    describeStream();
    // Our callback makes its thread real-time itself; SDL's own attempt does not take effect.
    Sdl().SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "0");
}

// What became of the stream of our own.
enum class OwnStream { playing, noOutput, unavailable };

// Plays through a stream of our own, opened at launch or now. When the server gives it no output
// SDL's stream would find none either: the open fails with why. When the library or the server
// cannot make the stream at all, SDL's stream plays instead (said once).
static OwnStream openOwnStream(OpaqueAUGraph *graph, const char *logPrefix,
                               std::vector<ThreadOfProcess> threadsBefore, std::string *whyNot) {
    RealtimeLimitCpuTime();
    const UInt32 period = graph->sliceFrames * graph->slicesPerDeviceCallback;
    const PipeWireStreamSpec spec = ownStreamSpec(graph->unit->deviceFormat, period);
    PipeWireStream *stream = AudioStartupTakeStream(spec, &threadsBefore);
    bool noOutput = false;
    if (stream == nullptr)
        stream = PipeWireStreamOpen(spec, whyNot, &noOutput);
    if (stream == nullptr && noOutput)
        return OwnStream::noOutput;
    if (stream == nullptr) {
        static bool said = false;
        if (!said) {
            said = true;
            Log("Audio output: no PipeWire stream of its own (%s): SDL's stream plays instead",
                whyNot->c_str());
        }
        whyNot->clear();
        return OwnStream::unavailable;
    }
    // A device SDL opened at launch, when the stream ahead could not open, is let go.
    SDL_AudioSpec none{}, unused{};
    std::vector<ThreadOfProcess> unusedThreads;
    (void)AudioStartupTakeDevice(none, &unused, &unusedThreads);
    PipeWireStreamTake(stream, ownStreamCallback, graph);
    graph->stream = stream;
    graph->state = OutputState::device;
    graph->silentReason.clear();
    const AudioStreamBasicDescription &format = spec.format;
    graph->silenceByte =
        format.mBitsPerChannel == 8 && !(format.mFormatFlags & kAudioFormatFlagIsSignedInteger)
            ? 0x80
            : 0;
    graph->deviceName = defaultOutputName(graph->driverName);
    logDevice(graph, logPrefix);
    raiseDeviceThreads(threadsBefore);
    return OwnStream::playing;
}

bool openDevice(OpaqueAUGraph *graph, const char *logPrefix, std::string *whyNot) {
    const std::vector<ThreadOfProcess> threadsAtStart = RealtimeThreadsOfProcess();
    if (!graph->holdsAudioSubsystem) {
        // SDL's audio may have been started at launch, while the rest of the launch ran.
        switch (AudioStartupTakeAudio(whyNot)) {
        case AudioStartupResult::started:
            graph->holdsAudioSubsystem = true;
            break;
        case AudioStartupResult::failed:
            return false;
        case AudioStartupResult::none: {
            setStartHints();
            // The devices SDL finds as it starts are not route changes.
            AudioSessionQuietDeviceEvents(true);
            const int failed = Sdl().InitSubSystem(SDL_INIT_AUDIO);
            AudioSessionQuietDeviceEvents(false);
            if (failed != 0) {
                *whyNot = Sdl().GetError();
                return false;
            }
            graph->holdsAudioSubsystem = true;
        }
        }
    }
    describeStream();
    const char *driver = Sdl().GetCurrentAudioDriver();
    graph->driverName = driver ? driver : "";
    chooseSlices(graph);
    const bool toDisk = graph->driverName == "disk";
    const AudioStreamBasicDescription &format = graph->unit->deviceFormat;
    if (wantsOwnStream(graph->driverName)) {
        switch (openOwnStream(graph, logPrefix, threadsAtStart, whyNot)) {
        case OwnStream::playing:
            return true;
        case OwnStream::noOutput:
            closeDevice(graph);
            return false;
        case OwnStream::unavailable:
            break;
        }
    }
    SDL_AudioSpec want{};
    want.freq = int(std::lround(format.mSampleRate));
    want.format = sdlFormatFor(format);
    want.channels = Uint8(format.mChannelsPerFrame);
    want.samples = Uint16(graph->sliceFrames * graph->slicesPerDeviceCallback);
    want.callback = toDisk ? sdlDiskCallback : sdlCallback;
    want.userdata = graph;
    if (!toDisk)
        RealtimeLimitCpuTime();
    // No changes allowed: SDL converts to whatever the device wants, so every callback gets exactly
    // one device period in the unit's format. The device opened at launch serves when it was
    // opened so.
    SDL_AudioSpec obtained{};
    std::vector<ThreadOfProcess> threadsBefore = threadsAtStart;
    SDL_AudioDeviceID device = AudioStartupTakeDevice(want, &obtained, &threadsBefore);
    if (device == 0)
        device = Sdl().OpenAudioDevice(nullptr, 0, &want, &obtained, 0);
    if (device == 0) {
        *whyNot = Sdl().GetError();
        closeDevice(graph);
        return false;
    }
    graph->device = device;
    graph->state = OutputState::device;
    graph->silentReason.clear();
    graph->silenceByte = obtained.silence;
    graph->deviceName = defaultOutputName(graph->driverName);
    logDevice(graph, logPrefix);
    if (!toDisk)
        raiseDeviceThreads(threadsBefore);
    // After the raise: the watch's thread is not on the audio path.
    if (graph->driverName == "pulseaudio")
        (void)PulseDefaultSinkStart();
    return true;
}

void closeDevice(OpaqueAUGraph *graph) {
    PulseDefaultSinkStop();
    if (graph->stream != nullptr) {
        PipeWireStreamClose(graph->stream);
        graph->stream = nullptr;
    }
    if (graph->device != 0) {
        Sdl().CloseAudioDevice(graph->device);
        graph->device = 0;
    }
    if (graph->holdsAudioSubsystem) {
        AudioStartupRelease();
        graph->holdsAudioSubsystem = false;
    }
}

void useSilentOutput(OpaqueAUGraph *graph, const std::string &why) {
    graph->state = OutputState::silent;
    graph->silenceByte = 0;
    graph->silentReason = why;
    graph->silentBuffer.assign(size_t(graph->sliceFrames) * graph->bytesPerFrame, 0);
}

void startOutput(OpaqueAUGraph *graph) {
    switch (graph->state) {
    case OutputState::device:
        graph->callbacksAtLastLook = graph->deviceCallbacks.load(std::memory_order_relaxed);
        graph->lastProgress = std::chrono::steady_clock::now();
        if (graph->stream != nullptr)
            PipeWireStreamPause(graph->stream, false);
        else
            Sdl().PauseAudioDevice(graph->device, 0);
        break;
    case OutputState::silent:
        graph->silentStop.store(false, std::memory_order_relaxed);
        try {
            graph->silentThread = std::thread(runSilentOutput, graph);
        } catch (const std::system_error &error) {
            // Without a thread nothing renders: the program runs on, silent, as before a press.
            Log("The silent output could not start its thread (%s): nothing is rendered",
                error.what());
        }
        break;
    case OutputState::interrupted:
        break; // nothing renders until a device opens again
    }
    AudioSessionWatchOutputs();
}

void stopOutput(OpaqueAUGraph *graph) {
    if (graph->stream != nullptr)
        PipeWireStreamPause(graph->stream, true);
    if (graph->device != 0) {
        Sdl().PauseAudioDevice(graph->device, 1);
        // SDL calls back under this lock and tests the pause flag under it: taking it once waits
        // for a callback in progress, and no later one starts.
        Sdl().LockAudioDevice(graph->device);
        Sdl().UnlockAudioDevice(graph->device);
    }
    if (graph->silentThread.joinable()) {
        graph->silentStop.store(true, std::memory_order_release);
        graph->silentThread.join();
    }
}

void interruptOutput(OpaqueAUGraph *graph, const char *how) {
    if (graph->running)
        stopOutput(graph);
    closeDevice(graph);
    graph->state = OutputState::interrupted;
    Log("Audio output: the device was lost (%s); nothing plays until one opens again", how);
    AudioSessionWatchOutputs();
}

bool reopenOutput(OpaqueAUGraph *graph, const char *logPrefix) {
    std::string whyNot;
    if (!openDevice(graph, logPrefix, &whyNot)) {
        if (graph->state == OutputState::device)
            graph->state = OutputState::interrupted;
        return false;
    }
    // The device is open and paused; the silent output (if any) stops before it starts.
    if (graph->running) {
        if (graph->silentThread.joinable()) {
            graph->silentStop.store(true, std::memory_order_release);
            graph->silentThread.join();
        }
        startOutput(graph);
    }
    graph->silentBuffer = {};
    return true;
}

bool deviceStillRenders(OpaqueAUGraph *graph) {
    // A file or nothing at all cannot go away; a slow machine only makes them late.
    if (graph->driverName == "disk" || graph->driverName == "dummy")
        return true;
    if (graph->stream != nullptr && PipeWireStreamLost(graph->stream))
        return false;
    const auto now = std::chrono::steady_clock::now();
    const UInt64 callbacks = graph->deviceCallbacks.load(std::memory_order_relaxed);
    if (callbacks != graph->callbacksAtLastLook) {
        graph->callbacksAtLastLook = callbacks;
        graph->lastProgress = now;
        return true;
    }
    return now - graph->lastProgress < kStallTime;
}

bool onRenderThread() {
    return isRenderThread;
}

bool noticeDefaultOutputChange(OpaqueAUGraph *graph) {
    if (graph->device == 0 && graph->stream == nullptr)
        return false;
    std::string name = defaultOutputName(graph->driverName);
    if (name.empty() || name == graph->deviceName)
        return false;
    graph->deviceName = std::move(name);
    logDevice(graph, "Audio output: the default output changed");
    return true;
}

void raiseRenderThread(OpaqueAUGraph *graph) {
    const pid_t tid = graph->renderThread.exchange(0, std::memory_order_acquire);
    if (tid == 0)
        return;
    const char *whyNot = "";
    if (!RealtimeRequestForThread(tid, &whyNot))
        saidNormalPriority(whyNot);
}

bool soundServerPresent() {
    const char *forced = std::getenv("SDL_AUDIODRIVER");
    if (forced && *forced && !std::strstr(forced, "pipewire") && !std::strstr(forced, "pulse"))
        return false; // a driver that no server brings
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime ? runtime : "";
    const char *remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string pipewire = remote && *remote
                                     ? (*remote == '/' ? std::string(remote) : dir + "/" + remote)
                                     : dir + "/pipewire-0";
    std::string pulse = dir + "/pulse/native";
    if (const char *server = std::getenv("PULSE_SERVER"); server && *server) {
        const std::string text = server;
        pulse = text.rfind("unix:", 0) == 0 ? text.substr(5) : text;
    }
    return (!dir.empty() || remote) && (fileExists(pipewire) || fileExists(pulse));
}

} // namespace audiooutput
