// Soundloom, the playback engine. Main thread: the session and graph set-up, loadFile,
// playOrPause, the teardown and the session listeners. Render thread: audioOutputCallback and the
// underrun report it logs.
#include "Classes/Soundloom.h"

#include "Classes/Reelstore.h"
#include "platform/foundation/AssertionHandler.h"
#include "platform/foundation/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <source_location>
#include <thread>
#include <utility>

namespace {

// A checked step of initAudioGraph: a failure goes to the thread's assertion handler with this
// file and the line of the check, and the set-up goes on.
void checkStep(Soundloom *engine, OSStatus result, const char *message,
               std::source_location where = std::source_location::current()) {
    if (result != noErr)
        NSAssertionHandler::currentHandler()->handleFailureInMethod("initAudioGraph", "Soundloom",
                                                                    engine, "Classes/Soundloom.cpp",
                                                                    long(where.line()), message);
}

void logStreamFormat(const AudioStreamBasicDescription &format) {
    Log("Output Audio Unit: User input AudioStreamBasicDescription\n Sample Rate: %f\n Channels: "
        "%ld\n Bits Per Channel: %ld",
        format.mSampleRate, long(format.mChannelsPerFrame), long(format.mBitsPerChannel));
}

} // namespace

// The render callback counts the frames played without a lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

void Soundloom::setupAudioSession() {
    AudioSessionInitialize(nullptr, nullptr, sessionInterruptionListener, this);

    UInt32 audioCategory = kAudioSessionCategory_LiveAudio;
    AudioSessionSetProperty(kAudioSessionProperty_AudioCategory, sizeof(audioCategory),
                            &audioCategory);

    UInt32 getAudioCategory = 0;
    UInt32 getAudioCategorySize = sizeof(getAudioCategory);
    AudioSessionGetProperty(kAudioSessionProperty_AudioCategory, &getAudioCategorySize,
                            &getAudioCategory);
    if (getAudioCategory == kAudioSessionCategory_LiveAudio)
        Log("kAudioSessionCategory_LiveAudio");
    else
        Log("Could not get kAudioSessionCategory_LiveAudio");

    AudioSessionAddPropertyListener(kAudioSessionProperty_AudioRouteChange, sessionPropertyListener,
                                    this);

    Float32 preferredBufferSize = 0.0025f;
    AudioSessionSetProperty(kAudioSessionProperty_PreferredHardwareIOBufferDuration,
                            sizeof(preferredBufferSize), &preferredBufferSize);

    AudioSessionSetActive(true);
}

void Soundloom::initAudioGraph() {
    setupAudioSession();

    OSStatus result = NewAUGraph(&graph);
    checkStep(this, result, "Error creating graph.");

    AudioComponentDescription outputDescription{};
    outputDescription.componentType = kAudioUnitType_Output;
    outputDescription.componentSubType = kAudioUnitSubType_RemoteIO;
    outputDescription.componentManufacturer = kAudioUnitManufacturer_Apple;
    outputDescription.componentFlags = 0;
    outputDescription.componentFlagsMask = 0;
    AUNode outputNode = 0;
    result = AUGraphAddNode(graph, &outputDescription, &outputNode);
    checkStep(this, result, "Error creating output node.");

    result = AUGraphOpen(graph);
    checkStep(this, result, "Error opening graph.");

    result = AUGraphNodeInfo(graph, outputNode, &outputDescription, &outputAudioUnit);
    checkStep(this, result, "Error getting AudioUnit.");

    AURenderCallbackStruct playbackCallbackStruct{};
    playbackCallbackStruct.inputProc = audioOutputCallback;
    playbackCallbackStruct.inputProcRefCon = this;
    result = AUGraphSetNodeInputCallback(graph, outputNode, 0, &playbackCallbackStruct);
    checkStep(this, result, "Error setting effects callback.");

    Log("No AudioStreamBasicDescription has been set.");

    AudioStreamBasicDescription audioStreamBasicDescription{};
    UInt32 audioStreamBasicDescriptionsize = sizeof(AudioStreamBasicDescription);
    AudioUnitGetProperty(outputAudioUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                         &audioStreamBasicDescription, &audioStreamBasicDescriptionsize);
    logStreamFormat(audioStreamBasicDescription);

    AudioStreamBasicDescription audioFormat{};
    audioFormat.mSampleRate = 44100.0;
    audioFormat.mFormatID = kAudioFormatLinearPCM;
    audioFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    audioFormat.mBytesPerPacket = 4;
    audioFormat.mFramesPerPacket = 1;
    audioFormat.mBytesPerFrame = 4;
    audioFormat.mChannelsPerFrame = 2;
    audioFormat.mBitsPerChannel = 16;
    audioFormat.mReserved = 0;
    result = AudioUnitSetProperty(outputAudioUnit, kAudioUnitProperty_StreamFormat,
                                  kAudioUnitScope_Input, 0, &audioFormat, sizeof(audioFormat));
    checkStep(this, result, "Error setting RIO input property.");

    Log("AudioStreamBasicDescription has been set, notice you now see the sample rate.");

    AudioUnitGetProperty(outputAudioUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                         &audioStreamBasicDescription, &audioStreamBasicDescriptionsize);
    logStreamFormat(audioStreamBasicDescription);

    result = AUGraphInitialize(graph);
    checkStep(this, result, "Error initializing graph.");

    CAShow(graph);

    result = AUGraphStart(graph);
    checkStep(this, result, "Error starting graph.");
}

