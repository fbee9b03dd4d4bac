// The PulseAudio backend (kTwPulseBackend, declared in OutputBackend.h): one playback stream of our
// own on one connection to the server, rendered on libpulse's mainloop thread ("tw-pulse") into
// the server's buffer. TwPulseOpen: the core's opener thread (or a benchmark's own thread).
#pragma once

#include "platform/audio/output/OutputBackend.h"

#include <memory>
#include <string>

// The stream's buffer, in frames at the stream's rate, as asked of the server (which may round
// it): the whole latency (tlength, with the sink's own share in it), how much the server asks for
// at a time (minreq: the frames of one render call) and how much must be queued before playing
// begins (prebuf).
struct TwPulseBuffer {
    UInt32 targetFrames = 0;
    UInt32 requestFrames = 0;
    UInt32 prebufFrames = 0;
};

// The buffer kTwPulseBackend asks for at the stream's rate.
TwPulseBuffer TwPulseDefaultBuffer(UInt32 rate);

// kTwPulseBackend's open with the buffer given, for measuring buffers against each other.
std::unique_ptr<TwOutputDevice> TwPulseOpen(const TwOutputSpec &spec, const TwPulseBuffer &buffer,
                                            std::string *whyNot);
