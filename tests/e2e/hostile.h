// What the hostile end-to-end tests share: the program under test, its run on SDL's disk driver
// with no display, a scratch folder, and the song's length as logged. Test thread only.
#pragma once

#include "e2e_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace hostile {
namespace fs = std::filesystem;
using namespace e2e;

// The program under test: the test prefix, or $TIDEWELL_E2E_PREFIX (another build's install).
inline const std::string installedPrefix = [] {
    const char *other = std::getenv("TIDEWELL_E2E_PREFIX");
    return std::string(other && *other ? other : TIDEWELL_TEST_PREFIX);
}();
inline const std::string leakSuppressions = TIDEWELL_LSAN_SUPPRESSIONS;
inline const std::string noDisplayLine = "No display found: the screen is shown in the terminal";

// A scratch folder of the hostile tests.
struct HostileScratch : e2e::Scratch {
    HostileScratch() : e2e::Scratch("tidewell-hostile") {}
};

inline std::map<std::string, std::string> runEnvironment(const std::string &capture) {
    return diskRunEnvironment(capture, false, leakSuppressions);
}

inline bool waitForCapture(Program &program, const std::string &capture, std::uintmax_t frames,
                           int timeoutMs) {
    std::uintmax_t target = fileSize(capture) + frames * 4;
    return program.waitUntil([&] { return fileSize(capture) >= target; }, timeoutMs);
}

// Sets the frame count of the song's Xing/Info tag.
inline void tagClaims(const fs::path &song, uint32_t frames) {
    std::vector<uint8_t> bytes = readAll(song);
    for (std::size_t i = 0; i + 12 < std::min<std::size_t>(bytes.size(), 8192); ++i) {
        if (std::memcmp(&bytes[i], "Info", 4) == 0 || std::memcmp(&bytes[i], "Xing", 4) == 0) {
            ASSERT_TRUE(bytes[i + 7] & 1) << "the tag has a frame count";
            for (int b = 0; b < 4; ++b)
                bytes[i + 8 + std::size_t(b)] = uint8_t(frames >> (24 - 8 * b));
            writeAll(song, bytes);
            return;
        }
    }
    FAIL() << "the song has no Xing/Info tag";
}

// The length the program logged ("N packets"), or -1.
inline long loggedLength(const std::string &log) {
    std::size_t at = log.find(" packets\n");
    if (at == std::string::npos)
        return -1;
    std::size_t start = log.rfind('\n', at);
    return std::stol(log.substr(start == std::string::npos ? 0 : start + 1));
}
} // namespace hostile
