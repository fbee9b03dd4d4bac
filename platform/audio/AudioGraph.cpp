// The output graph: its one node, its unit's formats, its life from new to disposed, and the
// registry that stops every graph at exit. The output itself is in AudioOutput.cpp. Control
// calls: main thread (a mutex per graph keeps them whole).
#include "platform/audio/AudioGraph.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/AudioSession.h"
#include "platform/foundation/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace audiooutput;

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

} // namespace

// The system's PCM sample format.
AudioStreamBasicDescription audiooutput::defaultFormat() {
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

namespace {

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
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(stopAllGraphsAtExit); });
}

OSStatus uninitializeLocked(OpaqueAUGraph *graph) {
    if (!graph->initialized)
        return noErr;
    if (graph->running) {
        stopOutput(graph);
        graph->running = false;
    }
    closeDevice(graph);
    graph->state = OutputState::silent;
    graph->silentReason.clear();
    graph->silentBuffer = {};
    graph->unit->deviceFormat = {};
    graph->initialized = false;
    return noErr;
}

OSStatus closeLocked(OpaqueAUGraph *graph) {
    uninitializeLocked(graph);
    graph->unit.reset();
    graph->isOpen = false;
    return noErr;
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
    if (inGraph->hasNode)
        return kAUGraphErr_TooManyNodes;
    inGraph->hasNode = true;
    inGraph->description = *inDescription;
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
    if (*ioDataSize < sizeof(AudioStreamBasicDescription))
        return kAudioUnitErr_InvalidPropertySize;
    std::lock_guard lock(graph->mutex);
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
    if (sdlFormatFor(format) == 0)
        return kAudioUnitErr_FormatNotSupported;
    std::lock_guard lock(graph->mutex);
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
    inGraph->sliceFrames = preferred == 0
                               ? kDefaultSliceFrames
                               : std::min(kMaxSliceFrames, std::max(kMinSliceFrames, preferred));
    inGraph->bytesPerFrame = unit.inputFormat.mBytesPerFrame;
    inGraph->channels = unit.inputFormat.mChannelsPerFrame;
    inGraph->sampleTime = 0;

    std::string whyNot;
    if (!openDevice(inGraph, "Audio output", &whyNot)) {
        useSilentOutput(inGraph, whyNot);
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
        } else if (inGraph->state == OutputState::interrupted) {
            std::printf("    output: the device was lost; nothing renders until one opens "
                        "again\n");
        } else if (inGraph->state == OutputState::device) {
            std::printf("    output: %s, driver \"%s\", %u-frame slices\n",
                        inGraph->stream ? "own PipeWire stream" : "SDL audio device",
                        inGraph->driverName.c_str(), unsigned(inGraph->sliceFrames));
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
    registerStopAtExit();
    // The render thread hands over log lines and refills without waking anyone: the log's watch
    // looks for them from now on.
    RealtimeWatchArm();
    startOutput(inGraph);
    inGraph->running = true;
    return noErr;
}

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
        std::erase(graphs, inGraph);
    }
    {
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
        if (graph->initialized && graph->state == OutputState::device &&
            graph->device == deviceID) {
            interruptOutput(graph, "SDL reported it removed");
            return true;
        }
    }
    return false;
}

AUGraphOutputsWatch AUGraphWatchOutputs(bool deviceAdded) {
    std::lock_guard registryLock(registryMutex());
    AUGraphOutputsWatch watch;
    for (OpaqueAUGraph *graph : registry()) {
        std::lock_guard lock(graph->mutex);
        if (!graph->initialized)
            continue;
        raiseRenderThread(graph);
        switch (graph->state) {
        case OutputState::device:
            if (graph->running && !deviceStillRenders(graph)) {
                interruptOutput(graph, "its callbacks stopped");
                ++watch.began;
            } else if (noticeDefaultOutputChange(graph)) {
                watch.routeChanged = true;
            }
            break;
        case OutputState::interrupted:
            if (reopenOutput(graph, "Audio output: playing again"))
                ++watch.ended;
            break;
        case OutputState::silent:
            if ((deviceAdded || soundServerPresent()) &&
                reopenOutput(graph, "Audio output: a sound server appeared, leaving the silent "
                                    "output for it"))
                watch.routeChanged = true;
            break;
        }
        watch.interrupted |= graph->state == OutputState::interrupted;
        watch.needsWatch |= (graph->state == OutputState::device && graph->running) ||
                            graph->state != OutputState::device;
    }
    if (watch.ended > 0 || watch.routeChanged)
        RealtimeWatchArm(); // the render thread runs again
    return watch;
}
