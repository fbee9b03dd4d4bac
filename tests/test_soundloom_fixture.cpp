// Small fixtures for Soundloom's tests and benchmark: a WAV file of known samples and a song
// source opened on it. Main thread.
#include "tests/test_soundloom_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

namespace {

void put32(std::vector<char> &out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}
void putText(std::vector<char> &out, const char *text) {
    for (; *text; ++text)
        out.push_back(*text);
}
void put16(std::vector<char> &out, uint16_t value) {
    out.push_back(char(value & 0xff));
    out.push_back(char(value >> 8));
}

} // namespace

std::string writeTestSong(const std::string &name, uint32_t frames) {
    return writeSong(name, frames, [](uint64_t frame, int channel) {
        return channel == 0 ? songSample(frame) : int16_t(-songSample(frame));
    });
}

std::string writeSong(const std::string &name, uint32_t frames,
                      const std::function<int16_t(uint64_t frame, int channel)> &sample) {
    // One file per process: ctest runs tests of one suite side by side.
    const std::string path =
        (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
    std::vector<char> out;
    const uint32_t dataBytes = frames * 4;
    putText(out, "RIFF");
    put32(out, 36 + dataBytes);
    putText(out, "WAVEfmt ");
    put32(out, 16);
    put16(out, 1);         // PCM
    put16(out, 2);         // channels
    put32(out, 44100);     // frames per second
    put32(out, 44100 * 4); // bytes per second
    put16(out, 4);         // bytes per frame
    put16(out, 16);        // bits per sample
    putText(out, "data");
    put32(out, dataBytes);
    out.reserve(out.size() + dataBytes);
    for (uint32_t k = 0; k < frames; ++k) {
        put16(out, uint16_t(sample(k, 0)));
        put16(out, uint16_t(sample(k, 1)));
    }
    std::ofstream(path, std::ios::binary).write(out.data(), std::streamsize(out.size()));
    return path;
}

std::shared_ptr<Reelstore> openTestSong(const std::string &path) {
    auto source = std::make_shared<Reelstore>();
    source->init();
    source->openExt(path);
    return source;
}
