// A recording double of the audio session and output graph, linked in place of the real ones.
// Main thread.
#include "tests/test_soundloom_platform_double.h"

#include <cstdio>
#include <cstring>

namespace {

// The one double is allocated once and never deleted here, so code that runs during static
// destruction can still reach it. A reset assigns over this same object, so a reference taken
// before a reset stays valid and sees the fresh state.
PlatformDouble *current = new PlatformDouble;
// Only the addresses of these two bytes matter: they give two distinct non-null handles, and
// nothing here reads or writes through them.
char graphStorage, unitStorage;

// Spells a four-character code from its most significant byte down, shifting by 24, 16, 8 and 0
// bits: 0x61636174 becomes "acat".
std::string code(UInt32 value) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += char((value >> shift) & 0xff);
    return text;
}

// The order matters: the line is written first, then the hook runs, then the failure is looked up.
// A hook thus finds its own call last in calls and can still make that very call fail. It must not
// reset the double or replace onCall, which would destroy the function being run.
OSStatus record(const std::string &name, const std::string &arguments = "") {
    PlatformDouble &d = platformDouble();
    d.calls.push_back(arguments.empty() ? name : name + " " + arguments);
    if (d.onCall)
        d.onCall(name);
    // The name alone is the key, so one entry fails every call of that function, whatever its
    // arguments: both AudioUnitGetProperty reads of a set-up, for instance.
    const auto failure = d.failing.find(name);
    return failure == d.failing.end() ? noErr : failure->second;
}

// Any handle other than the double's own is written as "null", which is how a graph that was never
// made shows up in the later lines.
std::string graphName(AUGraph graph) {
    return graph == doubleGraph() ? "graph" : "null";
}

} // namespace

PlatformDouble &platformDouble() {
    return *current;
}
// Besides calls, failures and the hook, this clears the captured listeners, callback and format,
// and puts the category back to SoloAmbientSound.
void resetPlatformDouble() {
    *current = PlatformDouble{};
}
AUGraph doubleGraph() {
    return reinterpret_cast<AUGraph>(&graphStorage);
}
AudioUnit doubleUnit() {
    return reinterpret_cast<AudioUnit>(&unitStorage);
}

OSStatus AudioSessionInitialize(CFRunLoopRef inRunLoop, CFStringRef inRunLoopMode,
                                AudioSessionInterruptionListener inInterruptionListener,
                                void *inClientData) {
    // The listener and its client data are kept before the status is decided, so they are captured
    // even when the call is made to fail.
    PlatformDouble &d = platformDouble();
    d.interruptionListener = inInterruptionListener;
    d.interruptionClientData = inClientData;
    return record("AudioSessionInitialize", std::string(inRunLoop ? "loop" : "null") + " " +
                                                (inRunLoopMode ? "mode" : "null"));
}

OSStatus AudioSessionSetProperty(AudioSessionPropertyID inID, UInt32 inDataSize,
                                 const void *inData) {
    // Stays empty for a property other than the two below, whose line then ends in the blank after
    // the size.
    std::string value;
    if (inID == kAudioSessionProperty_AudioCategory) {
        UInt32 category;
        std::memcpy(&category, inData, 4);
        value = code(category);
        // The category is stored before record() looks up the failure, so the failure has to be
        // asked for here as well. Without this a failed set would still be read back as if it had
        // been taken.
        if (!platformDouble().failing.count("AudioSessionSetProperty"))
            platformDouble().category = category;
    } else if (inID == kAudioSessionProperty_PreferredHardwareIOBufferDuration) {
        Float32 seconds;
        std::memcpy(&seconds, inData, 4);
        char text[32];
        // Nine significant digits tell any two Float32 values apart, so the text shows the exact
        // float passed: 0.0025f is written as 0.00249999994.
        std::snprintf(text, sizeof text, "%.9g", double(seconds));
        value = text;
    }
    return record("AudioSessionSetProperty",
                  code(inID) + " " + std::to_string(inDataSize) + " " + value);
}

OSStatus AudioSessionGetProperty(AudioSessionPropertyID inID, UInt32 *ioDataSize, void *outData) {
    // The size is written down as the caller passed it, before a successful read overwrites it.
    const std::string arguments = code(inID) + " " + std::to_string(*ioDataSize);
    const OSStatus status = record("AudioSessionGetProperty", arguments);
    // For any other property a successful call writes nothing, and the caller's buffer and size
    // stay as they were.
    if (status == noErr && inID == kAudioSessionProperty_AudioCategory) {
        std::memcpy(outData, &platformDouble().category, 4);
        *ioDataSize = 4;
    }
    return status;
}

OSStatus AudioSessionAddPropertyListener(AudioSessionPropertyID inID,
                                         AudioSessionPropertyListener inProc, void *inClientData) {
    platformDouble().propertyListener = inProc;
    platformDouble().propertyClientData = inClientData;
    return record("AudioSessionAddPropertyListener", code(inID));
}

