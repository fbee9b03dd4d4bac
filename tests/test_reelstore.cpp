// Tests of the song source's decoding path with the scripted readers: the first fill, the song's
// length, the sample pull, the refills (let finish one by one), the end of the song and the
// failed opens. Test thread, and the refill threads the pulls start.
#include "Classes/Reelstore.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/VirtualMemory.h"
#include "tests/ScriptedAudioFile.h"
#include "tests/test_reelstore_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {
using scripted::SampleAt;

constexpr int64_t kRingBytes = 8388608;

class ReelstoreTest : public ::testing::Test {
  protected:
    void SetUp() override { scripted::Reset(); }
    void TearDown() override { ThreadWaitForDetached(); }

    // Registers a song under a path and opens it with openExt.
    std::shared_ptr<Reelstore> openSong(scripted::Song song, const std::string &path = "/song") {
        scripted::Register(path, std::move(song));
        auto source = MakeReelstore();
        EXPECT_EQ(source->openExt(path), noErr);
        return source;
    }

    static scripted::Song songOf(int64_t frames) {
        scripted::Song song;
        song.lengthFrames = frames;
        song.packetCount = frames;
        return song;
    }
};

// The bytes of the ring from its tail on, as samples.
int16_t RingSample(Reelstore &source, int64_t sampleIndex) {
    int16_t value;
    std::memcpy(&value,
                static_cast<const char *>(source.circularBuffer.buffer) +
                    source.circularBuffer.tail + 2 * sampleIndex,
                2);
    return value;
}

// A gate that holds a scripted read until the test lets it go.
struct Hold {
    std::atomic<bool> released{false};
    std::atomic<bool> reached{false};
    void wait() {
        reached = true;
        reached.notify_all();
        released.wait(false);
    }
    void awaitReached() { reached.wait(false); }
    void release() {
        released = true;
        released.notify_all();
    }
    // Releases the hold on the way out of a test, also when an ASSERT returns early, so that a
    // failure fails rather than leaves the refill (and TearDown's wait for it) hanging.
    struct Guard {
        Hold &hold;
        ~Guard() { hold.release(); }
    };
};

// play inverts the flag rather than setting it: two presses in a row leave it as it was.
TEST_F(ReelstoreTest, PlayInvertsTheFlag) {
    auto source = std::make_shared<Reelstore>();
    source->init();
    source->play();
    EXPECT_EQ(source->isPlaying.load(), 1);
    source->play();
    EXPECT_EQ(source->isPlaying.load(), 0);
}

struct FirstFillCase {
    const char *name;
    int64_t frames;
    std::vector<UInt32> readCaps;
    std::string log;
    std::vector<UInt32> asked;
    std::vector<UInt32> delivered;
};

class FirstFill : public ReelstoreTest, public ::testing::WithParamInterface<FirstFillCase> {};

TEST_P(FirstFill, LogsEachReadAndFillsTheRing) {
    const FirstFillCase &c = GetParam();
    scripted::Song song = songOf(c.frames);
    song.readCaps = c.readCaps;
    LogCapture log;
    auto source = openSong(song);

    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(scripted::TheRecord().framesAsked, c.asked);
    EXPECT_EQ(scripted::TheRecord().framesDelivered, c.delivered);
    EXPECT_TRUE(scripted::TheRecord().clientFormatSet);
    EXPECT_EQ(source->packetCount, c.frames);
    EXPECT_EQ(RingFill(*source), kRingBytes);
    EXPECT_EQ(source->indexToBuffer.load(), kRingBytes);
    EXPECT_EQ(source->isReadyToRead.load(), 1);
    EXPECT_EQ(source->isPlaying.load(), 0);
    EXPECT_EQ(source->songPath, "/song");

    // The frames delivered, each where it belongs, then silence.
    int64_t songSamples = 2 * std::min<int64_t>(c.frames, 2097152);
    int64_t wrong = 0;
    for (int64_t i = 0; i < kRingBytes / 2; i++)
        wrong += RingSample(*source, i) != (i < songSamples ? SampleAt(i) : 0);
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Songs, FirstFill,
    ::testing::Values(
        FirstFillCase{"LongSong",
                      3000000,
                      {},
                      "read 2097152 frames\nnumPackets : 2097152, totalPackets : 2097152\n",
                      {2097152},
                      {2097152}},
        FirstFillCase{"ShortSong",
                      1000,
                      {},
                      "read 1000 frames\nnumPackets : 2097152, totalPackets : 1000\n",
                      {2097152, 2096152},
                      {1000, 0}},
        FirstFillCase{"TwoShortReads",
                      5000000,
                      {1000000},
                      "read 1000000 frames\nread 1097152 frames\n"
                      "numPackets : 2097152, totalPackets : 2097152\n",
                      {2097152, 1097152},
                      {1000000, 1097152}}),
    [](const auto &info) { return std::string(info.param.name); });

