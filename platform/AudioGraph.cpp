// The output graph over SDL2: the node's unit plays through SDL's default audio device, or through
// a silent output of ours paced in real time. Control calls: main thread (a mutex per graph keeps
// them whole); renderSlice: the render thread (SDL's audio thread or the silent output's thread).
#include "platform/AudioGraph.h"

#include "platform/AudioSession.h"
#include "platform/Log.h"

#include <SDL.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Drives one render callback from either an SDL audio device or a thread that paces itself on the
// monotonic clock, so the source goes on being asked for samples even when no sound can be played.
// Control moves from opening to initializing to starting, and each teardown step first undoes the
// later ones. Both outputs end in renderSlice, which reads graph fields without a lock, so those
// fields change only while no callback can run. Code that needs both locks takes the registry's
// before the graph's. Losing a device changes the output underneath a running graph, not the
// graph's state.
struct OpaqueAudioUnit {
    AudioStreamBasicDescription inputFormat{};  // what the render callback's buffers hold
    AudioStreamBasicDescription deviceFormat{}; // what the output was opened in
};

struct OpaqueAUGraph {
    std::mutex mutex; // control calls only; the render thread never takes it

    bool hasNode = false;
    AudioComponentDescription description{};
    // Read by the render thread without the mutex, so it may be replaced only while the graph is
    // not running.
    AURenderCallbackStruct inputCallback{};
    bool isOpen = false;
    std::unique_ptr<OpaqueAudioUnit> unit; // the node's, while open
    // Implies that unit is not null: initializing demands a unit, and closing uninitializes before
    // it destroys the unit.
    bool initialized = false;
    // Implies initialized. It stays true while the output is swapped between a device and silence.
    bool running = false;

    // The output, while initialized. device 0 is the silent output.
    bool holdsAudioSubsystem = false;
    SDL_AudioDeviceID device = 0;
    // Set when the device goes away and kept until another one opens or the graph is
    // uninitialized. While it is set, device may still hold the lost device's id, or 0 once the
    // silent output has taken over.
    bool deviceLost = false;
    std::string silentReason;
    UInt32 sliceFrames = 0;
    UInt32 bytesPerFrame = 0;
    UInt32 channels = 0;
    // The byte that fills a slice the callback did not deliver. It is not zero for every format:
    // unsigned 8-bit audio rests at 128.
    Uint8 silenceByte = 0;
    // One slice of scratch space for the silent output, sliceFrames * bytesPerFrame bytes: 1024
    // frames of 4 bytes make 4096. It must be sized before that thread starts.
    std::vector<Uint8> silentBuffer;
    std::thread silentThread;
    // The only field through which a control call speaks to the silent thread while that thread
    // runs.
    std::atomic<bool> silentStop{false};

    // Render thread only (one at a time: a new output starts only after the old one stopped).
    Float64 sampleTime = 0;
};

namespace {

constexpr AUNode kOutputNode = 1;
constexpr UInt32 kDefaultSliceFrames = 1024;
constexpr UInt32 kMaxSliceFrames = 8192;
constexpr UInt32 kMinSliceFrames = 16;

// Every graph not yet disposed, so that the process's exit can stop them. Never destroyed: it must
// outlive every other static object.
std::mutex &registryMutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}
std::vector<OpaqueAUGraph *> &registry() {
    static auto *graphs = new std::vector<OpaqueAUGraph *>;
    return *graphs;
}

bool isOutputComponent(const AudioComponentDescription &d) {
    return d.componentType == kAudioUnitType_Output &&
           d.componentSubType == kAudioUnitSubType_RemoteIO &&
           (d.componentManufacturer == kAudioUnitManufacturer_Apple ||
            d.componentManufacturer == 0);
}

// The SDL sample format for a stream format, or 0 when the output cannot play it.
SDL_AudioFormat sdlFormatFor(const AudioStreamBasicDescription &f) {
    // The rate test is written as a negated range so that a NaN rate fails it too.
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mSampleRate >= 1 && f.mSampleRate <= 384000))
        return 0;
    // The layout must be one packed, interleaved buffer whose sizes agree with each other. For
    // 16-bit stereo, 2 * (16 / 8) gives 4 bytes per frame, and a packet is one frame, so it is 4
    // bytes as well.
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
    // Any other float format ends here, so the switch below sees integer formats only.
    if (isFloat)
        return 0;
    // Unsigned samples pass only at 8 bits, where byte order has no meaning and is ignored. Widths
    // such as 24 bits fall to the default.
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

