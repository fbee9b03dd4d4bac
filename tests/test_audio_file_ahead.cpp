// The decoding reader opened ahead gives the song and its log lines as an open of its own, and an
// open that finds the worker not begun opens the file itself at once. Test thread, and workers.
#include "platform/audio/file/OpenAhead.h"

#include "platform/foundation/Log.h"

#include "tests/test_audio_file_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using fixtures::Decoded;

constexpr UInt32 kFirstFill = 2097152;
constexpr UInt32 kRefill = 262144;

std::string bundleSong() {
    return std::string(TIDEWELL_SOURCE_DIR) + "/Resources/midnight-ride.mp3";
}

// 40 s whose middle is 64 KiB of noise: its open logs the bytes it skipped.
const std::string &damagedSong() {
    static const std::string path = [] {
        const std::string wav = fixtures::tempPath("ahead.wav");
        const std::string mp3 = fixtures::tempPath("ahead.mp3");
        fixtures::writeWav(wav, 44100, 2, fixtures::sourceSignal(44100, 2, 40 * 44100));
        fixtures::run("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'");
        std::vector<uint8_t> bytes = fixtures::readBytes(mp3);
        std::mt19937 noise(12);
        const size_t at = bytes.size() * 2 / 5;
        for (size_t i = at; i < at + 65536 && i < bytes.size(); ++i)
            bytes[i] = uint8_t(noise());
        fixtures::writeBytes(mp3, bytes.data(), bytes.size());
        return mp3;
    }();
    return path;
}

// The song read as the song source reads it: opened, sought to the start, then its first fill
// and its refills to the end.
Decoded readAsTheSongSource(const std::string &path) {
    ExtAudioFileRef reader = nullptr;
    const OSStatus status = ExtAudioFileOpenURL(fileURLWithPath(path), &reader);
    if (status != noErr) {
        Decoded failed;
        failed.openStatus = status;
        return failed;
    }
    EXPECT_EQ(ExtAudioFileSeek(reader, 0), noErr);
    Decoded result = fixtures::decodeAll(reader, {kFirstFill, kRefill});
    ExtAudioFileDispose(reader);
    return result;
}

