// The output graph: its one node, its unit's formats, and its life from new to disposed, over the
// output core (platform/audio/output). Control calls: main thread (a mutex per graph keeps them
// whole); renderSlice: the render thread.
#include "platform/audio/AudioGraph.h"

#include "platform/audio/AudioSession.h"
#include "platform/audio/output/OutputCore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Runs a graph of at most one output node, moving it through open, initialized and running and
// back. Opening creates the node's unit, whose input format can be set until initialization;
// initializing creates the output from that format, and starting lets it call renderSlice, which
// passes each slice to the client's input callback. Control calls take the graph's mutex, while
// renderSlice reads the graph without it, so what it reads is set before the output starts and the
// output is destroyed before the unit. A registry of live graphs lets the property calls, which
// are given only a unit, find the graph and its mutex.
struct OpaqueAudioUnit {
    AudioStreamBasicDescription inputFormat{};  // what the render callback's buffers hold
    AudioStreamBasicDescription deviceFormat{}; // what the output was opened in
};

struct OpaqueAUGraph {
    std::mutex mutex; // control calls only; the render thread never takes it

    bool hasNode = false;
    AudioComponentDescription description{};
    // Belongs to the node, not the unit, so it may be set before the graph is opened and survives
    // closing it.
    AURenderCallbackStruct inputCallback{};
    // Can be true with no node yet; a node added later then gets its unit at once.
    bool isOpen = false;
    std::unique_ptr<OpaqueAudioUnit> unit; // the node's, while open
    bool initialized = false;
    bool running = false;
    // Valid only while initialized, so callers test that flag, or running, which implies it.
    TwOutput *output = nullptr; // while initialized
    UInt32 sliceFrames = 0;     // what each render callback gets

    // Render thread only (one at a time: the output renders one slice at a time).
    Float64 sampleTime = 0;
};

namespace {

constexpr AUNode kOutputNode = 1;
// Used when the session states no preference; at 44100 Hz, 1024 frames last about 23 ms.
constexpr UInt32 kDefaultSliceFrames = 1024;
constexpr UInt32 kMaxSliceFrames = 8192;
constexpr UInt32 kMinSliceFrames = 16;

// Every graph not yet disposed, so that the process's exit can stop them. Never destroyed: it must
// outlive every other static object.
std::mutex &registryMutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}
// Guarded by registryMutex(), which callers must hold for as long as they use the returned
// reference.
std::vector<OpaqueAUGraph *> &registry() {
    static auto *graphs = new std::vector<OpaqueAUGraph *>;
    return *graphs;
}

// A manufacturer of 0 is accepted as leaving the choice open; type and subtype must match exactly.
bool isOutputComponent(const AudioComponentDescription &d) {
    return d.componentType == kAudioUnitType_Output &&
           d.componentSubType == kAudioUnitSubType_RemoteIO &&
           (d.componentManufacturer == kAudioUnitManufacturer_Apple ||
            d.componentManufacturer == 0);
}

} // namespace