// The format a unit plays when none was set: the system's PCM sample format.
AudioStreamBasicDescription defaultFormat() {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100.0;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 16;
    return f;
}

// One slice on the render thread: the callback fills the device's buffer in place.
void renderSlice(OpaqueAUGraph *graph, Uint8 *data, int byteCount) {
    // Kept per thread, because each output brings its own render thread and each one has to be
    // marked once, before its first callback.
    static thread_local bool markedRealtime = false;
    if (!markedRealtime) {
        markedRealtime = true;
        LogMarkRealtimeThread();
    }
    // The frame count comes from the byte count: 4096 bytes at 4 bytes per frame are 1024 frames.
    // bytesPerFrame is nonzero here because only an initialized graph has an output.
    const UInt32 frames = UInt32(byteCount) / graph->bytesPerFrame;
    // Interleaved audio needs just one buffer, which carries all channels and points straight at
    // the output's memory.
    AudioBufferList list{1, {{graph->channels, UInt32(byteCount), data}}};
    AudioTimeStamp timeStamp{};
    timeStamp.mSampleTime = graph->sampleTime;
    timeStamp.mRateScalar = 1.0;
    timeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    const AURenderCallbackStruct &callback = graph->inputCallback;
    // Starts as a failure, so that a graph with no callback takes the same path to silence as a
    // callback that reports an error.
    OSStatus status = -1;
    if (callback.inputProc)
        status = callback.inputProc(callback.inputProcRefCon, &flags, &timeStamp, 0, frames, &list);
    // The whole slice is overwritten, so nothing a failed callback left half written is played.
    if (status != noErr)
        std::memset(data, graph->silenceByte, size_t(byteCount));
    // Advances after a failed slice as well, so the sample time follows the output's progress
    // rather than the callback's success.
    graph->sampleTime += frames;
}

void sdlCallback(void *userdata, Uint8 *stream, int len) {
    renderSlice(static_cast<OpaqueAUGraph *>(userdata), stream, len);
}

