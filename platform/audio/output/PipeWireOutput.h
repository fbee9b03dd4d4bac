// The PipeWire backend (kTwPipeWireBackend, declared in OutputBackend.h): one stream of our own on
// one connection to the server, rendered inside the server's cycle on the stream's real-time data
// thread. TwPipeWireOpen: the core's opener thread (or a benchmark's own thread).
#pragma once

#include "platform/audio/output/OutputBackend.h"

#include <memory>
#include <string>

// The latencies the stream asks of the server, in frames at the stream's rate: a short one for a
// while after each start, so that a press is heard within a short cycle, and a longer one once the
// stream plays steadily, so that the server wakes less often. Equal values keep one latency.
struct TwPipeWireLatency {
    UInt32 steadyFrames = 0;
    UInt32 startFrames = 0;
    UInt32 startMilliseconds = 0; // how long the short latency lasts after a start
};

// The latencies kTwPipeWireBackend asks for.
TwPipeWireLatency TwPipeWireDefaultLatency();

// kTwPipeWireBackend's open with the latencies given, for measuring them against each other.
std::unique_ptr<TwOutputDevice>
TwPipeWireOpen(const TwOutputSpec &spec, const TwPipeWireLatency &latency, std::string *whyNot);
