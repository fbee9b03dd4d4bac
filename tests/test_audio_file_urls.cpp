// Tests of the URLs and strings the song source hands to the audio file services.
// Test thread only.
#include "platform/foundation/CoreFoundation.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// These tests pin down ownership and null results. A URL from
// CFURLCreateFromFileSystemRepresentation is released by its caller, while fileURLWithPath hands
// out one shared URL per path, which stays usable after a release. A missing path or one with a
// zero byte inside gives no URL, and text the encoding cannot express gives no C string.
TEST(Urls, CreatedUrlHoldsThePathAndIsReleased) {
    const char *path = "/usr/share/tidewell/midnight-ride.mp3";
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                           reinterpret_cast<const uint8_t *>(path),
                                                           CFIndex(std::strlen(path)), false);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(CFURLGetFileSystemPath(url), path);
    CFRelease(url);

    EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, nullptr, 0, false),
              nullptr);
    // The length is passed separately, so all 4 bytes count as the path, where a C string would
    // end after "/a".
    const uint8_t inner[] = {'/', 'a', 0, 'b'};
    EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, inner, 4, false),
              nullptr)
        << "a zero inside a path";
    CFRelease(nullptr);
}

TEST(Urls, FileUrlsAreKeptOnePerPath) {
    CFURLRef first = fileURLWithPath(std::string("/tmp/song.mp3"));
    CFURLRef again = fileURLWithPath(std::string("/tmp/song.mp3"));
    CFURLRef other = fileURLWithPath(std::string("/tmp/other.mp3"));
    // The pointers are compared, and each call built its own string, so the match comes from the
    // path's text.
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_STREQ(CFURLGetFileSystemPath(first), "/tmp/song.mp3");
    CFRelease(first); // not the caller's: a release leaves it alone
    EXPECT_STREQ(CFURLGetFileSystemPath(again), "/tmp/song.mp3");
    EXPECT_EQ(fileURLWithPath(std::nullopt), nullptr);
    EXPECT_EQ(CFURLGetFileSystemPath(nullptr), nullptr);
}

TEST(Urls, CStrings) {
    // The bytes c3 a9 are one é in UTF-8. ASCII ends at 127, so the conversion to it below gives
    // null.
    const std::optional<std::string> path = std::string("/tmp/caf\xc3\xa9.mp3");
    EXPECT_STREQ(cStringUsingEncoding(path, defaultCStringEncoding()), path->c_str());
    EXPECT_EQ(cStringUsingEncoding(std::nullopt, defaultCStringEncoding()), nullptr);
    const NSStringEncoding ascii = 1;
    EXPECT_EQ(cStringUsingEncoding(path, ascii), nullptr);
    EXPECT_STREQ(cStringUsingEncoding(std::string("/tmp/a.mp3"), ascii), "/tmp/a.mp3");
}

} // namespace