// The part of the working buffer the reads did not reach is cleared, even when the reader used
// it as scratch space: on a damaged song whose reader runs dry early, it plays as silence.
TEST_F(ReelstoreTest, FirstFillClearsWhatTheReadsDidNotReach) {
    scripted::Song song = songOf(3000000);
    song.decodedFrames = 1000;
    song.scribbleOnRequest = true;
    auto source = openSong(song);
    int64_t wrong = 0;
    for (int64_t i = 2000; i < kRingBytes / 2; i++)
        wrong += RingSample(*source, i) != 0;
    EXPECT_EQ(wrong, 0);
}

struct LengthCase {
    Float64 rate;
    int64_t frames;
    int64_t expected;
};

class LengthAtOutputRate : public ReelstoreTest,
                           public ::testing::WithParamInterface<LengthCase> {};

// floor(frames x 44100 / rate), exactly: a whole-number ratio of the rates would get 48 and
// 96 kHz wrong and divide by zero below 44.1 kHz.
TEST_P(LengthAtOutputRate, IsTheFramesTheReaderDelivers) {
    scripted::Song song = songOf(GetParam().frames);
    song.sampleRate = GetParam().rate;
    song.decodedFrames = GetParam().expected;
    auto source = openSong(song);
    EXPECT_EQ(source->packetCount, GetParam().expected);
    source->play();
    for (int64_t i = 0; i < std::min<int64_t>(10, 2 * GetParam().expected); i++)
        EXPECT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(i)));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LengthAtOutputRate,
    ::testing::Values(LengthCase{44100, 3000000, 3000000}, LengthCase{88200, 1000001, 500000},
                      LengthCase{96000, 960001, 441000}, LengthCase{48000, 480001, 441000},
                      LengthCase{32000, 32000, 44100}, LengthCase{22050, 1000, 2000},
                      LengthCase{8000, 8001, 44105}, LengthCase{11025, 0, 0},
                      // A damaged header: cut so that 4 x the length fits in 64 bits.
                      LengthCase{44100, INT64_MAX, INT64_MAX / 4}));

TEST_F(ReelstoreTest, PullWidensTheSampleWithItsSign) {
    scripted::Song song = songOf(100);
    song.samples = [](int64_t i) -> int16_t { return i == 0 ? -2 : i == 1 ? 32767 : -32768; };
    auto source = openSong(song);
    source->play();
    EXPECT_EQ(source->getNextPacket(), 4294967294u);
    EXPECT_EQ(source->getNextPacket(), 32767u);
    EXPECT_EQ(source->getNextPacket(), 0xFFFF8000u);
    EXPECT_EQ(source->getIndex(), 3);
}

TEST_F(ReelstoreTest, PullWhileNotPlayingChangesNothing) {
    auto source = openSong(songOf(3000000));
    LogCapture log;
    for (int i = 0; i < 200000; i++)
        ASSERT_EQ(source->getNextPacket(), 0u);
    EXPECT_EQ(source->packetIndex, 0);
    EXPECT_EQ(RingFill(*source), kRingBytes);
    EXPECT_EQ(source->circularBuffer.tail, 0);
    EXPECT_EQ(log.text(), "");
}

