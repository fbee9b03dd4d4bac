// Small fixtures for Soundloom's tests and benchmark: a WAV file of known samples and a song
// source opened on it. Main thread.
#pragma once

#include "Classes/Reelstore.h"
#include "Classes/Soundloom.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The left sample of frame k of every test song; the right one is its negation. Never zero, so
// that the song stands out from silence in a capture.
inline int16_t songSample(uint64_t frame) {
    return int16_t(int(frame % 32000) + 1);
}

// Writes a 44,100 Hz 16-bit stereo WAV file of `frames` frames of songSample in the temporary
// directory, under a name of this process; returns its path.
std::string writeTestSong(const std::string &name, uint32_t frames);
// The same with the samples given: sample(frame, channel), channel 0 left, 1 right.
std::string writeSong(const std::string &name, uint32_t frames,
                      const std::function<int16_t(uint64_t frame, int channel)> &sample);

// A song source made as the program makes it, with the song opened (the ring filled).
std::shared_ptr<Reelstore> openTestSong(const std::string &path);

// Soundloom with its protected fields in reach.
class OpenSoundloom : public Soundloom {
  public:
    using Soundloom::fadedOut;
    using Soundloom::graph;
    using Soundloom::outputAudioUnit;
    using Soundloom::packetCount;
    using Soundloom::pauseRequested;
    using Soundloom::rampLevel;
};