// Standard error, with the log, kept in a file while it lives.
class LogCapture {
  public:
    LogCapture() : path(fixtures::tempPath("ahead-log.txt")) {
        LogFlush();
        saved = dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        ::close(fd);
    }
    std::string text() {
        LogFlush();
        dup2(saved, 2);
        ::close(saved);
        std::vector<uint8_t> bytes = fixtures::readBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    std::string path;
    int saved = -1;
};

// The log of an open and its first read between marks, the open taking work done ahead or not.
std::string logOfOpenAndFirstRead(const std::string &path, bool ahead) {
    if (ahead) {
        ExtAudioFileOpenAhead(path.c_str(), kFirstFill);
        audiofile::waitUntilAheadBegunForTesting();
    }
    LogCapture capture;
    Log("before the open");
    ExtAudioFileRef reader = nullptr;
    EXPECT_EQ(ExtAudioFileOpenURL(fileURLWithPath(path), &reader), noErr);
    EXPECT_EQ(audiofile::lastOpenTookAheadForTesting(), ahead);
    Log("after the open");
    std::vector<int16_t> buffer(size_t{kFirstFill} * 2);
    AudioBufferList list{1, {{2, kFirstFill * 4, buffer.data()}}};
    UInt32 frames = kFirstFill;
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
    Log("after the first read: %u frames", unsigned(frames));
    ExtAudioFileDispose(reader);
    return capture.text();
}

TEST(OpenAhead, TheOpenThatTakesTheWorkGivesTheSongAsItsOwnOpenDoes) {
    const Decoded own = readAsTheSongSource(bundleSong());
    ASSERT_EQ(own.openStatus, noErr);
    ASSERT_GT(own.samples.size(), size_t{kFirstFill} * 2);

    ExtAudioFileOpenAhead(bundleSong().c_str(), kFirstFill);
    audiofile::waitUntilAheadBegunForTesting();
    const Decoded taken = readAsTheSongSource(bundleSong());
    EXPECT_TRUE(audiofile::lastOpenTookAheadForTesting());
    EXPECT_EQ(taken.openStatus, noErr);
    EXPECT_EQ(taken.fileLength, own.fileLength);
    EXPECT_EQ(taken.counts, own.counts);
    EXPECT_TRUE(taken.samples == own.samples) << "the frames differ";
}

TEST(OpenAhead, AnOpenOfAnotherFileLeavesTheWorkToTheOpenOfItsOwn) {
    ExtAudioFileOpenAhead(bundleSong().c_str(), kFirstFill);
    audiofile::waitUntilAheadBegunForTesting();
    const Decoded other = fixtures::decodeFile(damagedSong(), {kRefill});
    EXPECT_FALSE(audiofile::lastOpenTookAheadForTesting());
    EXPECT_EQ(other.openStatus, noErr);
    const Decoded taken = fixtures::decodeFile(bundleSong(), {kFirstFill});
    EXPECT_TRUE(audiofile::lastOpenTookAheadForTesting());
    EXPECT_EQ(taken.openStatus, noErr);
}

TEST(OpenAhead, ALaterSeekOrAShortReadGivesWhatTheReaderItselfWould) {
    const Decoded own = fixtures::decodeFile(bundleSong(), {1000, kFirstFill});
    ExtAudioFileOpenAhead(bundleSong().c_str(), kFirstFill);
    audiofile::waitUntilAheadBegunForTesting();
    // Reads shorter than the frames read ahead, then one that goes on past them.
    const Decoded taken = fixtures::decodeFile(bundleSong(), {1000, kFirstFill});
    EXPECT_TRUE(audiofile::lastOpenTookAheadForTesting());
    EXPECT_EQ(taken.counts, own.counts);
    EXPECT_TRUE(taken.samples == own.samples) << "the frames differ";

    // A seek into the frames read ahead: the reader goes there itself.
    ExtAudioFileOpenAhead(bundleSong().c_str(), kFirstFill);
    audiofile::waitUntilAheadBegunForTesting();
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(bundleSong()), &reader), noErr);
    EXPECT_TRUE(audiofile::lastOpenTookAheadForTesting());
    ASSERT_EQ(ExtAudioFileSeek(reader, 44100), noErr);
    std::vector<int16_t> buffer(2 * 4096);
    AudioBufferList list{1, {{2, 4096 * 4, buffer.data()}}};
    UInt32 frames = 4096;
    ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
    ASSERT_EQ(frames, 4096u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), own.samples.begin() + 2 * 44100));
    ExtAudioFileDispose(reader);
}