// 1,048,577 pulls leave the ring at 6,291,456 bytes, the last of them seeing exactly that: no
// refill. The next pull sees 6,291,454 and starts one; its lines come in this order.
TEST_F(ReelstoreTest, RefillStartsBelowTheLowWaterMark) {
    auto source = openSong(songOf(3000000));
    source->play();
    LogCapture log;
    for (int64_t i = 0; i < 1048577; i++)
        ASSERT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(i)));
    EXPECT_EQ(RingFill(*source), 6291454);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(source->isReadyToRead.load(), 1);

    EXPECT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(1048577)));
    ThreadWaitForDetached();
    EXPECT_EQ(log.text(), "Available Bytes not enough: 6291454\nReading from 8388608\n");
    EXPECT_EQ(RingFill(*source), 6291452 + 1048576);
    EXPECT_EQ(source->indexToBuffer.load(), kRingBytes + 1048576);
    EXPECT_EQ(source->isReadyToRead.load(), 1);
}

// While one refill runs, pulls below the mark start no other and log nothing.
TEST_F(ReelstoreTest, GateAllowsOneRefillAtATime) {
    Hold hold;
    Hold::Guard releaseOnReturn{hold};
    scripted::Song song = songOf(3000000);
    song.onRead = [&hold](int read) {
        if (read == 1)
            hold.wait();
    };
    auto source = openSong(song);
    source->play();
    LogCapture log;
    for (int64_t i = 0; i < 1048578; i++)
        source->getNextPacket();
    hold.awaitReached();
    EXPECT_EQ(source->isReadyToRead.load(), 0);
    for (int64_t i = 0; i < 300000; i++)
        ASSERT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(1048578 + i)));
    EXPECT_EQ(scripted::TheRecord().decoderReads.load(), 2);
    EXPECT_EQ(log.text(), "Available Bytes not enough: 6291454\nReading from 8388608\n");

    hold.release();
    ThreadWaitForDetached();
    EXPECT_EQ(source->isReadyToRead.load(), 1);
    EXPECT_EQ(source->indexToBuffer.load(), kRingBytes + 1048576);
}

// The song of 3,000,000 frames: four refills, the last of 116,416 frames, then the end after
// exactly 6,000,000 samples, the ring empty at that moment.
TEST_F(ReelstoreTest, SongOfThreeMillionFramesPlaysThroughToItsEnd) {
    auto source = openSong(songOf(3000000));
    source->play();
    LogCapture log;
    int64_t wrong = 0;
    for (int64_t i = 0; i < 6000000; i++)
        wrong += PullSettled(*source) != static_cast<uint32_t>(SampleAt(i));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(RingFill(*source), 0);
    EXPECT_EQ(source->indexToBuffer.load(), 12000000);
    EXPECT_EQ(source->packetIndex, 6000000);
    EXPECT_EQ(source->isPlaying.load(), 1);

    EXPECT_EQ(source->getNextPacket(), 0u);
    EXPECT_EQ(source->isPlaying.load(), 0);
    EXPECT_EQ(source->isReadyToRead.load(), 0);
    EXPECT_EQ(source->packetIndex, 0);
    EXPECT_EQ(source->indexToBuffer.load(), 0);
    for (int i = 0; i < 1000; i++)
        EXPECT_EQ(source->getNextPacket(), 0u);

    EXPECT_EQ(log.text(), "Available Bytes not enough: 6291454\nReading from 8388608\n"
                          "Available Bytes not enough: 6291454\nReading from 9437184\n"
                          "Available Bytes not enough: 6291454\nReading from 10485760\n"
                          "Available Bytes not enough: 6291454\nReading from 11534336\n"
                          "End of Song\n");
    EXPECT_EQ(scripted::TheRecord().framesDelivered,
              (std::vector<UInt32>{2097152, 262144, 262144, 262144, 116416}));
}

// A short song is fully decoded by the first fill: no refill starts, whatever the fill.
TEST_F(ReelstoreTest, FullyDecodedSongStartsNoRefill) {
    auto source = openSong(songOf(1000000));
    source->play();
    LogCapture log;
    for (int64_t i = 0; i < 2000000; i++)
        ASSERT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(i)));
    EXPECT_EQ(RingFill(*source), kRingBytes - 4000000);
    EXPECT_EQ(source->getNextPacket(), 0u);
    EXPECT_EQ(log.text(), "End of Song\n");
    EXPECT_EQ(scripted::TheRecord().decoderReads.load(), 2);
}

