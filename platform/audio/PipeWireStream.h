// A playback stream of the program's own on the PipeWire server, rendered inside the server's
// cycle: each cycle the stream's data thread (real-time) asks the render function for the cycle's
// frames and hands them on in the same cycle, so a press is heard one cycle later at most, and each
// cycle wakes one thread of ours. libpipewire is loaded with dlopen on the first open (SDL's
// pipewire driver has loaded it already by then). PipeWireStreamOpen, Pause, Take and Close: one
// thread at a time (the main thread, or the launch's helper for an open ahead); the render
// function: the stream's data thread; Lost: any thread.
#pragma once

#include "platform/audio/CoreAudioTypes.h"

#include <cstdint>
#include <string>

struct PipeWireStream;

// Fills bytes of the buffer with the next frames (the same form as SDL's device callback).
using PipeWireRender = void (*)(void *userdata, uint8_t *buffer, int bytes);

struct PipeWireStreamSpec {
    AudioStreamBasicDescription format{}; // packed, interleaved linear PCM
    UInt32 periodFrames = 0;              // frames per render call, and the latency asked for
    std::string applicationName, iconName, mediaRole, mediaName;
};

// Connects a stream to the server's default output, paused, and waits for it to run. Until taken
// over (PipeWireStreamTake), and while paused, it plays silence. Null and a reason when the
// library or the server is not there, or (*noOutput set) when the server took the stream but
// gave it no output to play on within a second.
PipeWireStream *PipeWireStreamOpen(const PipeWireStreamSpec &spec, std::string *whyNot,
                                   bool *noOutput);

// From now on the render function gets exactly spec.periodFrames frames per call: whole periods,
// whatever the cycle's length, with what a cycle leaves over kept for the next.
void PipeWireStreamTake(PipeWireStream *stream, PipeWireRender render, void *userdata);

// Paused, the stream plays silence and the render function is not called; once a pause returns,
// no call is in progress. Frames rendered before the pause still play first.
void PipeWireStreamPause(PipeWireStream *stream, bool paused);

// True once the server dropped the stream or went away.
bool PipeWireStreamLost(const PipeWireStream *stream);

// Disconnects and frees the stream; no render call runs after it.
void PipeWireStreamClose(PipeWireStream *stream);
