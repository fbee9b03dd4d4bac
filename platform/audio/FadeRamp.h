// The one fade ramp of every stop and start of sound (a pause, a resume, a quit): its length and
// its gains. Any thread: the table is made before main and only read after.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

// kTwRampFrames frames (10 ms at 44,100 Hz) of a raised-cosine gain. Ramp levels run from 0
// (silence) to kTwFullLevel (the sound as it is); a fade-out plays its frames at levels
// kTwRampFrames down to 1, a fade-in at levels 1 up to kTwRampFrames.
inline constexpr int32_t kTwRampFrames = 441;
inline constexpr int32_t kTwFullLevel = kTwRampFrames + 1;

// The gain of a ramp level, 0 at level 0 and 1 at kTwFullLevel.
inline float TwRampGain(int32_t level) {
    return float(0.5 - 0.5 * std::cos(std::numbers::pi * double(level) / double(kTwFullLevel)));
}

// TwRampGain of every level, 0 to kTwFullLevel, for the render threads to read.
inline const std::array<float, kTwFullLevel + 1> kTwRampGains = [] {
    std::array<float, kTwFullLevel + 1> gains{};
    for (int32_t level = 0; level <= kTwFullLevel; ++level)
        gains[size_t(level)] = TwRampGain(level);
    return gains;
}();
