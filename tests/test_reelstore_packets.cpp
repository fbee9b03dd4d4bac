// Tests of the song source's packet-file path with the scripted packet reader: open, the file
// information, the reads, their logs and the limits that keep them inside the buffers.
// Test thread.
#include "Classes/Reelstore.h"
#include "platform/foundation/Thread.h"
#include "tests/ScriptedAudioFile.h"
#include "tests/test_reelstore_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {
using scripted::PacketByteAt;

constexpr int32_t kRingBytes = 8388608;

class PacketPath : public ::testing::Test {
  protected:
    void SetUp() override { scripted::Reset(); }
    void TearDown() override { ThreadWaitForDetached(); }

    static scripted::Song fileOf(int64_t packets, UInt32 bytesPerPacket = 4) {
        scripted::Song song;
        song.packetCount = packets;
        song.bytesPerPacket = bytesPerPacket;
        return song;
    }

    std::shared_ptr<Reelstore> openFile(scripted::Song song, OSStatus expected = noErr) {
        scripted::Register("/file", std::move(song));
        auto source = MakeReelstore();
        EXPECT_EQ(source->open("/file"), expected);
        return source;
    }
};

// The ring's bytes from its tail on, compared with the file's data from a byte position.
int64_t WrongBytes(Reelstore &source, int64_t count, int64_t fileByte) {
    auto *bytes =
        static_cast<const uint8_t *>(source.circularBuffer.buffer) + source.circularBuffer.tail;
    int64_t wrong = 0;
    for (int64_t i = 0; i < count; i++)
        wrong += bytes[i] != PacketByteAt(fileByte + i);
    return wrong;
}

TEST_F(PacketPath, OpenReadsTheFirstBlockIntoAFullRing) {
    LogCapture log;
    auto source = openFile(fileOf(5000000));
    EXPECT_EQ(log.text(), "File Opened, packet Count: 5000000\n");
    EXPECT_EQ(source->packetCount, 5000000);
    EXPECT_NE(source->audioData, nullptr);
    EXPECT_NE(source->tempData, nullptr);
    EXPECT_EQ(source->indexToBuffer.load(), kRingBytes);
    EXPECT_EQ(RingFill(*source), kRingBytes);
    EXPECT_EQ(WrongBytes(*source, kRingBytes, 0), 0);
    EXPECT_EQ(source->isReadyToRead.load(), 1);
    EXPECT_EQ(source->isPlaying.load(), 0);
    EXPECT_EQ(scripted::TheRecord().lastPacketStart.load(), 0);
}

TEST_F(PacketPath, OpenOfAPathThatCannotBeOpened) {
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_NE(source->open("/no/such/file.wav"), noErr);
    EXPECT_EQ(log.text(), "Could not open file: /no/such/file.wav\n");
    EXPECT_EQ(source->packetCount, -1);
    EXPECT_EQ(source->audioData, nullptr);
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
}

TEST_F(PacketPath, OpenOfAnAbsentPath) {
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_NE(source->open(std::nullopt), noErr);
    EXPECT_EQ(log.text(), "Could not open file: (null)\n");
    EXPECT_EQ(source->packetCount, -1);
    EXPECT_EQ(scripted::TheRecord().nullURLOpens.load(), 0);
}

TEST_F(PacketPath, OpenOfAFileWithNoPackets) {
    LogCapture log;
    auto source = openFile(fileOf(0));
    EXPECT_EQ(log.text(), "File Opened, packet Count: 0\n");
    EXPECT_EQ(source->audioData, nullptr);
    EXPECT_EQ(source->isReadyToRead.load(), 0);
    EXPECT_EQ(scripted::TheRecord().packetReads.load(), 0);
}

TEST_F(PacketPath, PacketCountThatCannotBeQueried) {
    scripted::Song song = fileOf(5000000);
    song.packetCountStatus = FourCC("pty?");
    LogCapture log;
    auto source = openFile(song);
    EXPECT_EQ(log.text(), "File Opened, packet Count: -1\n");
    EXPECT_EQ(source->packetCount, -1);
    EXPECT_EQ(source->audioData, nullptr);
    EXPECT_EQ(source->getFileInfo(), static_cast<OSStatus>(FourCC("pty?")));
}

