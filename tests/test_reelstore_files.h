// The sound files the song source's tests with the real readers play, made at test time.
// Test thread.
#pragma once

#include "tests/test_audio_file_fixtures.h"

#include <map>
#include <string>

namespace {

// The files, made once per run: a minute of sound at 44,100 and 48,000 Hz, the first as MP3
// too, and one second at 44,100 Hz.
const std::string &Fixture(const std::string &name) {
    static std::map<std::string, std::string> made;
    auto found = made.find(name);
    if (found != made.end())
        return found->second;
    std::string path = fixtures::tempPath(name);
    if (name == "minute-44100.wav") {
        fixtures::writeWav(path, 44100, 2, fixtures::sourceSignal(44100, 2, 60 * 44100));
    } else if (name == "minute-48000.wav") {
        fixtures::writeWav(path, 48000, 2, fixtures::sourceSignal(48000, 2, 60 * 48000));
    } else if (name == "second-44100.wav") {
        fixtures::writeWav(path, 44100, 2, fixtures::sourceSignal(44100, 2, 44100));
    } else if (name == "minute.mp3") {
        fixtures::run("lame --quiet -b 128 '" + Fixture("minute-44100.wav") + "' '" + path + "'");
    }
    return made[name] = path;
}

} // namespace