namespace {

// One slice on the render thread: the callback fills the buffer in place; false plays silence.
bool renderSlice(void *context, uint8_t *data, UInt32 frames) {
    auto *graph = static_cast<OpaqueAUGraph *>(context);
    const OpaqueAudioUnit &unit = *graph->unit;
    // With 16-bit interleaved stereo a frame is 4 bytes, so 1024 frames make 4096 bytes.
    const UInt32 byteCount = frames * unit.inputFormat.mBytesPerFrame;
    // The list has a single buffer holding all the channels and pointing at the output's own
    // memory, so nothing is copied after the callback.
    AudioBufferList list{1, {{unit.inputFormat.mChannelsPerFrame, byteCount, data}}};
    AudioTimeStamp timeStamp{};
    timeStamp.mSampleTime = graph->sampleTime;
    timeStamp.mRateScalar = 1.0;
    timeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    const AURenderCallbackStruct &callback = graph->inputCallback;
    // Starts as a failure, so that a graph without a callback plays silence.
    OSStatus status = -1;
    if (callback.inputProc)
        status = callback.inputProc(callback.inputProcRefCon, &flags, &timeStamp, 0, frames, &list);
    // Advances even when the callback fails, so the sample time counts the frames asked for and
    // silent slices leave no gap: after three slices of 1024 it is 3072.
    graph->sampleTime += frames;
    return status == noErr;
}

// The caller holds the graph's mutex. The early return also protects the unit access below, since
// only an initialized graph is sure to have a unit.
OSStatus uninitializeLocked(OpaqueAUGraph *graph) {
    if (!graph->initialized)
        return noErr;
    graph->running = false;
    // The output goes first, while the unit and the callback that renderSlice reads are still in
    // place.
    TwOutputDestroy(graph->output);
    graph->output = nullptr;
    graph->unit->deviceFormat = {};
    graph->initialized = false;
    return noErr;
}

// The caller holds the graph's mutex. The output must be gone before the unit is freed, because
// renderSlice dereferences the unit. The node and its callback stay, so the graph can be opened
// again, but with a new unit whose format is unset.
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

// For CAShow. CD-quality PCM reads: 'lpcm' 44100 Hz, 2 channels, 16-bit signed integer,
// interleaved, little-endian.
std::string describeFormat(const AudioStreamBasicDescription &f) {
    if (f.mFormatID == 0 && f.mSampleRate == 0)
        return "not set";
    // snprintf cuts a longer text to fit and still terminates it.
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

// The caller owns the graph and ends it with DisposeAUGraph. It is registered before the handle is
// given out, so its unit can be found as soon as there is one.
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
    // A graph takes one node for its whole life, as nothing here clears hasNode.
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
    // Opening again keeps the existing unit, and with it the format already set and any pointer a
    // caller holds to it.
    if (inGraph->hasNode && !inGraph->unit)
        inGraph->unit = std::make_unique<OpaqueAudioUnit>();
    return noErr;
}

// Either result may be null when it is not wanted. The unit is null until the graph is open; it
// still belongs to the graph, and AUGraphClose or DisposeAUGraph ends it.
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
    // renderSlice reads the callback without the mutex, so it must not change while slices may be
    // rendering. A stopped graph accepts a new one, even when initialized.
    if (inGraph->running)
        return kAUGraphErr_CannotDoWhileRunning;
    inGraph->inputCallback = *inInputCallback;
    return noErr;
}