// A short file: indexToBuffer says what was read, the ring takes the whole buffer, of which the
// unread part is silence.
TEST_F(PacketPath, ShortFirstReadStillFillsTheRing) {
    auto source = openFile(fileOf(1000));
    EXPECT_EQ(source->indexToBuffer.load(), 4000);
    EXPECT_EQ(RingFill(*source), kRingBytes);
    EXPECT_EQ(WrongBytes(*source, 4000, 0), 0);
    auto *bytes = static_cast<const uint8_t *>(source->circularBuffer.buffer);
    int64_t nonzero = 0;
    for (int64_t i = 4000; i < kRingBytes; i++)
        nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0);
}

TEST_F(PacketPath, FirstReadThatFailsLeavesTheRestAsItWas) {
    scripted::Song song = fileOf(5000000);
    song.readPacketsStatus = FourCC("eof!");
    LogCapture log;
    auto source = openFile(song);
    EXPECT_EQ(log.text(), "File Opened, packet Count: 5000000\n");
    EXPECT_NE(source->audioData, nullptr);
    EXPECT_NE(source->tempData, nullptr);
    EXPECT_EQ(source->indexToBuffer.load(), 0);
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
    EXPECT_EQ(source->isReadyToRead.load(), 0);
}

// The next block's append does not fit a full ring and is refused; indexToBuffer still rises.
TEST_F(PacketPath, ReadIntoAFullRingIsRefusedButCounted) {
    auto source = openFile(fileOf(5000000));
    source->readToBufferFromFile();
    EXPECT_EQ(scripted::TheRecord().lastPacketStart.load(), 2097152);
    EXPECT_EQ(source->indexToBuffer.load(), 12582912);
    EXPECT_EQ(RingFill(*source), kRingBytes);
    EXPECT_EQ(source->isReadyToRead.load(), 1);
    EXPECT_EQ(source->isPlaying.load(), 1);
}

TEST_F(PacketPath, ReadsContinueTheFileWhereTheyGot) {
    auto source = openFile(fileOf(5000000));
    MirrorRingConsume(&source->circularBuffer, kRingBytes);
    source->readToBufferFromFile();
    EXPECT_EQ(RingFill(*source), 4194304);
    EXPECT_EQ(WrongBytes(*source, 4194304, kRingBytes), 0);
    MirrorRingConsume(&source->circularBuffer, 4194304);
    source->readToBufferFromFile();
    EXPECT_EQ(WrongBytes(*source, 4194304, 12582912), 0);
    EXPECT_EQ(source->indexToBuffer.load(), 16777216);
}

TEST_F(PacketPath, ReadFromAPositionLogsTheCounts) {
    auto source = openFile(fileOf(5000000));
    MirrorRingConsume(&source->circularBuffer, kRingBytes);
    LogCapture log;
    EXPECT_EQ(source->readToBufferFrom(10), noErr);
    EXPECT_EQ(scripted::TheRecord().lastPacketStart.load(), 2);
    EXPECT_EQ(log.text(), "Packets read from file: 1048576\nBytes read from file: 4194304\n");
    EXPECT_EQ(source->indexToBuffer.load(), kRingBytes + 4194304);
    EXPECT_EQ(WrongBytes(*source, 4194304, 8), 0);
}

// At or past the end no read is made: -1, nothing logged, and the unset byte count (all ones)
// is neither appended nor counted.
TEST_F(PacketPath, ReadPastTheEndMakesNoReadAndAppendsNothing) {
    auto source = openFile(fileOf(1000));
    MirrorRingConsume(&source->circularBuffer, kRingBytes);
    LogCapture log;
    EXPECT_EQ(source->readToBufferFrom(4000), -1);
    source->readToBufferFromFile();
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(RingFill(*source), 0);
    EXPECT_EQ(source->indexToBuffer.load(), 4000);
    EXPECT_EQ(source->isReadyToRead.load(), 1);
    EXPECT_EQ(source->isPlaying.load(), 1);
}

