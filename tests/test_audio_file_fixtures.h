// Fixtures for the audio file service tests: small sound files made at test time (our own WAV
// writer, then sox, flac and lame), independent decodes (mpg123, sox) and a reader loop.
// Test thread only.
#pragma once

#include "platform/audio/file/AudioFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace fixtures {

// A directory of this test process's own, removed when the process ends.
inline const std::string &tempDir() {
    struct Dir {
        std::string path;
        Dir() {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "tw-audiofile-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                std::perror("mkdtemp");
                std::abort();
            }
            path = pattern;
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Dir dir;
    return dir.path;
}

inline std::string tempPath(const std::string &name) {
    return tempDir() + "/" + name;
}

// Runs a shell command; fails the test when it does not exit with 0.
inline void run(const std::string &command) {
    int status = std::system((command + " 2>/dev/null").c_str());
    ASSERT_EQ(status, 0) << command;
}

inline std::vector<uint8_t> readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<int16_t> readSamples(const std::string &path) {
    std::vector<uint8_t> bytes = readBytes(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline void writeBytes(const std::string &path, const void *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), std::streamsize(size));
}

// A few seconds of music-like sound: a chord per channel with a slow tremolo, different on the
// left and the right so that a swap shows, and a tone of its own in each further channel.
// Interleaved, `channels` per frame.
inline std::vector<int16_t> sourceSignal(int rate, int channels, size_t frames) {
    std::vector<int16_t> samples(frames * size_t(channels));
    const double pi = 3.14159265358979323846;
    for (size_t n = 0; n < frames; ++n) {
        double t = double(n) / rate;
        double envelope = 0.75 + 0.25 * std::sin(2 * pi * 1.5 * t);
        double left = 0.18 * std::sin(2 * pi * 261.63 * t) + 0.12 * std::sin(2 * pi * 329.63 * t) +
                      0.08 * std::sin(2 * pi * 1567.98 * t);
        double right = 0.18 * std::sin(2 * pi * 392.0 * t) + 0.1 * std::sin(2 * pi * 523.25 * t) +
                       0.06 * std::sin(2 * pi * 3135.96 * t);
        samples[n * size_t(channels)] = int16_t(std::lround(32767 * envelope * left));
        if (channels > 1) {
            samples[n * size_t(channels) + 1] = int16_t(std::lround(32767 * envelope * right));
        }
        for (int c = 2; c < channels; ++c) {
            const double tone = 0.3 * std::sin(2 * pi * (110.0 * (c + 1) + 7.0) * t);
            samples[n * size_t(channels) + size_t(c)] = int16_t(std::lround(32767 * tone));
        }
    }
    return samples;
}

inline void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, uint16_t(v));
    put16(out, uint16_t(v >> 16));
}

// The 44-byte header of a canonical 16-bit PCM WAV file; the samples follow it.
constexpr size_t kWavHeaderBytes = 44;

inline void writeWav(const std::string &path, int rate, int channels,
                     const std::vector<int16_t> &samples) {
    std::vector<uint8_t> out;
    const uint32_t dataBytes = uint32_t(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put32(out, 36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);
    put16(out, uint16_t(channels));
    put32(out, uint32_t(rate));
    put32(out, uint32_t(rate * channels * 2));
    put16(out, uint16_t(channels * 2));
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, dataBytes);
    for (int16_t s : samples) {
        put16(out, uint16_t(s));
    }
    writeBytes(path, out.data(), out.size());
}

// Interleaved stereo from `channels`-channel samples (mono goes to both sides).
inline std::vector<int16_t> toStereo(const std::vector<int16_t> &samples, int channels) {
    if (channels == 2) {
        return samples;
    }
    std::vector<int16_t> stereo;
    stereo.reserve(samples.size() / size_t(channels) * 2);
    for (size_t i = 0; i < samples.size(); i += size_t(channels)) {
        stereo.push_back(samples[i]);
        stereo.push_back(channels > 1 ? samples[i + 1] : samples[i]);
    }
    return stereo;
}

