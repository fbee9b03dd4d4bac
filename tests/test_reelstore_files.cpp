// The song source with the real readers, on sound files made at test time: the first fill's log
// and the packet path on PCM and MP3 files. Test thread.
#include "tests/test_reelstore_files.h"
#include "Classes/Reelstore.h"
#include "platform/foundation/CoreFoundation.h"
#include "platform/foundation/Thread.h"
#include "tests/test_audio_file_fixtures.h"
#include "tests/test_reelstore_support.h"

#include <gtest/gtest.h>

namespace {

class ReelstoreFiles : public ::testing::Test {
  protected:
    // Waits for detached threads after each test, so that none is still running when the next test
    // starts.
    void TearDown() override { ThreadWaitForDetached(); }
};

TEST_F(ReelstoreFiles, FirstFillOfALongSong) {
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_EQ(source->openExt(Fixture("minute-44100.wav")), noErr);
    // The minute has 60 * 44100 = 2646000 frames, but the ring holds 8388608 bytes, which at 4
    // bytes a stereo frame is 2097152 frames. The first fill therefore stops short of the song's
    // end.
    EXPECT_EQ(log.text(), "read 2097152 frames\nnumPackets : 2097152, totalPackets : 2097152\n");
    EXPECT_EQ(source->packetCount, 60 * 44100);
    EXPECT_EQ(RingFill(*source), 8388608);

    fixtures::Decoded reference = fixtures::decodeFile(Fixture("minute-44100.wav"), {2097152});
    // 4194304 samples of 2 bytes are the 8388608 bytes compared next; with fewer, the comparison
    // would read past the vector's end.
    ASSERT_GE(reference.samples.size(), 4194304u);
    EXPECT_EQ(std::memcmp(source->circularBuffer.buffer, reference.samples.data(), 8388608), 0);
}

TEST_F(ReelstoreFiles, FirstFillOfAShortSong) {
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_EQ(source->openExt(Fixture("second-44100.wav")), noErr);
    EXPECT_EQ(log.text(), "read 44100 frames\nnumPackets : 2097152, totalPackets : 44100\n");
    EXPECT_EQ(source->packetCount, 44100);
    // On this path the index counts the whole buffer, although the song gave only 44100 * 4 =
    // 176400 bytes.
    EXPECT_EQ(source->indexToBuffer.load(), 8388608);
    auto *bytes = static_cast<const uint8_t *>(source->circularBuffer.buffer);
    int64_t nonzero = 0;
    // Starts at byte 176400, just after the song's last frame: the rest of the ring must be
    // silence.
    for (int64_t i = 4 * 44100; i < 8388608; i++)
        nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0);
}

TEST_F(ReelstoreFiles, FileThatDoesNotExist) {
    auto source = MakeReelstore();
    std::string path = fixtures::tempPath("missing.mp3");
    LogCapture log;
    EXPECT_EQ(source->openExt(path), kAudioFileNotFoundError);
    // The "Could not open file" line is expected twice for one call, after the line that gives the
    // reason.
    EXPECT_EQ(log.text(), "The song's file " + path +
                              " cannot be played: it does not exist (No such file or directory)\n"
                              "Could not open file: " +
                              path + "\nCould not open file: " + path + "\n");
    EXPECT_EQ(source->packetCount, -1);
    EXPECT_EQ(source->audioData, nullptr);
}

// The packet path on a PCM file: its frames as stored.
TEST_F(ReelstoreFiles, PacketPathOnAPcmFile) {
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_EQ(source->open(Fixture("minute-44100.wav")), noErr);
    EXPECT_EQ(log.text(), "File Opened, packet Count: 2646000\n");
    EXPECT_EQ(source->indexToBuffer.load(), 8388608);
    std::vector<uint8_t> file = fixtures::readBytes(Fixture("minute-44100.wav"));
    // Guards the comparison below, which reads 8388608 bytes from just after the header.
    ASSERT_GE(file.size(), fixtures::kWavHeaderBytes + 8388608);
    EXPECT_EQ(std::memcmp(source->circularBuffer.buffer, file.data() + fixtures::kWavHeaderBytes,
                          8388608),
              0);
}

// The packet path on an MP3: its packets are MPEG frames of several hundred bytes, and the reads
// stay within the working buffers.
TEST_F(ReelstoreFiles, PacketPathOnAnMp3StaysInsideItsBuffers) {
    auto source = MakeReelstore();
    {
        LogCapture quiet;
        EXPECT_EQ(source->open(Fixture("minute.mp3")), noErr);
    }
    // Shows that the file really has packets larger than a 4-byte PCM frame, without which the
    // size limits below would prove little.
    EXPECT_GT(source->maxPacketSize, 4u);
    EXPECT_GT(source->indexToBuffer.load(), 0);
    EXPECT_LE(source->indexToBuffer.load(), 8388608);
    // Empties the ring first, because an append that does not fit is refused and the fill would
    // then say nothing about the new read.
    MirrorRingConsume(&source->circularBuffer, RingFill(*source));
    LogCapture log;
    source->readToBufferFrom(0);
    // A later read brings in at most 4194304 bytes, half the ring.
    EXPECT_LE(RingFill(*source), 4194304);
    EXPECT_GT(RingFill(*source), 0);
}

} // namespace