void Soundloom::loadFile(const std::optional<std::string> &filePath) {
    // Without a song source there is nothing to open or count.
    if (!reelstore_)
        return;
    reelstore_->openExt(filePath);
    packetCount = reelstore_->packetCount;
    Log("%lld packets", static_cast<long long>(packetCount));
    packetsPlayed = 0;
    isSongLoaded = true;
    SongFinished = false;
}

void Soundloom::playOrPause() {
    if (SongFinished)
        return;
    Reelstore *source = reelstore();
    // An output that fades its stops itself, from where its server stands, is stopped at once and
    // fades the pause and the resume: a fade of the callback's would wait behind all it holds.
    const bool outputFades = TwAUGraphOutputFadesStops(graph);
    // The flags turn after the stop, between slices: a slice under way plays and counts under the
    // flags it started with, and a turn of the song source's flag between a left and a right pull
    // would swap the channels for the rest of the song.
    if (isPlaying.load(std::memory_order_relaxed)) {
        if (!outputFades)
            fadeOut();
        AUGraphStop(graph);
        // What the render thread has not logged yet is logged now; paused, it logs nothing.
        if (source) {
            const uint64_t underruns = source->underrunFrames.load(std::memory_order_relaxed);
            if (underruns != underrunFramesReported)
                reportUnderruns(underruns);
        }
        isPlaying.store(false, std::memory_order_relaxed);
        if (source)
            source->play();
        // The resume fades in from silence, whether or not the fade-out got to its end.
        pauseRequested.store(false, std::memory_order_relaxed);
        fadedOut.store(false, std::memory_order_relaxed);
        rampLevel.store(0, std::memory_order_relaxed);
    } else {
        // The graph runs already at the first press, so it stops for the turn.
        AUGraphStop(graph);
        isPlaying.store(true, std::memory_order_relaxed);
        if (source)
            source->play();
        // After a pause the song comes back with a fade-in from silence (the output's own, when
        // it fades its stops); the first press plays the song's first frame as it is.
        if (rampLevel.load(std::memory_order_relaxed) != kFullLevel)
            rampLevel.store(outputFades ? kFullLevel : 0, std::memory_order_relaxed);
        AUGraphStart(graph);
    }
}

uint64_t Soundloom::packetsHeard() const {
    const uint64_t played = packetsPlayed.load();
    return played - std::min<uint64_t>(played, TwAUGraphFramesHeldBack(graph));
}