// Asks for real-time scheduling for the calling thread; runs on as it is when refused.
void requestRealtimePriority() {
    sched_param param{};
    // The lowest real-time priority is already ahead of all normally scheduled threads.
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The silent output: renders a slice every slice period and drops it.
void runSilentOutput(OpaqueAUGraph *graph) {
    requestRealtimePriority();
    const double rate = graph->unit->deviceFormat.mSampleRate;
    // Length of a slice in nanoseconds: 1024 frames at 44100 Hz give 23219954, about 23 ms.
    const long long period = (long long)(double(graph->sliceFrames) * 1e9 / rate);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long next = now.tv_sec * 1000000000LL + now.tv_nsec;
    // The flag is tested once per slice, so a stop may have to wait for the current render and the
    // sleep after it.
    while (!graph->silentStop.load(std::memory_order_acquire)) {
        renderSlice(graph, graph->silentBuffer.data(), int(graph->silentBuffer.size()));
        // Deadlines are added up from the previous deadline, not from the time of waking, so late
        // wakeups and render time do not build up into drift.
        next += period;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long current = now.tv_sec * 1000000000LL + now.tv_nsec;
        // A smaller delay is made good: the sleeps return at once until the deadlines are ahead
        // again. With 23 ms slices the limit is about 93 ms.
        if (current > next + 4 * period)
            next = current; // fell far behind: go on from now rather than catch up in a burst
        const timespec until{time_t(next / 1000000000LL), long(next % 1000000000LL)};
        // The deadline is absolute, so a sleep broken by a signal is simply repeated with the same
        // argument. clock_nanosleep returns its error code directly and does not set errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
}

// Opens SDL's default output device, paused, in the unit's format. Returns 0 and says why when
// none opens. The caller holds the graph's mutex.
SDL_AudioDeviceID openDevice(OpaqueAUGraph *graph, SDL_AudioSpec *obtained, std::string *whyNot) {
    // SDL counts subsystem references. The flag lets each graph hold at most one, however often it
    // tries for a device.
    if (!graph->holdsAudioSubsystem) {
        // Keeps SDL from taking over SIGINT and SIGTERM; it has to be set before SDL is
        // initialized.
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
    // Fits 16 bits because initialization limits a slice to 8192 frames.
    want.samples = Uint16(graph->sliceFrames);
    want.callback = sdlCallback;
    want.userdata = graph;
    // SDL's audio thread asks for real-time scheduling, except for the disk driver, which may run
    // flat out (SDL_DISKAUDIODELAY=0) and must not starve the machine.
    const char *driver = SDL_GetCurrentAudioDriver();
    const bool toDisk = driver && std::strcmp(driver, "disk") == 0;
    // Set before the device is opened, because opening it creates the audio thread.
    SDL_SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, toDisk ? "0" : "1");
    // No changes allowed: SDL converts to whatever the device wants, so every callback gets exactly
    // one slice in the unit's format.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, obtained, 0);
    if (device == 0)
        *whyNot = SDL_GetError();
    return device;
}

// Call this only once the graph's device is closed. Other graphs keep their own references, so
// their devices play on.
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
        // Relaxed order is enough, because creating the thread already makes earlier writes
        // visible to it.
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

// Stops every running graph; registered with atexit when a graph first starts, so that it runs
// before the exit destroys anything a callback reads (and before the log's last flush).
void stopAllGraphsAtExit() {
    std::lock_guard registryLock(registryMutex());
    for (OpaqueAUGraph *graph : registry()) {
        std::lock_guard lock(graph->mutex);
        if (graph->running) {
            stopOutput(graph);
            graph->running = false;
        }
    }
}

void registerStopAtExit() {
    // Graphs may start many times, but the exit handler is registered just once.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(stopAllGraphsAtExit); });
}

// The caller holds the graph's mutex. The order matters: callbacks stop first, then the device
// closes, then the subsystem reference goes, and only then are the buffer and format that the
// render thread reads cleared. The node, its callback and the input format remain, so the graph
// can be initialized again.
OSStatus uninitializeLocked(OpaqueAUGraph *graph) {
    if (!graph->initialized)
        return noErr;
    if (graph->running) {
        stopOutput(graph);
        graph->running = false;
    }
    if (graph->device != 0) {
        SDL_CloseAudioDevice(graph->device);
        graph->device = 0;
    }
    releaseAudioSubsystem(graph);
    graph->deviceLost = false;
    graph->silentReason.clear();
    graph->silentBuffer = {};
    graph->unit->deviceFormat = {};
    graph->initialized = false;
    return noErr;
}

// The caller holds the graph's mutex. Uninitializing comes first because a running output still
// reads the unit. Unit pointers handed out earlier are invalid afterwards, and opening again makes
// a new unit with no input format set.
OSStatus closeLocked(OpaqueAUGraph *graph) {
    uninitializeLocked(graph);
    graph->unit.reset();
    graph->isOpen = false;
    return noErr;
}

// Tries a device again for an initialized graph; true when it now plays on one.
bool reopenLocked(OpaqueAUGraph *graph) {
    if (graph->deviceLost && graph->device != 0) {
        // Let the lost device go first (some drivers open one device at a time); the silent
        // output keeps the slices coming meanwhile.
        if (graph->running)
            stopOutput(graph);
        SDL_CloseAudioDevice(graph->device);
        graph->device = 0;
        // The silent thread renders into this buffer, so it is sized before startOutput can launch
        // that thread.
        graph->silentBuffer.assign(size_t(graph->sliceFrames) * graph->bytesPerFrame, 0);
        if (graph->running)
            startOutput(graph);
    }
    SDL_AudioSpec obtained{};
    std::string whyNot;
    const SDL_AudioDeviceID fresh = openDevice(graph, &obtained, &whyNot);
    // On failure the graph stays on the silent output. A lost graph keeps deviceLost set with
    // device at 0, so the next attempt skips the closing step above and only tries to open.
    if (fresh == 0) {
        releaseAudioSubsystem(graph);
        return false;
    }
    // The silent output must stop while device is still 0; after the assignment below stopOutput
    // would address the new device and leave the thread running.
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

std::string fourCC(UInt32 code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((code >> shift) & 0xff);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text + "'";
}

std::string describeFormat(const AudioStreamBasicDescription &f) {
    // A zero-filled format is how a unit shows that nothing has been set yet.
    if (f.mFormatID == 0 && f.mSampleRate == 0)
        return "not set";
    char text[200];
    const char *kind = (f.mFormatFlags & kAudioFormatFlagIsFloat)           ? "float"
                       : (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) ? "signed integer"
                                                                            : "unsigned integer";
    std::snprintf(text, sizeof text, "%s %g Hz, %u channel%s, %u-bit %s, %s, %s",
                  fourCC(f.mFormatID).c_str(), f.mSampleRate, unsigned(f.mChannelsPerFrame),
                  f.mChannelsPerFrame == 1 ? "" : "s", unsigned(f.mBitsPerChannel), kind,
                  (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? "non-interleaved"
                                                                      : "interleaved",
                  (f.mFormatFlags & kAudioFormatFlagIsBigEndian) ? "big-endian" : "little-endian");
    return text;
}

} // namespace

OSStatus NewAUGraph(AUGraph *outGraph) {
    if (!outGraph)
        return kAUGraphErr_BadArgument;
    auto *graph = new OpaqueAUGraph;
    {
        // From here on the exit handler and the device functions can reach the graph.
        std::lock_guard lock(registryMutex());
        registry().push_back(graph);
    }
    *outGraph = graph;
    return noErr;
}

OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription *inDescription,
                        AUNode *outNode) {
    if (!inGraph || !inDescription || !outNode)
        return kAUGraphErr_BadArgument;
    if (!isOutputComponent(*inDescription))
        return kAUGraphErr_ComponentNotFound;
    std::lock_guard lock(inGraph->mutex);
    // One output node is all a graph holds, which is why every node number is compared with one
    // constant.
    if (inGraph->hasNode)
        return kAUGraphErr_TooManyNodes;
    inGraph->hasNode = true;
    inGraph->description = *inDescription;
    // A node added to an open graph gets its unit now; otherwise AUGraphOpen creates it. The two
    // calls may come in either order.
    if (inGraph->isOpen)
        inGraph->unit = std::make_unique<OpaqueAudioUnit>();
    *outNode = kOutputNode;
    return noErr;
}

OSStatus AUGraphOpen(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    inGraph->isOpen = true;
    // Opening twice keeps the existing unit, along with its format and the pointers callers hold
    // to it.
    if (inGraph->hasNode && !inGraph->unit)
        inGraph->unit = std::make_unique<OpaqueAudioUnit>();
    return noErr;
}

OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription *outDescription,
                         AudioUnit *outAudioUnit) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    if (!inGraph->hasNode || inNode != kOutputNode)
        return kAUGraphErr_NodeNotFound;
    if (outDescription)
        *outDescription = inGraph->description;
    // The graph keeps ownership. The pointer is null until the graph has been opened.
    if (outAudioUnit)
        *outAudioUnit = inGraph->unit.get();
    return noErr;
}

