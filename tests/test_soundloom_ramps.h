// Finding a song in a capture of the output whose pauses fade out and whose resumes fade in: the
// song's frames as they are outside the ramps, each ramp's frames scaled exactly, silence between,
// nothing lost or repeated. Shared by the engine's tests and the end-to-end tests; test threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace ramps {

// A sample at a ramp level (1 to rampFrames), as the output scales it.
using Scale = std::function<int16_t(int16_t sample, int32_t level)>;

// Where the song was found: capture frames of its first frame, of each fade-out's and each
// fade-in's first frame, and just past its last frame. problem is empty when the capture is
// silence, the song from its first sounding frame on (that frame as it is), and silence; where
// it stops, rampFrames frames fade out, silence follows, and rampFrames frames fade in, on the
// very next song frames.
struct Playthrough {
    std::string problem;
    size_t first = 0;
    std::vector<size_t> fadeOuts;
    std::vector<size_t> fadeIns;
    size_t end = 0;
};

// capture and song are interleaved stereo samples, left first; frames counts their frames.
inline Playthrough findSongWithFades(const int16_t *capture, size_t captureFrames,
                                     const int16_t *song, size_t songFrames, int32_t rampFrames,
                                     const Scale &scale) {
    Playthrough found;
    const size_t ramp = size_t(rampFrames);
    auto songAt = [&](size_t n, int channel) -> int16_t {
        return n < songFrames ? song[2 * n + size_t(channel)] : int16_t(0);
    };
    auto silent = [&](size_t i) { return capture[2 * i] == 0 && capture[2 * i + 1] == 0; };
    auto exact = [&](size_t i, size_t n) {
        return i < captureFrames && capture[2 * i] == songAt(n, 0) &&
               capture[2 * i + 1] == songAt(n, 1);
    };
    auto scaled = [&](size_t i, size_t n, int32_t level) {
        return i < captureFrames && capture[2 * i] == scale(songAt(n, 0), level) &&
               capture[2 * i + 1] == scale(songAt(n, 1), level);
    };

    size_t n = 0;
    while (n < songFrames && song[2 * n] == 0 && song[2 * n + 1] == 0)
        ++n;
    size_t i = 0;
    while (i < captureFrames && silent(i))
        ++i;
    if (n == songFrames || i == captureFrames) {
        found.problem = "no sound in the capture or in the song";
        return found;
    }
    found.first = i;
    if (!exact(i, n)) {
        found.problem = "the song's first sounding frame is not played as it is";
        return found;
    }
    while (n < songFrames) {
        const size_t regionStart = n;
        while (n < songFrames && exact(i, n))
            ++i, ++n;
        if (n >= songFrames)
            break;
        // A pause: its fade-out may have begun up to a ramp earlier, on frames it left unchanged.
        bool fitted = false;
        const size_t lowest = std::max(regionStart, n >= ramp ? n - ramp : 0);
        for (size_t p = n + 1; p-- > lowest && !fitted;) {
            const size_t out = i - (n - p);
            bool fades = true;
            for (size_t k = 0; k < ramp && fades; ++k)
                fades = scaled(out + k, p + k, int32_t(ramp - k));
            if (!fades)
                continue;
            size_t sound = out + ramp;
            while (sound < captureFrames && silent(sound))
                ++sound;
            // The fade-in's first frames may have come out as silence.
            const size_t earliest = std::max(out + ramp, sound >= ramp ? sound - ramp : 0);
            for (size_t in = sound + 1; in-- > earliest && !fitted;) {
                bool rises = true;
                for (size_t k = 0; k < ramp && rises; ++k)
                    rises = scaled(in + k, p + ramp + k, int32_t(k + 1));
                const size_t next = p + 2 * ramp;
                const size_t confirm =
                    std::min<size_t>(64, songFrames > next ? songFrames - next : 0);
                for (size_t k = 0; k < confirm && rises; ++k)
                    rises = exact(in + ramp + k, next + k);
                if (rises) {
                    found.fadeOuts.push_back(out);
                    found.fadeIns.push_back(in);
                    i = in + ramp;
                    n = next;
                    fitted = true;
                }
            }
        }
        if (!fitted) {
            found.problem = "capture frame " + std::to_string(i) + ": song frame " +
                            std::to_string(n) + " is neither played as it is nor faded";
            return found;
        }
    }
    found.end = i;
    for (; i < captureFrames; ++i)
        if (!silent(i)) {
            found.problem = "sound after the song's end, at capture frame " + std::to_string(i);
            return found;
        }
    return found;
}

// The largest difference between neighbouring frames' samples of a channel, over frames
// [from, to) of interleaved stereo samples.
inline int largestStep(const int16_t *samples, size_t from, size_t to) {
    int largest = 0;
    for (size_t i = from; i + 1 < to; ++i)
        for (int channel = 0; channel < 2; ++channel)
            largest = std::max(largest, std::abs(int(samples[2 * (i + 1) + size_t(channel)]) -
                                                 int(samples[2 * i + size_t(channel)])));
    return largest;
}

} // namespace ramps
