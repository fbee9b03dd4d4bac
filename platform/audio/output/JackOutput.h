// The JACK backend (kTwJackBackend, declared in OutputBackend.h): one client of a running JACK
// server with one output port per channel. TwJackDeinterleave: the client's process thread.
#pragma once

#include "platform/audio/CoreAudioTypes.h"

#include <cstdint>

// Splits interleaved 16-bit frames into one float buffer per channel, each sample as
// sample / 32768: exact, so that a recorder's lrintf(x * 32768) gives every sample back.
void TwJackDeinterleave(const int16_t *frames, UInt32 count, float *const *channels,
                        UInt32 channelCount);