OSStatus AUGraphSetNodeInputCallback(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber,
                                     const AURenderCallbackStruct *inInputCallback) {
    if (!inGraph || !inInputCallback)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    if (!inGraph->hasNode || inDestNode != kOutputNode)
        return kAUGraphErr_NodeNotFound;
    if (inDestInputNumber != 0)
        return kAUGraphErr_InvalidInput;
    // The render thread reads the callback without a lock, so a change during playback could pair
    // one callback's function with another's context.
    if (inGraph->running)
        return kAUGraphErr_CannotDoWhileRunning;
    inGraph->inputCallback = *inInputCallback;
    return noErr;
}

// The unit's graph, found by the unit: units live inside their graph.
static OpaqueAUGraph *graphOfUnit(AudioUnit unit) {
    std::lock_guard lock(registryMutex());
    for (OpaqueAUGraph *graph : registry())
        if (graph->unit.get() == unit)
            return graph;
    return nullptr;
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void *outData, UInt32 *ioDataSize) {
    OpaqueAUGraph *graph = inUnit ? graphOfUnit(inUnit) : nullptr;
    if (!graph || !outData || !ioDataSize)
        return kAUGraphErr_BadArgument;
    if (inID != kAudioUnitProperty_StreamFormat)
        return kAudioUnitErr_InvalidProperty;
    if (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    if (inElement != 0)
        return kAudioUnitErr_InvalidElement;
    // A larger buffer is accepted here, and the size is then lowered to what was written. Setting
    // the property demands the exact size.
    if (*ioDataSize < sizeof(AudioStreamBasicDescription))
        return kAudioUnitErr_InvalidPropertySize;
    std::lock_guard lock(graph->mutex);
    // The output scope reports the format the output was opened in, which is all zeros while the
    // graph is not initialized.
    const AudioStreamBasicDescription &format =
        inScope == kAudioUnitScope_Input ? inUnit->inputFormat : inUnit->deviceFormat;
    std::memcpy(outData, &format, sizeof format);
    *ioDataSize = sizeof format;
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void *inData, UInt32 inDataSize) {
    OpaqueAUGraph *graph = inUnit ? graphOfUnit(inUnit) : nullptr;
    if (!graph || !inData)
        return kAUGraphErr_BadArgument;
    if (inID != kAudioUnitProperty_StreamFormat)
        return kAudioUnitErr_InvalidProperty;
    if (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    if (inElement != 0)
        return kAudioUnitErr_InvalidElement;
    if (inScope == kAudioUnitScope_Output)
        return kAudioUnitErr_PropertyNotWritable;
    if (inDataSize != sizeof(AudioStreamBasicDescription))
        return kAudioUnitErr_InvalidPropertySize;
    AudioStreamBasicDescription format;
    std::memcpy(&format, inData, sizeof format);
    // Refusing unplayable formats here lets openDevice rely on a nonzero SDL format.
    if (sdlFormatFor(format) == 0)
        return kAudioUnitErr_FormatNotSupported;
    std::lock_guard lock(graph->mutex);
    // Slice size, frame size and the open output are all derived from this format, so it stays
    // fixed until the graph is uninitialized.
    if (graph->initialized)
        return kAudioUnitErr_PropertyNotWritable;
    inUnit->inputFormat = format;
    return noErr;
}

OSStatus AUGraphInitialize(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    if (!inGraph->isOpen)
        return kAUGraphErr_NotOpen;
    if (inGraph->initialized)
        return noErr;
    if (!inGraph->unit)
        return kAUGraphErr_NodeNotFound;
    OpaqueAudioUnit &unit = *inGraph->unit;
    if (unit.inputFormat.mFormatID == 0)
        unit.inputFormat = defaultFormat();
    unit.deviceFormat = unit.inputFormat;
    const UInt32 preferred = AudioSessionPreferredBufferFrames(unit.inputFormat.mSampleRate);
    // No preference gives 1024 frames; others are clamped, so 10 becomes 16, 512 stays and 10000
    // becomes 8192.
    inGraph->sliceFrames = preferred == 0
                               ? kDefaultSliceFrames
                               : std::min(kMaxSliceFrames, std::max(kMinSliceFrames, preferred));
    inGraph->bytesPerFrame = unit.inputFormat.mBytesPerFrame;
    inGraph->channels = unit.inputFormat.mChannelsPerFrame;
    // Sample time restarts only here. It runs on across a stop and start, and across a change of
    // output.
    inGraph->sampleTime = 0;

    SDL_AudioSpec obtained{};
    std::string whyNot;
    inGraph->device = openDevice(inGraph, &obtained, &whyNot);
    if (inGraph->device != 0) {
        inGraph->silenceByte = obtained.silence;
    } else {
        // Having no device is not an error: initialization still succeeds, and starting the graph
        // will launch the silent thread.
        releaseAudioSubsystem(inGraph);
        inGraph->silenceByte = 0;
        inGraph->silentReason = whyNot;
        inGraph->silentBuffer.assign(size_t(inGraph->sliceFrames) * inGraph->bytesPerFrame, 0);
        Log("No audio output device could be opened (%s): playing silently, paced in real time",
            whyNot.c_str());
    }
    inGraph->initialized = true;
    return noErr;
}

void CAShow(AUGraph inGraph) {
    if (!inGraph) {
        std::printf("Audio graph: none\n");
        std::fflush(stdout);
        return;
    }
    std::lock_guard lock(inGraph->mutex);
    std::printf("Audio graph: %d node%s; %s, %s, %s\n", inGraph->hasNode ? 1 : 0,
                inGraph->hasNode ? "" : "s", inGraph->isOpen ? "open" : "not open",
                inGraph->initialized ? "initialized" : "not initialized",
                inGraph->running ? "running" : "not running");
    if (inGraph->hasNode) {
        const AudioComponentDescription &d = inGraph->description;
        std::printf("  node %d: output unit, component %s %s %s\n", int(kOutputNode),
                    fourCC(d.componentType).c_str(), fourCC(d.componentSubType).c_str(),
                    fourCC(d.componentManufacturer).c_str());
        std::printf("    input 0: %s\n", inGraph->inputCallback.inputProc
                                             ? "render callback attached"
                                             : "no render callback");
        if (inGraph->unit) {
            std::printf("    input format: %s\n",
                        describeFormat(inGraph->unit->inputFormat).c_str());
        } else {
            std::printf("    unit: not created until the graph is open\n");
        }
        if (!inGraph->initialized) {
            std::printf("    output: not open until the graph is initialized\n");
        } else if (inGraph->deviceLost) {
            std::printf("    output: the device was lost; silent, paced in real time, until one "
                        "opens again\n");
        } else if (inGraph->device != 0) {
            std::printf("    output: SDL audio device, driver \"%s\", %u-frame slices\n",
                        SDL_GetCurrentAudioDriver(), unsigned(inGraph->sliceFrames));
        } else {
            std::printf("    output: silent, paced in real time, %u-frame slices (no device: %s)\n",
                        unsigned(inGraph->sliceFrames), inGraph->silentReason.c_str());
        }
    }
    std::fflush(stdout);
}

OSStatus AUGraphStart(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    if (!inGraph->initialized)
        return kAUGraphErr_NotInitialized;
    if (inGraph->running)
        return noErr;
    // Registered before the first callback can run, so a process exit finds the handler in place.
    registerStopAtExit();
    startOutput(inGraph);
    inGraph->running = true;
    return noErr;
}

// Leaves the output open and the graph initialized, so that starting again only resumes the
// callbacks.
OSStatus AUGraphStop(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    if (inGraph->running) {
        stopOutput(inGraph);
        inGraph->running = false;
    }
    return noErr;
}

OSStatus AUGraphUninitialize(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    return uninitializeLocked(inGraph);
}

OSStatus AUGraphClose(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    return closeLocked(inGraph);
}

OSStatus DisposeAUGraph(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    {
        std::lock_guard registryLock(registryMutex());
        auto &graphs = registry();
        // Removed from the registry before teardown, so that no walk over the registry can meet a
        // graph that is being deleted.
        std::erase(graphs, inGraph);
    }
    {
        // The inner block releases the mutex before the delete below destroys it.
        std::lock_guard lock(inGraph->mutex);
        closeLocked(inGraph);
    }
    delete inGraph;
    return noErr;
}

bool AUGraphOutputDeviceRemoved(UInt32 deviceID) {
    std::lock_guard registryLock(registryMutex());
    for (OpaqueAUGraph *graph : registry()) {
        std::lock_guard lock(graph->mutex);
        // Id 0 means the silent output and must not match. The graph stays running, and the
        // replacement is left to AUGraphReopenOutputs.
        if (graph->initialized && graph->device != 0 && graph->device == deviceID) {
            // SDL goes on calling back at the device's pace, into a buffer it drops.
            graph->deviceLost = true;
            Log("Audio output: the device went away; playing silently until one opens again");
            return true;
        }
    }
    return false;
}

// Returns how many lost graphs play on a device again. With includeSilent, graphs that found no
// device at initialization are tried too, but are not counted.
int AUGraphReopenOutputs(bool includeSilent) {
    std::lock_guard registryLock(registryMutex());
    int recovered = 0;
    for (OpaqueAUGraph *graph : registry()) {
        std::lock_guard lock(graph->mutex);
        if (!graph->initialized)
            continue;
        // Read beforehand, because a successful reopenLocked clears the flag.
        const bool lost = graph->deviceLost;
        // reopenLocked stands before the last test, so it also runs for a silent graph that was
        // never lost.
        if ((lost || (includeSilent && graph->device == 0)) && reopenLocked(graph) && lost)
            ++recovered;
    }
    return recovered;
}

// Stays true after a failed reopening, so a caller can use it to decide whether to try again.
bool AUGraphAnyOutputLost() {
    std::lock_guard registryLock(registryMutex());
    for (OpaqueAUGraph *graph : registry()) {
        std::lock_guard lock(graph->mutex);
        if (graph->deviceLost)
            return true;
    }
    return false;
}