// A damaged song whose reader runs dry before the length its header gave: the frames there are,
// the first fill's silence, then the end once a refill has found nothing and the ring is out.
TEST_F(ReelstoreTest, SongWhoseReaderRunsDryStillEnds) {
    scripted::Song song = songOf(3000000);
    song.decodedFrames = 2500000;
    auto source = openSong(song);
    source->play();
    LogCapture log;
    int64_t wrong = 0, taken = 0;
    for (int64_t pulls = 0; source->isPlaying.load() != 0 && pulls < 20000000; pulls++) {
        int64_t before = source->getIndex();
        uint32_t sample = PullSettled(*source);
        if (source->getIndex() == before + 1)
            wrong += sample != static_cast<uint32_t>(SampleAt(taken++));
    }
    EXPECT_EQ(taken, 5000000);
    EXPECT_EQ(wrong, 0);
    // One refill finds nothing; none starts after it.
    EXPECT_EQ(log.text(), "Available Bytes not enough: 6291454\nReading from 8388608\n"
                          "Available Bytes not enough: 6291454\nReading from 9437184\n"
                          "Available Bytes not enough: 6291454\nReading from 10000000\n"
                          "End of Song\n");
    EXPECT_EQ(RingFill(*source), 0);
    EXPECT_EQ(scripted::TheRecord().framesDelivered,
              (std::vector<UInt32>{2097152, 262144, 140704, 0}));
}

TEST_F(ReelstoreTest, SongThatRunsDryInTheFirstFillPlaysItsSilenceThenEnds) {
    scripted::Song song = songOf(3000000);
    song.decodedFrames = 1000000;
    song.scribbleOnRequest = true;
    auto source = openSong(song);
    source->play();
    LogCapture log;
    int64_t wrong = 0, taken = 0;
    for (int64_t pulls = 0; source->isPlaying.load() != 0 && pulls < 20000000; pulls++) {
        int64_t before = source->getIndex();
        uint32_t sample = PullSettled(*source);
        if (source->getIndex() == before + 1) {
            uint32_t expected = taken < 2000000 ? static_cast<uint32_t>(SampleAt(taken)) : 0;
            wrong += sample != expected;
            taken++;
        }
    }
    EXPECT_EQ(taken, kRingBytes / 2);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(log.count("End of Song"), 1);
}

// A pull that finds the ring empty while a refill is still on its way takes nothing and counts
// nothing; the song goes on with the right sample once the refill has landed.
TEST_F(ReelstoreTest, EmptyRingBeforeTheEndGivesSilenceAndCountsNothing) {
    Hold hold;
    Hold::Guard releaseOnReturn{hold};
    scripted::Song song = songOf(3000000);
    song.onRead = [&hold](int read) {
        if (read == 1)
            hold.wait();
    };
    auto source = openSong(song);
    source->play();
    for (int64_t i = 0; i < kRingBytes / 2; i++)
        ASSERT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(i)));
    EXPECT_EQ(RingFill(*source), 0);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(source->getNextPacket(), 0u);
    EXPECT_EQ(source->packetIndex, kRingBytes / 2);
    EXPECT_EQ(RingFill(*source), 0);
    EXPECT_EQ(source->isPlaying.load(), 1);

    hold.release();
    ThreadWaitForDetached();
    EXPECT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(kRingBytes / 2)));
}

// A refill that lands between a frame's two pulls: the left pull found no whole frame and gave
// silence, so the right pull gives silence too and takes nothing; the next pull is the left
// sample of the next frame, and the channels stay in place. Each frame of silence is counted.
TEST_F(ReelstoreTest, RefillBetweenAFramesTwoPullsKeepsTheChannelsInPlace) {
    Hold hold;
    scripted::Song song = songOf(3000000);
    song.onRead = [&hold](int read) {
        if (read == 1)
            hold.wait();
    };
    auto source = openSong(song);
    source->play();
    for (int64_t i = 0; i < kRingBytes / 2; i++)
        ASSERT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(i)));
    EXPECT_EQ(source->underrunFrames.load(), 0u);
    for (int frame = 0; frame < 10; frame++) {
        ASSERT_EQ(source->getNextPacket(), 0u);
        ASSERT_EQ(source->getNextPacket(), 0u);
    }
    EXPECT_EQ(source->getNextPacket(), 0u) << "the left pull of a frame, with the ring empty";
    EXPECT_EQ(source->underrunFrames.load(), 11u);

    hold.release();
    ThreadWaitForDetached();
    ASSERT_GT(RingFill(*source), 0) << "the refill has landed";
    EXPECT_EQ(source->getNextPacket(), 0u) << "the right pull of that frame";
    EXPECT_EQ(source->packetIndex, kRingBytes / 2);
    for (int64_t i = kRingBytes / 2; i < kRingBytes / 2 + 1000; i++)
        ASSERT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(i))) << "sample " << i;
    EXPECT_EQ(source->underrunFrames.load(), 11u);
}

