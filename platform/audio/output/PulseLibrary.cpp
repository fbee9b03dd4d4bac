// libpulse as the PulseAudio backend uses it (see PulseLibrary.h). Any thread.
#include "platform/audio/output/PulseLibrary.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace {

// Supplies what the PulseAudio backend needs around its libpulse calls: the function table, a
// sample format mapping, a probe for a server and two time calculations. TwPulseOpen maps the
// format before it loads the table, so an unplayable format fails early. A stop feeds the result
// of TwPulseSinkReadsIn into TwPulseAfter to set its timer.
constexpr const char *kLibrary = "libpulse.so.0";

bool isSocket(const std::string &path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether PULSE_SERVER names a server that may be there: a local socket that exists, or any
// server elsewhere (which only connecting can tell).
bool serverListPresent(const char *servers) {
    std::istringstream words(servers);
    std::string word;
    while (words >> word) {
        if (word.front() == '{') { // "{machine-id}address": the address alone
            const size_t close = word.find('}');
            // "{id}unix:/run/p" leaves "unix:/run/p"; an entry with no closing brace becomes empty
            // and is skipped below.
            word = close == std::string::npos ? std::string() : word.substr(close + 1);
        }
        if (word.rfind("unix:", 0) == 0)
            word = word.substr(5);
        if (word.empty())
            continue;
        // One hit is enough. "tcp:host" counts without a check, while "/run/p" must exist as a
        // socket.
        if (word.front() != '/' || isSocket(word))
            return true;
    }
    return false;
}

} // namespace

const TwPulseLibrary *TwPulseLoad(std::string *whyNot) {
    return TwLoadLibraryOnce<TwPulseLibrary>(kLibrary, whyNot, "libpulse: ");
}

pa_sample_format_t TwPulseSampleFormat(const AudioStreamBasicDescription &f) {
    if (!IsPlayableLinearPCM(f))
        return PA_SAMPLE_INVALID;
    const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    const bool bigEndian = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    const bool isSigned = f.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    if (isFloat)
        return f.mBitsPerChannel != 32 ? PA_SAMPLE_INVALID
                                       : (bigEndian ? PA_SAMPLE_FLOAT32BE : PA_SAMPLE_FLOAT32LE);
    if (f.mBitsPerChannel == 8) // Pulse's 8-bit samples are unsigned
        return isSigned ? PA_SAMPLE_INVALID : PA_SAMPLE_U8;
    if (isSigned && f.mBitsPerChannel == 16)
        return bigEndian ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE;
    if (isSigned && f.mBitsPerChannel == 32)
        return bigEndian ? PA_SAMPLE_S32BE : PA_SAMPLE_S32LE;
    // Reached by 24-bit samples and by unsigned ones wider than 8 bits.
    return PA_SAMPLE_INVALID;
}

bool TwPulseServerPresent() {
    // The first variable that is set and not empty decides alone: a PULSE_SERVER naming only
    // missing sockets gives false, even with a socket under XDG_RUNTIME_DIR.
    if (const char *servers = std::getenv("PULSE_SERVER"); servers && *servers)
        return serverListPresent(servers);
    if (const char *runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime)
        return isSocket(std::string(runtime) + "/native");
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return isSocket(std::string(runtime) + "/pulse/native");
    return false;
}

timeval TwPulseAfter(long microseconds) {
    timeval when{};
    gettimeofday(&when, nullptr);
    const long us = when.tv_usec + microseconds;
    // Carries whole seconds: 900000 plus 200000 gives one second more and 100000 microseconds.
    return {when.tv_sec + us / 1000000, us % 1000000};
}

long TwPulseSinkReadsIn(const pa_timing_info &timing) {
    // Far above the margin onStopTiming compares with, so a stop does not wait for an idle sink.
    if (!timing.playing)
        return LONG_MAX;
    timeval now{};
    gettimeofday(&now, nullptr);
    const long age = (now.tv_sec - timing.timestamp.tv_sec) * 1000000L +
                     (now.tv_usec - timing.timestamp.tv_usec);
    // With 5000 held and an age of 3500 the answer is 1500. It can go negative, which onStopTiming
    // clamps; a clock set back counts as age zero.
    return long(timing.sink_usec) - std::max(0L, age);
}
