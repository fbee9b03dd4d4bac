// The engine's own fades at a pause and a resume, for comparing a capture with the song it plays.
// Test process only.
#pragma once

#include "Classes/Soundloom.h"
#include "e2e_process.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace e2e {

// A sample at a ramp level, as the engine scales it.
inline int16_t engineRamp(int16_t sample, int32_t level) {
    return int16_t(std::lrintf(float(sample) * Soundloom::rampGain(level)));
}

// Empty when the capture plays every frame of the song once, in order, with silence only where
// the output paused and each pause and resume faded as the engine fades them; else what is wrong.
inline std::string songPlayedProblem(const Frames &capture, const Frames &song,
                                     std::size_t *pauses = nullptr) {
    return songWithPausesProblem(capture, song, Soundloom::kRampFrames, engineRamp, pauses);
}

} // namespace e2e