// The refill opens the gate but leaves the play flag to the control: a refill that ends while
// the song source is paused does not start it again behind the engine's back.
TEST_F(ReelstoreTest, RefillThatEndsWhilePausedLeavesItPaused) {
    Hold hold;
    scripted::Song song = songOf(3000000);
    song.onRead = [&hold](int read) {
        if (read == 1)
            hold.wait();
    };
    auto source = openSong(song);
    source->play();
    for (int64_t i = 0; i < 1048578; i++)
        source->getNextPacket();
    hold.awaitReached();
    source->play();
    hold.release();
    ThreadWaitForDetached();
    EXPECT_EQ(source->isPlaying.load(), 0);
    EXPECT_EQ(source->isReadyToRead.load(), 1);
    EXPECT_EQ(source->getNextPacket(), 0u);
}

// With no song (length 0 or -1), the end is said once, not at every pull; the pulls give 0.
TEST_F(ReelstoreTest, EndOfSongIsLoggedOnceWithoutASong) {
    auto fresh = MakeReelstore();
    auto failed = MakeReelstore();
    {
        LogCapture quiet;
        failed->openExt("/nowhere");
    }
    ASSERT_EQ(failed->packetCount, -1);
    for (Reelstore *source : {fresh.get(), failed.get()}) {
        LogCapture log;
        for (int i = 0; i < 88200; i++)
            ASSERT_EQ(source->getNextPacket(), 0u);
        source->play();
        for (int i = 0; i < 88200; i++)
            ASSERT_EQ(source->getNextPacket(), 0u);
        EXPECT_EQ(log.text(), "End of Song\n");
        EXPECT_EQ(source->isPlaying.load(), 0);
    }
}

// The end of a song that was played is logged for each end.
TEST_F(ReelstoreTest, EndOfSongIsLoggedAgainAfterAnotherPlaythrough) {
    auto source = openSong(songOf(1000));
    LogCapture log;
    for (int round = 0; round < 2; round++) {
        source->play();
        for (int i = 0; i < 2000; i++)
            source->getNextPacket();
        EXPECT_EQ(source->getNextPacket(), 0u);
    }
    EXPECT_EQ(log.count("End of Song"), 2);
}

TEST_F(ReelstoreTest, PathThatNeitherReaderOpens) {
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_NE(source->openExt("/no/such/song.mp3"), noErr);
    EXPECT_EQ(log.text(), "Could not open file: /no/such/song.mp3\n"
                          "Could not open file: /no/such/song.mp3\n");
    EXPECT_EQ(source->packetCount, -1);
    EXPECT_EQ(source->audioData, nullptr);
    EXPECT_EQ(source->tempData, nullptr);
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
    EXPECT_EQ(source->isReadyToRead.load(), 0);
    EXPECT_EQ(source->indexToBuffer.load(), 0);
}

// An absent path is a path that neither reader can open; the readers are never asked.
TEST_F(ReelstoreTest, AbsentPathIsAPathNeitherReaderOpens) {
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_NE(source->openExt(std::nullopt), noErr);
    EXPECT_EQ(log.text(), "Could not open file: (null)\nCould not open file: (null)\n");
    EXPECT_EQ(source->packetCount, -1);
    EXPECT_EQ(source->songPath, std::nullopt);
    EXPECT_EQ(source->audioData, nullptr);
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
    EXPECT_EQ(scripted::TheRecord().nullURLOpens.load(), 0);
}

