// The output graph: one output node whose unit plays through the output core
// (platform/audio/output: a PipeWire or PulseAudio stream, SDL's device, or a silent output paced
// in real time when none opens). Graph and unit calls: main thread. The render callback: the
// render thread (the output's real-time thread).
#pragma once

#include "platform/audio/CoreAudioTypes.h"

struct OpaqueAUGraph;
typedef OpaqueAUGraph *AUGraph;
struct OpaqueAudioUnit;
typedef OpaqueAudioUnit *AudioUnit;
typedef SInt32 AUNode;

typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;
typedef UInt32 AudioUnitRenderActionFlags;

struct AudioComponentDescription {
    UInt32 componentType;
    UInt32 componentSubType;
    UInt32 componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
};

// The one component there is: the output unit.
constexpr UInt32 kAudioUnitType_Output = FourCC("auou");
constexpr UInt32 kAudioUnitSubType_RemoteIO = FourCC("rioc");
constexpr UInt32 kAudioUnitManufacturer_Apple = FourCC("appl");

// The time of a slice. mSampleTime counts the frames the unit has rendered since it was
// initialized; no other field is valid.
struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt32 mFlags;
    UInt32 mReserved;
};
constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;

// The render callback. It runs on the render thread, one slice at a time, and fills
// inNumberFrames frames of ioData's one interleaved buffer in the unit's input format
// (mDataByteSize bytes). It must not block, lock, allocate or make a system call: it holds up the
// device. inBusNumber is 0. A status other than noErr plays the slice as silence.
typedef OSStatus (*AURenderCallback)(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                                     const AudioTimeStamp *inTimeStamp, UInt32 inBusNumber,
                                     UInt32 inNumberFrames, AudioBufferList *ioData);
struct AURenderCallbackStruct {
    AURenderCallback inputProc;
    void *inputProcRefCon;
};

// Marks a render callback as real-time for clang's function-effect checks and RealtimeSanitizer.
#if defined(__clang__) && __clang_major__ >= 19
#define TW_RENDER_NONBLOCKING [[clang::nonblocking]]
#else
#define TW_RENDER_NONBLOCKING
#endif

// Unit properties.
// The stream format (AudioStreamBasicDescription, 40 bytes). Input scope, element 0: the format
// the render callback's buffers hold; linear PCM, interleaved, packed, 1 to 8 channels, 8-bit
// integer, 16- or 32-bit signed integer or 32-bit float, either byte order; writable until the
// graph is initialized; all zero until set (initializing then sets 44,100 Hz 16-bit stereo).
// Output scope, element 0: the format the device was opened in, read only; zero until
// initialized.
constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
constexpr AudioUnitScope kAudioUnitScope_Global = 0;
constexpr AudioUnitScope kAudioUnitScope_Input = 1;
constexpr AudioUnitScope kAudioUnitScope_Output = 2;

// Statuses besides noErr.
constexpr OSStatus kAUGraphErr_BadArgument = -50;              // a null graph, unit or pointer
constexpr OSStatus kAUGraphErr_ComponentNotFound = -71001;     // the description names no unit
constexpr OSStatus kAUGraphErr_TooManyNodes = -71002;          // the graph holds one node
constexpr OSStatus kAUGraphErr_NodeNotFound = -71003;          // no such node in this graph
constexpr OSStatus kAUGraphErr_InvalidInput = -71004;          // the node has input 0 only
constexpr OSStatus kAUGraphErr_NotOpen = -71005;               // the graph must be open
constexpr OSStatus kAUGraphErr_NotInitialized = -71006;        // start before initialize
constexpr OSStatus kAUGraphErr_CannotDoWhileRunning = -71007;  // stop the graph first
constexpr OSStatus kAudioUnitErr_InvalidProperty = -71010;     // unknown property id
constexpr OSStatus kAudioUnitErr_InvalidScope = -71011;        // scope not input or output
constexpr OSStatus kAudioUnitErr_InvalidElement = -71012;      // element not 0
constexpr OSStatus kAudioUnitErr_InvalidPropertySize = -71013; // size not 40 (get: below 40)
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -71014;  // see the stream format above
constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -71015; // output scope, or initialized

// A new empty graph.
OSStatus NewAUGraph(AUGraph *outGraph);
// Adds the output node; its unit exists once the graph is open.
OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription *inDescription,
                        AUNode *outNode);
// Creates the node's unit. Opening an open graph does nothing.
OSStatus AUGraphOpen(AUGraph inGraph);
// The node's description and unit (either out-pointer may be null); the unit is null until open.
OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription *outDescription,
                         AudioUnit *outAudioUnit);
// Attaches the render callback to the node's input 0. Not while running.
OSStatus AUGraphSetNodeInputCallback(AUGraph inGraph, AUNode inDestNode, UInt32 inDestInputNumber,
                                     const AURenderCallbackStruct *inInputCallback);
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void *outData, UInt32 *ioDataSize);
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void *inData, UInt32 inDataSize);
// Opens the output in the unit's input format, in slices of the session's preferred length (1,024
// frames without one). When no device opens, the output is silent and paced in real time, one log
// line says why, and the status is still noErr. The graph must be open and hold its node.
// Initializing twice does nothing.
OSStatus AUGraphInitialize(AUGraph inGraph);
// Writes a description of the graph to standard output.
void CAShow(AUGraph inGraph);
// The render callback starts being called (the graph must be initialized). Starting a running
// graph leaves it running. The first start registers an exit handler that fades out and stops
// every running output before the process's exit destroys what callbacks read.
OSStatus AUGraphStart(AUGraph inGraph);
// Once it returns, no callback of this graph runs until the next start.
OSStatus AUGraphStop(AUGraph inGraph);
// While the graph runs: once it returns, every callback that real time has reached has run, on
// an output that renders in steps larger than its callbacks (the silent output); at once on the
// others. For a change of what callbacks render (a fade) to start where real time is.
OSStatus TwAUGraphRenderDue(AUGraph inGraph);
// Whether the graph's output fades a stop out itself, from where its sound server stands, and the
// start after it in: a pause is then heard soonest with the graph stopped at once and no fade of
// the callback's own. False for a graph not initialized.
bool TwAUGraphOutputFadesStops(AUGraph inGraph);
// While the graph is stopped: the frames its callbacks rendered that the output has not played
// and plays first at the next start (an output that fades its stops takes back what its server
// had not played yet); 0 while it runs.
UInt64 TwAUGraphFramesHeldBack(AUGraph inGraph);
// Stops and closes the output.
OSStatus AUGraphUninitialize(AUGraph inGraph);
// Uninitializes if needed and disposes of the unit.
OSStatus AUGraphClose(AUGraph inGraph);
// Closes if needed and frees the graph.
OSStatus DisposeAUGraph(AUGraph inGraph);