// The unit's graph, found by the unit: units live inside their graph.
static OpaqueAUGraph *graphOfUnit(AudioUnit unit) {
    // The registry's mutex is released on return, before callers lock the graph's own, so the two
    // are not held together.
    std::lock_guard lock(registryMutex());
    for (OpaqueAUGraph *graph : registry())
        if (graph->unit.get() == unit)
            return graph;
    return nullptr;
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void *outData, UInt32 *ioDataSize) {
    // A null unit is turned away before the search, because it would match a graph that has not
    // been opened.
    OpaqueAUGraph *graph = inUnit ? graphOfUnit(inUnit) : nullptr;
    if (!graph || !outData || !ioDataSize)
        return kAUGraphErr_BadArgument;
    if (inID != kAudioUnitProperty_StreamFormat)
        return kAudioUnitErr_InvalidProperty;
    if (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    if (inElement != 0)
        return kAudioUnitErr_InvalidElement;
    // A larger buffer is accepted, and the size actually written is reported back; the set call
    // wants the exact size.
    if (*ioDataSize < sizeof(AudioStreamBasicDescription))
        return kAudioUnitErr_InvalidPropertySize;
    std::lock_guard lock(graph->mutex);
    // Input scope gives the format set by the client, output scope the one the output was opened
    // in, which is all zeros while the graph is not initialized.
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
    // The output scope can be read but not set; AUGraphInitialize fills it from the input format.
    if (inScope == kAudioUnitScope_Output)
        return kAudioUnitErr_PropertyNotWritable;
    if (inDataSize != sizeof(AudioStreamBasicDescription))
        return kAudioUnitErr_InvalidPropertySize;
    // Copied into a local first, so the checks work on a properly aligned value and a refused
    // format leaves the unit unchanged.
    AudioStreamBasicDescription format;
    std::memcpy(&format, inData, sizeof format);
    if (!TwOutputCanPlay(format))
        return kAudioUnitErr_FormatNotSupported;
    std::lock_guard lock(graph->mutex);
    // The output was created with the old format, so the graph must be uninitialized before a new
    // one is accepted.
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
    // A second call succeeds without creating another output, which would lose the first.
    if (inGraph->initialized)
        return noErr;
    // Open but without a node: there is nothing to play through.
    if (!inGraph->unit)
        return kAUGraphErr_NodeNotFound;
    OpaqueAudioUnit &unit = *inGraph->unit;
    // A client that set no format gets the system's PCM format, which it can then read back from
    // the input scope.
    if (unit.inputFormat.mFormatID == 0)
        unit.inputFormat = TwSystemPCMFormat();
    unit.deviceFormat = unit.inputFormat;
    const UInt32 preferred = TwAudioSessionPreferredBufferFrames(unit.inputFormat.mSampleRate);
    // No preference gives 1024 frames; others are held between 16 and 8192, so 10 becomes 16, 4096
    // stays and 20000 becomes 8192.
    inGraph->sliceFrames = preferred == 0
                               ? kDefaultSliceFrames
                               : std::min(kMaxSliceFrames, std::max(kMinSliceFrames, preferred));
    // Only initialization resets the clock, so stopping and starting again carries the sample time
    // on.
    inGraph->sampleTime = 0;
    TwOutputClient client;
    client.format = unit.inputFormat;
    client.sliceFrames = inGraph->sliceFrames;
    client.renderSlice = renderSlice;
    // The output keeps a plain pointer to the graph, so it has to be destroyed before the graph,
    // as DisposeAUGraph does through closeLocked.
    client.context = inGraph;
    inGraph->output = TwOutputCreate(client);
    inGraph->initialized = true;
    return noErr;
}

void CAShow(AUGraph inGraph) {
    if (!inGraph) {
        std::printf("Audio graph: none\n");
        // Flushed because stdout is fully buffered when it is not a terminal, and the text would
        // otherwise appear late.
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
        if (!inGraph->initialized)
            std::printf("    output: not open until the graph is initialized\n");
        else
            std::printf("    output: %s\n", TwOutputDescribe(inGraph->output).c_str());
    }
    std::fflush(stdout);
}

OSStatus AUGraphStart(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    if (!inGraph->initialized)
        return kAUGraphErr_NotInitialized;
    // Starting a running graph succeeds and leaves the output alone.
    if (inGraph->running)
        return noErr;
    TwOutputStart(inGraph->output);
    inGraph->running = true;
    return noErr;
}

OSStatus AUGraphStop(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    // Stopping a graph that is not running also succeeds. The output is kept, so AUGraphStart can
    // resume without initializing again.
    if (inGraph->running) {
        TwOutputStop(inGraph->output);
        inGraph->running = false;
    }
    return noErr;
}

OSStatus TwAUGraphRenderDue(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    // Does nothing, and still reports success, unless the graph is running.
    if (inGraph->running)
        TwOutputRenderDue(inGraph->output);
    return noErr;
}

bool TwAUGraphOutputFadesStops(AUGraph inGraph) {
    if (!inGraph)
        return false;
    std::lock_guard lock(inGraph->mutex);
    // Asks only an initialized graph, running or not; without an output the answer is false.
    return inGraph->initialized && TwOutputFadesStops(inGraph->output);
}

UInt64 TwAUGraphFramesHeldBack(AUGraph inGraph) {
    if (!inGraph)
        return 0;
    std::lock_guard lock(inGraph->mutex);
    // Answers only for a graph that is initialized but stopped; while it runs, or has no output,
    // the count is 0.
    return inGraph->initialized && !inGraph->running ? TwOutputFramesHeldBack(inGraph->output) : 0;
}

OSStatus AUGraphUninitialize(AUGraph inGraph) {
    if (!inGraph)
        return kAUGraphErr_BadArgument;
    std::lock_guard lock(inGraph->mutex);
    // Also ends a running graph without a prior AUGraphStop. It stays open with its unit and input
    // format, ready to be initialized again.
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
        // Taken off the registry first, so that no new property call can find the unit while it is
        // being torn down.
        std::erase(graphs, inGraph);
    }
    {
        // The inner scope releases the mutex before the delete below, since destroying a locked
        // mutex is undefined. The caller must not use the graph from another thread at this point,
        // nor its handle or unit afterwards.
        std::lock_guard lock(inGraph->mutex);
        closeLocked(inGraph);
    }
    delete inGraph;
    return noErr;
}