// A read that leaves the byte count unset: the logs show it as -1, nothing reaches the ring.
TEST_F(PacketPath, ReadThatLeavesTheByteCountUnsetAppendsNothing) {
    auto source = openFile(fileOf(5000000));
    scripted::Song unset = fileOf(5000000);
    unset.leaveByteCountUnset = true;
    scripted::Register("/unset", unset);
    {
        LogCapture quiet;
        // The first read of this open leaves the count unset too: it counts as a failed read,
        // which leaves the ring and indexToBuffer as they were.
        EXPECT_EQ(source->open("/unset"), noErr);
    }
    EXPECT_EQ(RingFill(*source), kRingBytes);
    EXPECT_EQ(source->indexToBuffer.load(), kRingBytes);
    MirrorRingConsume(&source->circularBuffer, kRingBytes);
    LogCapture log;
    source->readToBufferFrom(0);
    EXPECT_EQ(log.text(), "Packets read from file: 1048576\nBytes read from file: -1\n");
    EXPECT_EQ(RingFill(*source), 0);
    EXPECT_EQ(source->indexToBuffer.load(), kRingBytes);
}

// Appends are whole frames: a packet read that ends inside a frame leaves its last bytes out of
// the ring, so a frame's left sample is never there without its right one. The position of the
// next read still follows the bytes read.
TEST_F(PacketPath, ReadThatEndsInsideAFrameAppendsWholeFramesOnly) {
    auto source = openFile(fileOf(1001, 2));
    MirrorRingConsume(&source->circularBuffer, RingFill(*source));
    const int64_t before = source->indexToBuffer.load();
    {
        LogCapture quiet;
        EXPECT_EQ(source->readToBufferFrom(0), noErr);
    }
    EXPECT_EQ(scripted::TheRecord().lastPacketWrite.load(), 2002);
    EXPECT_EQ(RingFill(*source), 2000);
    EXPECT_EQ(source->indexToBuffer.load(), before + 2002);
}

// Packets larger than 4 bytes: each request is cut to what the buffer holds at the file's
// largest packet, so no read writes past it.
TEST_F(PacketPath, ReadsOfLargePacketsStayInsideTheBuffers) {
    auto source = openFile(fileOf(100000, 1044));
    EXPECT_LE(scripted::TheRecord().lastPacketWrite.load(), kRingBytes);
    EXPECT_EQ(source->indexToBuffer.load(), int64_t{kRingBytes / 1044} * 1044);
    EXPECT_EQ(WrongBytes(*source, source->indexToBuffer.load(), 0), 0);
    MirrorRingConsume(&source->circularBuffer, kRingBytes);
    {
        LogCapture quiet;
        EXPECT_EQ(source->readToBufferFrom(0), noErr);
    }
    EXPECT_LE(scripted::TheRecord().lastPacketWrite.load(), 4194304);
    EXPECT_EQ(RingFill(*source), (4194304 / 1044) * 1044);
}

// A damaged header's count is cut so that 4 x the count fits in 64 bits.
TEST_F(PacketPath, AbsurdPacketCountIsCut) {
    scripted::Song song = fileOf(INT64_MAX);
    song.storedPackets = 100;
    LogCapture quiet;
    auto source = openFile(song);
    EXPECT_EQ(source->packetCount, INT64_MAX / 4);
    EXPECT_EQ(source->indexToBuffer.load(), 400);
}

TEST_F(PacketPath, FileInfoWithoutAFile) {
    auto source = MakeReelstore();
    source->packetCount = 77;
    EXPECT_EQ(source->getFileInfo(), -1);
    EXPECT_EQ(source->packetCount, 77);
}

TEST_F(PacketPath, ResetGivesIndexZero) {
    auto source = MakeReelstore();
    source->packetIndex = 1234;
    EXPECT_EQ(source->getIndex(), 1234);
    source->reset();
    EXPECT_EQ(source->getIndex(), 0);
}

// After openExt the packet reader is open on the same song and the reads use it.
TEST_F(PacketPath, OpenExtLeavesThePacketReaderOpen) {
    scripted::Song song = fileOf(5000000);
    song.lengthFrames = 5000000;
    scripted::Register("/song", song);
    auto source = MakeReelstore();
    {
        LogCapture quiet;
        ASSERT_EQ(source->openExt("/song"), noErr);
    }
    EXPECT_NE(source->mAudioFile, nullptr);
    MirrorRingConsume(&source->circularBuffer, kRingBytes);
    source->readToBufferFromFile();
    EXPECT_EQ(scripted::TheRecord().lastPacketStart.load(), 2097152);
    EXPECT_EQ(WrongBytes(*source, 4194304, kRingBytes), 0);
}

} // namespace