TEST_F(ReelstoreTest, DecodingReaderFailsPacketReaderOpens) {
    scripted::Song song = songOf(3000000);
    song.decoderOpenStatus = FourCC("dta?");
    scripted::Register("/song", song);
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_EQ(source->openExt("/song"), noErr);
    EXPECT_EQ(log.text(), "Could not open file: /song\n");
    EXPECT_EQ(source->packetCount, 0);
    EXPECT_EQ(source->audioData, nullptr);
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
    EXPECT_EQ(source->isReadyToRead.load(), 0);
    EXPECT_NE(source->mAudioFile, nullptr);
    EXPECT_EQ(scripted::TheRecord().decoderReads.load(), 0);
}

TEST_F(ReelstoreTest, PacketReaderFailsAfterTheFirstFill) {
    scripted::Song song = songOf(3000000);
    song.packetOpenStatus = FourCC("typ?");
    scripted::Register("/song", song);
    auto source = MakeReelstore();
    LogCapture log;
    EXPECT_EQ(source->openExt("/song"), static_cast<OSStatus>(FourCC("typ?")));
    EXPECT_EQ(log.text(), "read 2097152 frames\nnumPackets : 2097152, totalPackets : 2097152\n"
                          "Could not open file: /song\n");
    EXPECT_EQ(source->packetCount, -1);
    EXPECT_EQ(RingFill(*source), kRingBytes);
    EXPECT_EQ(source->mAudioFile, nullptr);
    source->play();
    EXPECT_EQ(source->getNextPacket(), 0u);
    EXPECT_EQ(source->isPlaying.load(), 0);
}

// A second opening starts from nothing: fresh buffers, a fresh ring, the new song's samples.
TEST_F(ReelstoreTest, SecondOpenReplacesTheFirst) {
    scripted::Register("/other", songOf(500));
    auto source = openSong(songOf(3000000));
    source->play();
    for (int i = 0; i < 10; i++)
        source->getNextPacket();
    {
        LogCapture quiet;
        EXPECT_EQ(source->openExt("/other"), noErr);
    }
    EXPECT_EQ(source->packetCount, 500);
    EXPECT_EQ(RingFill(*source), kRingBytes);
    EXPECT_EQ(source->packetIndex, 0);
    EXPECT_EQ(source->getNextPacket(), static_cast<uint32_t>(SampleAt(0)));
}

// While it lives, every allocation of address space fails: the ring cannot be set up.
struct RingSetUpFails {
    RingSetUpFails() {
        VMTestSeam seam;
        seam.inject = [](VMCall, void *) { return ENOMEM; };
        VMSetTestSeam(&seam);
    }
    ~RingSetUpFails() { VMSetTestSeam(nullptr); }
};

// A ring that cannot be set up is never appended to: the song source plays silence, says so
// once, and starts no refill.
TEST_F(ReelstoreTest, RingThatCannotBeSetUpGivesSilence) {
    scripted::Register("/song", songOf(3000000));
    auto source = MakeReelstore();
    LogCapture log;
    {
        RingSetUpFails failing;
        EXPECT_EQ(source->openExt("/song"), noErr);
    }
    EXPECT_EQ(log.text(), "read 2097152 frames\nnumPackets : 2097152, totalPackets : 2097152\n"
                          "Could not set up the sample ring: the song plays as silence\n");
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
    EXPECT_EQ(source->isReadyToRead.load(), 0);
    EXPECT_EQ(source->packetCount, 3000000);
    log.clear();
    source->play();
    for (int i = 0; i < 3000000; i++)
        ASSERT_EQ(source->getNextPacket(), 0u);
    EXPECT_EQ(source->packetIndex, 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(scripted::TheRecord().decoderReads.load(), 1);
}

TEST_F(ReelstoreTest, PacketOpenWithARingThatCannotBeSetUp) {
    scripted::Song song = songOf(3000000);
    scripted::Register("/song", song);
    auto source = MakeReelstore();
    LogCapture log;
    {
        RingSetUpFails failing;
        EXPECT_EQ(source->open("/song"), noErr);
    }
    EXPECT_EQ(log.text(), "File Opened, packet Count: 3000000\n"
                          "Could not set up the sample ring: the song plays as silence\n");
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
    EXPECT_EQ(source->isReadyToRead.load(), 0);
    source->readToBufferFromFile();
    EXPECT_EQ(source->circularBuffer.buffer, nullptr);
}

} // namespace
