// The output behind the graph's unit: SDL's audio device, or a silent output of ours paced in real
// time. Control functions: main thread, with the graph's mutex held; renderSlice: the render
// thread (SDL's audio thread or the silent output's thread).
#include "platform/audio/AudioOutput.h"

#include "platform/foundation/Log.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// One slice on the render thread: the callback fills the device's buffer in place.
void renderSlice(OpaqueAUGraph *graph, Uint8 *data, int byteCount) {
    static thread_local bool markedRealtime = false;
    if (!markedRealtime) {
        markedRealtime = true;
        LogMarkRealtimeThread();
    }
    const UInt32 frames = UInt32(byteCount) / graph->bytesPerFrame;
    AudioBufferList list{1, {{graph->channels, UInt32(byteCount), data}}};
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
        std::memset(data, graph->silenceByte, size_t(byteCount));
    graph->sampleTime += frames;
}

void sdlCallback(void *userdata, Uint8 *stream, int len) {
    renderSlice(static_cast<OpaqueAUGraph *>(userdata), stream, len);
}

// Asks for real-time scheduling for the calling thread; runs on as it is when refused.
void requestRealtimePriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The silent output: renders a slice every slice period and drops it.
void runSilentOutput(OpaqueAUGraph *graph) {
    requestRealtimePriority();
    const double rate = graph->unit->deviceFormat.mSampleRate;
    const long long period = (long long)(double(graph->sliceFrames) * 1e9 / rate);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long next = now.tv_sec * 1000000000LL + now.tv_nsec;
    while (!graph->silentStop.load(std::memory_order_acquire)) {
        renderSlice(graph, graph->silentBuffer.data(), int(graph->silentBuffer.size()));
        next += period;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long current = now.tv_sec * 1000000000LL + now.tv_nsec;
        if (current > next + 4 * period)
            next = current; // fell far behind: go on from now rather than catch up in a burst
        const timespec until{time_t(next / 1000000000LL), long(next % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
}

} // namespace

namespace audiooutput {

SDL_AudioFormat sdlFormatFor(const AudioStreamBasicDescription &f) {
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mSampleRate >= 1 && f.mSampleRate <= 384000))
        return 0;
    if ((f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ||
        !(f.mFormatFlags & kAudioFormatFlagIsPacked) || f.mChannelsPerFrame < 1 ||
        f.mChannelsPerFrame > 8 || f.mFramesPerPacket != 1 ||
        f.mBytesPerFrame != f.mChannelsPerFrame * (f.mBitsPerChannel / 8) ||
        f.mBytesPerPacket != f.mBytesPerFrame)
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

// Opens SDL's default output device, paused, in the unit's format. Returns 0 and says why when
// none opens. The caller holds the graph's mutex.
SDL_AudioDeviceID openDevice(OpaqueAUGraph *graph, SDL_AudioSpec *obtained, std::string *whyNot) {
    if (!graph->holdsAudioSubsystem) {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            *whyNot = SDL_GetError();
            return 0;
        }
        graph->holdsAudioSubsystem = true;
    }
    const AudioStreamBasicDescription &format = graph->unit->deviceFormat;
    SDL_AudioSpec want{};
    want.freq = int(std::lround(format.mSampleRate));
    want.format = sdlFormatFor(format);
    want.channels = Uint8(format.mChannelsPerFrame);
    want.samples = Uint16(graph->sliceFrames);
    want.callback = sdlCallback;
    want.userdata = graph;
    // SDL's audio thread asks for real-time scheduling, except for the disk driver, which may run
    // flat out (SDL_DISKAUDIODELAY=0) and must not starve the machine.
    const char *driver = SDL_GetCurrentAudioDriver();
    const bool toDisk = driver && std::strcmp(driver, "disk") == 0;
    SDL_SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, toDisk ? "0" : "1");
    // No changes allowed: SDL converts to whatever the device wants, so every callback gets exactly
    // one slice in the unit's format.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, obtained, 0);
    if (device == 0)
        *whyNot = SDL_GetError();
    return device;
}

void releaseAudioSubsystem(OpaqueAUGraph *graph) {
    if (graph->holdsAudioSubsystem) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        graph->holdsAudioSubsystem = false;
    }
}

// Starts the output's callbacks. The caller holds the graph's mutex.
void startOutput(OpaqueAUGraph *graph) {
    if (graph->device != 0) {
        SDL_PauseAudioDevice(graph->device, 0);
    } else {
        graph->silentStop.store(false, std::memory_order_relaxed);
        graph->silentThread = std::thread(runSilentOutput, graph);
    }
}

// Stops the output's callbacks: once this returns none runs. The caller holds the graph's mutex.
void stopOutput(OpaqueAUGraph *graph) {
    if (graph->device != 0) {
        SDL_PauseAudioDevice(graph->device, 1);
        // SDL calls back under this lock and tests the pause flag under it: taking it once waits
        // for a callback in progress, and no later one starts.
        SDL_LockAudioDevice(graph->device);
        SDL_UnlockAudioDevice(graph->device);
    } else if (graph->silentThread.joinable()) {
        graph->silentStop.store(true, std::memory_order_release);
        graph->silentThread.join();
    }
}

// Tries a device again for an initialized graph; true when it now plays on one.
bool reopenOutput(OpaqueAUGraph *graph) {
    if (graph->deviceLost && graph->device != 0) {
        // Let the lost device go first (some drivers open one device at a time); the silent
        // output keeps the slices coming meanwhile.
        if (graph->running)
            stopOutput(graph);
        SDL_CloseAudioDevice(graph->device);
        graph->device = 0;
        graph->silentBuffer.assign(size_t(graph->sliceFrames) * graph->bytesPerFrame, 0);
        if (graph->running)
            startOutput(graph);
    }
    SDL_AudioSpec obtained{};
    std::string whyNot;
    const SDL_AudioDeviceID fresh = openDevice(graph, &obtained, &whyNot);
    if (fresh == 0) {
        releaseAudioSubsystem(graph);
        return false;
    }
    if (graph->running)
        stopOutput(graph);
    graph->device = fresh;
    graph->deviceLost = false;
    graph->silentReason.clear();
    graph->silenceByte = obtained.silence;
    if (graph->running)
        startOutput(graph);
    const char *driver = SDL_GetCurrentAudioDriver();
    Log("Audio output: playing on SDL's \"%s\" driver again", driver ? driver : "");
    return true;
}

} // namespace audiooutput