OSStatus AudioSessionSetActive(Boolean active) {
    return record("AudioSessionSetActive", std::to_string(int(active)));
}

UInt32 TwAudioSessionPreferredBufferFrames(Float64) {
    return 0;
}

OSStatus NewAUGraph(AUGraph *outGraph) {
    // The status comes first because a failure must yield a null handle, which the following steps
    // then record as "null".
    const OSStatus status = record("NewAUGraph");
    *outGraph = status == noErr ? doubleGraph() : nullptr;
    return status;
}

// A successful call gives node 7 and a failed one node 0, so later lines show which of the two the
// engine passed on.
OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription *d, AUNode *outNode) {
    const OSStatus status =
        record("AUGraphAddNode",
               graphName(inGraph) + " " + code(d->componentType) + " " + code(d->componentSubType) +
                   " " + code(d->componentManufacturer) + " " + std::to_string(d->componentFlags) +
                   " " + std::to_string(d->componentFlagsMask));
    *outNode = status == noErr ? 7 : 0;
    return status;
}

OSStatus AUGraphOpen(AUGraph inGraph) {
    return record("AUGraphOpen", graphName(inGraph));
}

OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription *outDescription,
                         AudioUnit *outAudioUnit) {
    // The words "description" and "unit" record which out pointers were not null. The description
    // itself is never filled in, and on failure the caller's unit is left untouched.
    const OSStatus status =
        record("AUGraphNodeInfo", graphName(inGraph) + " " + std::to_string(inNode) +
                                      (outDescription ? " description" : "") +
                                      (outAudioUnit ? " unit" : ""));
    if (status == noErr && outAudioUnit)
        *outAudioUnit = doubleUnit();
    return status;
}

OSStatus AUGraphSetNodeInputCallback(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber,
                                     const AURenderCallbackStruct *inInputCallback) {
    // The struct is copied, so it may be a local of the caller; like the listeners, it is kept
    // even when the call fails.
    platformDouble().callback = *inInputCallback;
    return record("AUGraphSetNodeInputCallback", graphName(inGraph) + " " +
                                                     std::to_string(inDestNode) + " " +
                                                     std::to_string(inDestInputNumber));
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void *outData, UInt32 *ioDataSize) {
    const OSStatus status = record(
        "AudioUnitGetProperty", std::string(inUnit == doubleUnit() ? "unit" : "null") + " " +
                                    std::to_string(inID) + " " + std::to_string(inScope) + " " +
                                    std::to_string(inElement) + " " + std::to_string(*ioDataSize));
    // Whatever property, scope or element is asked for, the answer is the stored input format: all
    // zeros until a set succeeds. Its 40 bytes are one Float64 and eight UInt32 fields.
    if (status == noErr) {
        std::memcpy(outData, &platformDouble().inputFormat, 40);
        *ioDataSize = 40;
    }
    return status;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void *inData, UInt32 inDataSize) {
    const OSStatus status = record(
        "AudioUnitSetProperty", std::string(inUnit == doubleUnit() ? "unit" : "null") + " " +
                                    std::to_string(inID) + " " + std::to_string(inScope) + " " +
                                    std::to_string(inElement) + " " + std::to_string(inDataSize));
    // A failed set leaves the stored format alone, so the next read still returns the earlier one.
    if (status == noErr)
        std::memcpy(&platformDouble().inputFormat, inData, 40);
    return status;
}

OSStatus AUGraphInitialize(AUGraph inGraph) {
    return record("AUGraphInitialize", graphName(inGraph));
}
// There is no status to return, so an entry in failing has no effect here, though the hook still
// runs.
void CAShow(AUGraph inGraph) {
    record("CAShow", graphName(inGraph));
}
OSStatus AUGraphStart(AUGraph inGraph) {
    return record("AUGraphStart", graphName(inGraph));
}
OSStatus AUGraphStop(AUGraph inGraph) {
    return record("AUGraphStop", graphName(inGraph));
}
// Nothing renders ahead here: the call is not written down, so that the sequences stay those of
// the graph's own steps.
OSStatus TwAUGraphRenderDue(AUGraph) {
    return noErr;
}
// The double's output fades nothing itself: the engine's own fades are the ones it records.
bool TwAUGraphOutputFadesStops(AUGraph) {
    return false;
}
// Like the other queries that answer with a constant, this adds no line to calls and never runs
// the hook.
UInt64 TwAUGraphFramesHeldBack(AUGraph) {
    return 0;
}
OSStatus AUGraphUninitialize(AUGraph inGraph) {
    return record("AUGraphUninitialize", graphName(inGraph));
}
OSStatus AUGraphClose(AUGraph inGraph) {
    return record("AUGraphClose", graphName(inGraph));
}
OSStatus DisposeAUGraph(AUGraph inGraph) {
    return record("DisposeAUGraph", graphName(inGraph));
}

bool AUGraphOutputDeviceRemoved(UInt32) {
    return false;
}
int AUGraphReopenOutputs(bool) {
    return 0;
}
bool AUGraphAnyOutputLost() {
    return false;
}