// The first reads' buffer, asked of the reader, in two reads from the start and one past: the
// frames, and whether the buffer held them before they were read (asked only of frames read
// ahead).
struct FirstFill {
    std::vector<int16_t> samples;
    bool heldBeforeTheRead = false;
};
FirstFill readIntoTheReadersBuffer(const std::vector<int16_t> &own, bool ahead) {
    if (ahead) {
        ExtAudioFileOpenAhead(bundleSong().c_str(), kFirstFill);
        audiofile::waitUntilAheadBegunForTesting();
    }
    ExtAudioFileRef reader = nullptr;
    EXPECT_EQ(ExtAudioFileOpenURL(fileURLWithPath(bundleSong()), &reader), noErr);
    EXPECT_EQ(audiofile::lastOpenTookAheadForTesting(), ahead);
    EXPECT_EQ(ExtAudioFileSeek(reader, 0), noErr);
    auto *buffer = static_cast<int16_t *>(ExtAudioFileAllocateReadBuffer(reader, kFirstFill * 4));
    EXPECT_NE(buffer, nullptr);
    FirstFill fill;
    // Fresh memory holds nothing to compare until it is read into.
    fill.heldBeforeTheRead =
        ahead && std::equal(buffer, buffer + 2 * size_t{kFirstFill}, own.begin());
    UInt32 done = 0;
    for (UInt32 wanted : {UInt32{1000}, kFirstFill - 1000}) {
        AudioBufferList list{1, {{2, (kFirstFill - done) * 4, buffer + 2 * size_t{done}}}};
        UInt32 frames = wanted;
        EXPECT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
        EXPECT_EQ(frames, wanted);
        done += frames;
    }
    fill.samples.assign(buffer, buffer + 2 * size_t{kFirstFill});
    // The reads go on past the frames read ahead, into the same memory.
    AudioBufferList list{1, {{2, kRefill * 4, buffer}}};
    UInt32 frames = kRefill;
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
    EXPECT_EQ(frames, kRefill);
    fill.samples.insert(fill.samples.end(), buffer, buffer + 2 * size_t{kRefill});
    ExtAudioFileDispose(reader);
    std::free(buffer); // the caller's, whichever memory it is
    return fill;
}

TEST(OpenAhead, TheFirstReadsBufferIsTheMemoryTheFramesWereReadInto) {
    Decoded own = fixtures::decodeFile(bundleSong(), {kFirstFill, kRefill});
    ASSERT_GT(own.samples.size(), size_t{kFirstFill + kRefill} * 2);
    own.samples.resize(size_t{kFirstFill + kRefill} * 2);
    const FirstFill taken = readIntoTheReadersBuffer(own.samples, true);
    EXPECT_TRUE(taken.heldBeforeTheRead);
    EXPECT_TRUE(taken.samples == own.samples) << "the frames differ";
    // Without frames read ahead the buffer is fresh memory, and the reads fill it.
    const FirstFill itself = readIntoTheReadersBuffer(own.samples, false);
    EXPECT_TRUE(itself.samples == own.samples) << "the frames differ";
}

TEST(OpenAhead, TheWorksLinesAreLoggedWhereTheOpenWouldLogThem) {
    const std::string own = logOfOpenAndFirstRead(damagedSong(), false);
    ASSERT_NE(own.find("Skipped "), std::string::npos) << own;
    ASSERT_LT(own.find("before the open"), own.find("Skipped ")) << own;
    ASSERT_LT(own.find("Skipped "), own.find("after the open")) << own;
    EXPECT_EQ(logOfOpenAndFirstRead(damagedSong(), true), own);
}

TEST(OpenAhead, AnOpenThatFindsTheWorkerNotBegunOpensTheFileItselfAtOnce) {
    const Decoded own = fixtures::decodeFile(bundleSong(), {kFirstFill});
    // The worker is held back: an open that waited for it would never return.
    audiofile::holdAheadForTesting(true);
    ExtAudioFileOpenAhead(bundleSong().c_str(), kFirstFill);
    const Decoded itself = fixtures::decodeFile(bundleSong(), {kFirstFill});
    EXPECT_FALSE(audiofile::lastOpenTookAheadForTesting());
    audiofile::holdAheadForTesting(false);
    EXPECT_EQ(itself.openStatus, noErr);
    EXPECT_EQ(itself.counts, own.counts);
    EXPECT_TRUE(itself.samples == own.samples) << "the frames differ";
    // The worker, let go, finds its work taken and opens nothing (the leak check would see a
    // reader it opened); the next work is taken as usual.
    usleep(100000);
    ExtAudioFileOpenAhead(bundleSong().c_str(), kFirstFill);
    audiofile::waitUntilAheadBegunForTesting();
    const Decoded taken = fixtures::decodeFile(bundleSong(), {kFirstFill});
    EXPECT_TRUE(audiofile::lastOpenTookAheadForTesting());
    EXPECT_TRUE(taken.samples == own.samples) << "the frames differ";
}

} // namespace