// Converts raw 16-bit stereo at `rate` to 44,100 Hz with sox's very-high-quality converter,
// without dither: a reference the reader's own conversion should come close to.
inline std::vector<int16_t> soxTo44100(const std::vector<int16_t> &stereo, int rate,
                                       const std::string &name) {
    const std::string in = tempPath(name + ".ref-in.raw");
    const std::string out = tempPath(name + ".ref-out.raw");
    writeBytes(in, stereo.data(), stereo.size() * 2);
    run("sox -D -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c 2 '" + in +
        "' -t raw -e signed -b 16 '" + out + "' rate -v 44100");
    return readSamples(out);
}

// Signal-to-noise ratio of `got` against `ref` in dB, over samples [from, to).
inline double snrDb(const std::vector<int16_t> &ref, const std::vector<int16_t> &got, size_t from,
                    size_t to) {
    double signal = 0;
    double noise = 0;
    for (size_t i = from; i < to && i < ref.size() && i < got.size(); ++i) {
        signal += double(ref[i]) * ref[i];
        noise += (double(got[i]) - ref[i]) * (double(got[i]) - ref[i]);
    }
    return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

struct Decoded {
    OSStatus openStatus = -1;
    AudioStreamBasicDescription fileFormat{};
    SInt64 fileLength = -1;
    std::vector<int16_t> samples; // interleaved stereo at 44,100 Hz
    std::vector<UInt32> counts;   // frames each read delivered, the final 0 included
};

// Reads a file to its end through the decoding reader, asking for the sizes given in turn.
inline Decoded decodeAll(ExtAudioFileRef reader, std::initializer_list<UInt32> sizes) {
    Decoded result;
    result.openStatus = noErr;
    UInt32 size = sizeof result.fileFormat;
    EXPECT_EQ(ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileDataFormat, &size,
                                      &result.fileFormat),
              noErr);
    size = sizeof result.fileLength;
    EXPECT_EQ(ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames, &size,
                                      &result.fileLength),
              noErr);
    std::vector<UInt32> order(sizes);
    for (size_t turn = 0;; ++turn) {
        const UInt32 wanted = order[turn % order.size()];
        std::vector<int16_t> buffer(size_t(wanted) * 2);
        AudioBufferList list{1, {{2, wanted * 4, buffer.data()}}};
        UInt32 frames = wanted;
        EXPECT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
        result.counts.push_back(frames);
        EXPECT_LE(frames, wanted);
        result.samples.insert(result.samples.end(), buffer.begin(),
                              buffer.begin() + ptrdiff_t(frames) * 2);
        if (frames == 0) {
            break;
        }
    }
    return result;
}

inline Decoded decodeFile(const std::string &path, std::initializer_list<UInt32> sizes) {
    ExtAudioFileRef reader = nullptr;
    OSStatus status = ExtAudioFileOpenURL(fileURLWithPath(path), &reader);
    if (status != noErr) {
        Decoded failed;
        failed.openStatus = status;
        return failed;
    }
    Decoded result = decodeAll(reader, sizes);
    ExtAudioFileDispose(reader);
    return result;
}

// Sets the frame count of an MP3's Xing/Info tag.
inline void tagClaims(std::vector<uint8_t> &bytes, uint32_t frames) {
    for (size_t i = 0; i + 12 < std::min<size_t>(bytes.size(), 4096); ++i) {
        if (std::memcmp(&bytes[i], "Info", 4) == 0 || std::memcmp(&bytes[i], "Xing", 4) == 0) {
            for (int b = 0; b < 4; ++b) {
                bytes[i + 8 + size_t(b)] = uint8_t(frames >> (24 - 8 * b));
            }
            return;
        }
    }
    ADD_FAILURE() << "no Xing/Info tag";
}

} // namespace fixtures