void Soundloom::fadeOut() {
    if (graph == nullptr)
        return;
    // The fade starts where real time is, after every frame played before the press.
    TwAUGraphRenderDue(graph);
    pauseRequested.store(true, std::memory_order_release);
    // Bounded: when no callback runs (a lost device), the press goes on without the fade.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFadeWaitMs);
    while (!fadedOut.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Soundloom::reportUnderruns(uint64_t frames) {
    underrunFramesReported = frames;
    framesSinceUnderrunReport = 0;
    Log("Output underrun: %llu frames of silence so far", static_cast<unsigned long long>(frames));
}

Soundloom::~Soundloom() {
    AUGraphStop(graph);
    AUGraphUninitialize(graph);
    AUGraphClose(graph);
    DisposeAUGraph(graph);
    // The song source goes with the members, after the graph has stopped: the render callback
    // reaches it through this engine.
}

void Soundloom::setReelstore(std::shared_ptr<Reelstore> reelstore) {
    std::shared_ptr<Reelstore> old = std::exchange(reelstore_, std::move(reelstore));
}

OSStatus audioOutputCallback(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                             const AudioTimeStamp *inTimeStamp, UInt32 inBusNumber,
                             UInt32 inNumberFrames, AudioBufferList *ioData) TW_RENDER_NONBLOCKING {
    (void)ioActionFlags;
    (void)inTimeStamp;
    if (inBusNumber != 0)
        return noErr;
    auto *engine = static_cast<Soundloom *>(inRefCon);
    auto *frameBuffer = static_cast<int16_t *>(ioData->mBuffers[0].mData);
    // Read once: the whole slice counts as played or as not played.
    const bool playing = engine->isPlaying.load(std::memory_order_relaxed);

    // The song source is read once per slice: it is only set while the graph is stopped, so it
    // is the same for every sample of the slice (and reading it afresh after each pull's barrier
    // costs a fifth of the slice).
    Reelstore *source = engine->reelstore();
    const uint64_t underrunsBefore =
        source ? source->underrunFrames.load(std::memory_order_relaxed) : 0;
    UInt32 framesPulled = inNumberFrames;
    if (engine->rampLevel.load(std::memory_order_relaxed) != Soundloom::kFullLevel ||
        engine->pauseRequested.load(std::memory_order_relaxed)) {
        framesPulled = engine->renderFading(source, frameBuffer, inNumberFrames);
    } else if (source) {
        const uint64_t sampleCount = 2 * uint64_t(inNumberFrames);
        for (uint64_t j = 0; j < sampleCount; ++j)
            frameBuffer[j] = int16_t(source->getNextPacket());
    } else {
        const uint64_t sampleCount = 2 * uint64_t(inNumberFrames);
        for (uint64_t j = 0; j < sampleCount; ++j)
            frameBuffer[j] = 0;
    }

    // Only frames the song source was asked for while playing count towards the song's length,
    // less those it had no samples for: a song nobody has started cannot run out, and neither can
    // one whose refills come late.
    if (playing) {
        const uint64_t underrunsAfter =
            source ? source->underrunFrames.load(std::memory_order_relaxed) : 0;
        engine->packetsPlayed.store(engine->packetsPlayed.load() +
                                    (framesPulled - UInt32(underrunsAfter - underrunsBefore)));
        // The underrun report: logged from here (lock-free), so that no other thread has to
        // look for underruns while the song plays.
        const uint32_t sinceReport = std::min(engine->framesSinceUnderrunReport + inNumberFrames,
                                              Soundloom::kUnderrunReportFrames);
        engine->framesSinceUnderrunReport = sinceReport;
        if (sinceReport == Soundloom::kUnderrunReportFrames &&
            underrunsAfter != engine->underrunFramesReported) [[unlikely]]
            engine->reportUnderruns(underrunsAfter);
    }
    // The song is finished once its length has played, or once the song source ended it while
    // playing (its data ran out before the length its header gave).
    const bool sourceEnded =
        playing && source && !source->isPlaying.load(std::memory_order_relaxed);
    const bool lengthPlayed =
        engine->packetCount >= 0 && engine->packetsPlayed.load() >= uint64_t(engine->packetCount);
    if ((lengthPlayed || sourceEnded) && !engine->SongFinished.load())
        engine->SongFinished.store(true);
    return noErr;
}

// Each frame first moves the ramp level one step towards the target (silence while a pause waits
// for the stop, the song as it is otherwise); a frame at level 0 is silence and pulls nothing.
UInt32 Soundloom::renderFading(Reelstore *source, int16_t *frameBuffer,
                               UInt32 frames) TW_RENDER_NONBLOCKING {
    const int32_t target = pauseRequested.load(std::memory_order_acquire) ? 0 : kFullLevel;
    int32_t level = rampLevel.load(std::memory_order_relaxed);
    UInt32 pulled = 0;
    for (UInt32 k = 0; k < frames; ++k) {
        if (level != target)
            level += level < target ? 1 : -1;
        int16_t left = 0, right = 0;
        if (level != 0) {
            if (source) {
                left = int16_t(source->getNextPacket());
                right = int16_t(source->getNextPacket());
            }
            ++pulled;
            if (level != kFullLevel) {
                left = rampSample(left, level);
                right = rampSample(right, level);
            }
        }
        frameBuffer[2 * size_t(k)] = left;
        frameBuffer[2 * size_t(k) + 1] = right;
    }
    rampLevel.store(level, std::memory_order_relaxed);
    if (level == 0 && target == 0)
        fadedOut.store(true, std::memory_order_release);
    return pulled;
}

void sessionInterruptionListener(void *inClientData, UInt32 inInterruption) {
    (void)inClientData;
    if (inInterruption == kAudioSessionBeginInterruption)
        Log("begin interuption");
    else if (inInterruption == kAudioSessionEndInterruption)
        Log("end interuption");
}

void sessionPropertyListener(void *inClientData, AudioSessionPropertyID inID, UInt32 inDataSize,
                             const void *inData) {
    (void)inClientData;
    (void)inID;
    (void)inDataSize;
    (void)inData;
    std::puts("property listener");
}
