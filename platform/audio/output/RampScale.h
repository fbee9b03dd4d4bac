// Frames scaled along the fade ramp (FadeRamp.h) in the stream's own format: the output's fade of
// a quit (OutputRender.cpp) and a backend's own fades of a stop and a start (PulseQueue.cpp). Any
// thread; it takes no lock, allocates nothing and makes no system call.
#pragma once

#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/FadeRamp.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace tw_ramp_detail {

template <typename Sample, typename LevelOf>
void scale(uint8_t *data, UInt32 frames, UInt32 channels, LevelOf &levelOf) {
    auto *samples = reinterpret_cast<Sample *>(data);
    for (UInt32 frame = 0; frame < frames; ++frame) {
        const float gain = kTwRampGains[size_t(levelOf(frame))];
        for (UInt32 c = 0; c < channels; ++c) {
            Sample &s = samples[size_t(frame) * channels + c];
            if constexpr (std::is_floating_point_v<Sample>)
                s = s * gain;
            else
                s = Sample(std::lrintf(float(s) * gain));
        }
    }
}

} // namespace tw_ramp_detail

// Whether the format can be scaled: 16- and 32-bit signed integers and 32-bit floats, in the
// processor's byte order (little-endian here).
inline bool TwRampScales(const AudioStreamBasicDescription &f) {
    if (f.mFormatFlags & kAudioFormatFlagIsBigEndian)
        return false;
    if (f.mFormatFlags & kAudioFormatFlagIsFloat)
        return f.mBitsPerChannel == 32;
    return (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) &&
           (f.mBitsPerChannel == 16 || f.mBitsPerChannel == 32);
}

// Scales frame k of the frames at data by the gain of ramp level levelOf(k) (0 to kTwFullLevel),
// each frame's level asked once and in order. False, with nothing scaled, for a format that
// TwRampScales refuses.
template <typename LevelOf>
bool TwRampScale(uint8_t *data, UInt32 frames, const AudioStreamBasicDescription &f,
                 LevelOf levelOf) {
    if (!TwRampScales(f))
        return false;
    const UInt32 channels = f.mChannelsPerFrame;
    if (f.mFormatFlags & kAudioFormatFlagIsFloat)
        tw_ramp_detail::scale<float>(data, frames, channels, levelOf);
    else if (f.mBitsPerChannel == 16)
        tw_ramp_detail::scale<int16_t>(data, frames, channels, levelOf);
    else
        tw_ramp_detail::scale<int32_t>(data, frames, channels, levelOf);
    return true;
}
