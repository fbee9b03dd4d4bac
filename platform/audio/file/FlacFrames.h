// FLAC frames in a FLAC file, for its length: the STREAMINFO block's total and the last frame
// whose header checks, found back from the file's end. Runs on the thread that opens a reader.
#pragma once

#include "platform/audio/file/AudioFileContent.h"

#include <cstdint>
#include <optional>

namespace audiofile {

// What a FLAC stream says of its length: its STREAMINFO's total of samples per channel (0 where
// the encoder did not know it, as on a pipe), and where the last frame whose header checks
// begins and ends in samples. The STREAMINFO can claim any total; a frame header that checks
// (its sync code, its CRC-8, the stream's channels, sample size, rate and block sizes) is the
// data's own word, which only the frames after it could make longer.
struct FlacEnding {
    uint64_t headerTotal = 0;
    std::optional<uint64_t> lastFrameStart;
    uint64_t lastFrameEnd = 0;
};

// The FLAC stream whose "fLaC" is at `begin`: null where no STREAMINFO follows it. No last frame
// where none whose header checks lies in the file's last kFlacEndScanBytes.
std::optional<FlacEnding> flacEnding(ByteWindow &bytes, uint64_t begin);

// How far back from the file's end the last frame is looked for: beyond the largest frame a
// FLAC encoder writes at the format's largest block (65,535 samples of 8 channels of 32 bits
// stored verbatim, 2 MiB), and back past a tag of that size after the frames.
constexpr uint64_t kFlacEndScanBytes = 4 * 1024 * 1024;

} // namespace audiofile
