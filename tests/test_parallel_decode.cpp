// The first long read of an MP3 decoded across cores: through the decoding reader, the whole
// song comes out bit for bit as the decode on one thread gives it, whatever the number of parts,
// the bit rate, the channels or a song shorter than the read, and on hostile songs (a tag that
// lies, two songs in one file, a damaged middle). Test thread (and the parts').
#include "platform/audio/file/ParallelDecode.h"

#include "platform/audio/file/MpegFrames.h"
#include "platform/audio/file/MpegIndex.h"
#include "platform/audio/file/MpegPieces.h"

#include "tests/test_audio_file_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <random>
#include <string>

namespace {

using fixtures::Decoded;
using fixtures::decodeFile;

constexpr UInt32 kFirstFill = 2097152;
constexpr UInt32 kRefill = 262144;

// Whether the first fill decodes in parallel: where the parts' decoders do not meet bit for bit
// (at the lowest bit rates they may not), the reader decodes on one thread instead.
enum class InParallel { Always, Never, Either };

struct SongCase {
    const char *name;
    int seconds;      // 0: the song in the bundle
    const char *lame; // encoder options
    int channels;
    InParallel inParallel;
    void (*spoil)(std::vector<uint8_t> &bytes) = nullptr; // made hostile after the encode
};

void PrintTo(const SongCase &c, std::ostream *out) {
    *out << c.name;
}

void twoSongs(std::vector<uint8_t> &bytes) {
    const std::vector<uint8_t> one = bytes;
    bytes.insert(bytes.end(), one.begin(), one.end());
}

// 64 KiB of noise at 40 % of the song: a decoder that resyncs across it plays on.
void damageTheMiddle(std::vector<uint8_t> &bytes) {
    std::mt19937 noise(12);
    const size_t at = bytes.size() * 2 / 5;
    for (size_t i = at; i < at + 65536 && i < bytes.size(); ++i) {
        bytes[i] = uint8_t(noise());
    }
}

// Makes the case's MP3 once per process; returns its path.
std::string songFor(const SongCase &c) {
    if (c.seconds == 0)
        return std::string(TIDEWELL_SOURCE_DIR) + "/Resources/midnight-ride.mp3";
    const std::string wav = fixtures::tempPath(std::string(c.name) + ".wav");
    const std::string mp3 = fixtures::tempPath(std::string(c.name) + ".mp3");
    if (!std::filesystem::exists(mp3)) {
        fixtures::writeWav(wav, 44100, c.channels,
                           fixtures::sourceSignal(44100, c.channels, size_t(c.seconds) * 44100));
        fixtures::run("lame --quiet " + std::string(c.lame) + " '" + wav + "' '" + mp3 + "'");
        if (c.spoil != nullptr) {
            std::vector<uint8_t> bytes = fixtures::readBytes(mp3);
            c.spoil(bytes);
            fixtures::writeBytes(mp3, bytes.data(), bytes.size());
        }
    }
    return mp3;
}

class ParallelDecode : public testing::TestWithParam<std::tuple<SongCase, unsigned>> {
  protected:
    void TearDown() override { parallelmpeg::setPartsForTesting(0); }
};

TEST_P(ParallelDecode, TheWholeSongIsBitExactAgainstTheDecodeOnOneThread) {
    const auto &[song, parts] = GetParam();
    const std::string path = songFor(song);
    ASSERT_FALSE(HasFatalFailure());

    parallelmpeg::setPartsForTesting(1);
    const unsigned long before = parallelmpeg::parallelReadsForTesting();
    Decoded sequential = decodeFile(path, {kFirstFill, kRefill});
    ASSERT_EQ(sequential.openStatus, noErr);
    ASSERT_EQ(parallelmpeg::parallelReadsForTesting(), before);

    parallelmpeg::setPartsForTesting(parts);
    Decoded parallel = decodeFile(path, {kFirstFill, kRefill});
    ASSERT_EQ(parallel.openStatus, noErr);
    const unsigned long reads = parallelmpeg::parallelReadsForTesting() - before;
    if (song.inParallel != InParallel::Either) {
        EXPECT_EQ(reads, song.inParallel == InParallel::Always ? 1u : 0u);
    }

    EXPECT_EQ(parallel.fileLength, sequential.fileLength);
    EXPECT_EQ(parallel.counts, sequential.counts);
    ASSERT_EQ(parallel.samples.size(), sequential.samples.size());
    size_t firstDifference = 0;
    while (firstDifference < parallel.samples.size() &&
           parallel.samples[firstDifference] == sequential.samples[firstDifference])
        ++firstDifference;
    EXPECT_EQ(firstDifference, parallel.samples.size())
        << "first different sample at frame " << firstDifference / 2;
}

// A seek back to the start after the parallel read starts over on the reader's own decoder,
// and the song again comes out as decoded on one thread.
TEST(ParallelDecodeSeek, StartingOverAfterTheParallelReadDecodesTheSame) {
    const std::string path = std::string(TIDEWELL_SOURCE_DIR) + "/Resources/midnight-ride.mp3";
    parallelmpeg::setPartsForTesting(4);
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(path), &reader), noErr);
    std::vector<int16_t> first(size_t(kFirstFill) * 2), again(size_t(kFirstFill) * 2);
    for (std::vector<int16_t> *buffer : {&first, &again}) {
        ASSERT_EQ(ExtAudioFileSeek(reader, 0), noErr);
        AudioBufferList list{1, {{2, kFirstFill * 4, buffer->data()}}};
        UInt32 frames = kFirstFill;
        ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
        ASSERT_EQ(frames, kFirstFill);
    }
    ExtAudioFileDispose(reader);
    parallelmpeg::setPartsForTesting(0);
    EXPECT_TRUE(first == again);
}

// Bytes this process has read through read calls so far.
uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    return 0;
}

// The open walks the file's frames once, and the parts decode the song's start from the bytes the
// walk read: the open and the first fill read the file once, however many parts decode it.
// Without an Info frame the frames the walk counted are the length, and no scan reads the file
// again.
TEST(ParallelDecodeReads, TheOpenAndTheFirstFillReadTheFileOnce) {
    const SongCase noTag{"NoTag", 55, "-b 128 -t", 2, InParallel::Always};
    for (const auto &[path, parts] :
         {std::pair{std::string(TIDEWELL_SOURCE_DIR) + "/Resources/midnight-ride.mp3", 2u},
          std::pair{std::string(TIDEWELL_SOURCE_DIR) + "/Resources/midnight-ride.mp3", 8u},
          std::pair{songFor(noTag), 8u}}) {
        ASSERT_FALSE(HasFatalFailure());
        const double size = double(std::filesystem::file_size(path));
        parallelmpeg::setPartsForTesting(parts);
        const unsigned long before = parallelmpeg::parallelReadsForTesting();
        const uint64_t start = bytesRead();
        ExtAudioFileRef reader = nullptr;
        ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(path), &reader), noErr);
        std::vector<int16_t> out(size_t(kFirstFill) * 2);
        AudioBufferList list{1, {{2, kFirstFill * 4, out.data()}}};
        UInt32 frames = kFirstFill;
        ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
        const double read = double(bytesRead() - start);
        SInt64 length = 0;
        UInt32 lengthSize = sizeof(length);
        ASSERT_EQ(ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames,
                                          &lengthSize, &length),
                  noErr);
        ExtAudioFileDispose(reader);
        parallelmpeg::setPartsForTesting(0);
        ASSERT_EQ(parallelmpeg::parallelReadsForTesting(), before + 1);
        const double firstFill = size * double(kFirstFill) / double(length);
        // Besides the walk: the file's last 64 KiB (its tags) read apart, and each decoder's look
        // at the last 128 bytes and at what lies between the walk's reads.
        EXPECT_LE(read, size + 64 * 1024 + parts * 4096) << path << ", " << parts << " parts";
        EXPECT_GT(read, size) << path; // the bytes do come from this process's reads
        EXPECT_LT(firstFill, size);
    }
}

// The walk over the frames in pieces across threads finds what the walk on one thread finds, on
// every song: where the pieces are streams of frames back to back they are taken over, and
// elsewhere (another song appended, damage) the walk walks them itself.
TEST(ParallelWalk, FindsWhatTheWalkOnOneThreadFinds) {
    struct WalkCase {
        SongCase song;
        bool piecesTaken;
    };
    // Short songs: a piece is a twelfth of the file.
    const WalkCase cases[] = {
        {{"Bundle", 0, "", 2, InParallel::Always}, true},
        {{"WalkVbr9", 20, "--resample 44.1 -V 9", 2, InParallel::Either}, true},
        {{"WalkCbr320", 20, "-b 320", 2, InParallel::Either}, true},
        {{"WalkNoTag", 20, "-b 128 -t", 2, InParallel::Either}, true},
        {{"WalkMono22k", 20, "--resample 22.05 -b 32 -m m", 1, InParallel::Either}, true},
        {{"WalkTwoSongs", 10, "-b 128", 2, InParallel::Either, twoSongs}, true},
        {{"WalkDamagedMiddle", 20, "-b 128", 2, InParallel::Either, damageTheMiddle}, true},
    };
    auto walk = [](const std::string &path) {
        audiofile::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        audiofile::ByteWindow bytes(file.get(), std::filesystem::file_size(path));
        std::unique_ptr<audiofile::KeptBytes> kept;
        std::optional<audiofile::MpegStream> stream = audiofile::indexMpegFrames(bytes, &kept);
        return std::make_pair(std::move(stream), std::move(kept));
    };
    auto sameHeader = [](const audiofile::MpegHeader &a, const audiofile::MpegHeader &b) {
        return a.version == b.version && a.rate == b.rate && a.channels == b.channels &&
               a.framesPerPacket == b.framesPerPacket && a.length == b.length && a.crc == b.crc &&
               a.freeSize == b.freeSize;
    };
    auto check = [&](const char *name, const std::string &path, bool piecesTaken) {
        const std::vector<uint8_t> file = fixtures::readBytes(path);
        const auto [one, oneKept] = walk(path);
        audiofile::setMpegPieceBytesForTesting(file.size() / 12);
        const unsigned long before = audiofile::mpegPiecesTakenForTesting();
        const auto [pieces, piecesKept] = walk(path);
        const unsigned long taken = audiofile::mpegPiecesTakenForTesting() - before;
        audiofile::setMpegPieceBytesForTesting(0);
        ASSERT_TRUE(one && pieces) << name;
        EXPECT_EQ(taken > 0, piecesTaken) << name << ": " << taken << " pieces taken";

        EXPECT_TRUE(sameHeader(pieces->first, one->first)) << name;
        EXPECT_EQ(pieces->begin, one->begin) << name;
        EXPECT_EQ(pieces->firstPacket, one->firstPacket) << name;
        EXPECT_EQ(pieces->end, one->end) << name;
        EXPECT_EQ(pieces->framesEnd, one->framesEnd) << name;
        EXPECT_EQ(pieces->packetCount, one->packetCount) << name;
        EXPECT_EQ(pieces->maximumPacketSize, one->maximumPacketSize) << name;
        EXPECT_EQ(pieces->skippedBytes, one->skippedBytes) << name;
        EXPECT_EQ(pieces->startOffsets, one->startOffsets) << name;
        ASSERT_EQ(pieces->segments.size(), one->segments.size()) << name;
        for (size_t i = 0; i < one->segments.size(); ++i) {
            const audiofile::MpegSegment &a = pieces->segments[i], &b = one->segments[i];
            EXPECT_TRUE(a.begin == b.begin && a.end == b.end && a.packetCount == b.packetCount &&
                        sameHeader(a.first, b.first) &&
                        a.tagFrames.has_value() == b.tagFrames.has_value())
                << name << ", segment " << i;
        }
        ASSERT_EQ(pieces->checkpoints.size(), one->checkpoints.size()) << name;
        for (size_t i = 0; i < one->checkpoints.size(); ++i) {
            EXPECT_EQ(pieces->checkpoints[i].offset, one->checkpoints[i].offset)
                << name << ", checkpoint " << i;
            EXPECT_TRUE(sameHeader(pieces->checkpoints[i].stream, one->checkpoints[i].stream))
                << name << ", checkpoint " << i;
        }
        // What the walk keeps of the song's start is the file's own bytes, the same either way.
        ASSERT_TRUE(oneKept && piecesKept) << name;
        for (const audiofile::KeptBytes *kept : {oneKept.get(), piecesKept.get()}) {
            for (const audiofile::KeptBytes::Chunk &chunk : kept->chunks) {
                ASSERT_LE(chunk.start + chunk.size, file.size()) << name;
                EXPECT_EQ(std::memcmp(chunk.data.get(), file.data() + chunk.start, chunk.size), 0)
                    << name << ", bytes kept at " << chunk.start;
            }
        }
        size_t count = 0;
        EXPECT_NE(piecesKept->at(one->firstPacket, &count), nullptr) << name;
    };
    for (const WalkCase &c : cases) {
        const std::string path = songFor(c.song);
        ASSERT_FALSE(HasFatalFailure());
        check(c.song.name, path, c.piecesTaken);
    }
    // Past the song's first 8192 frames the pieces' frames are taken over in bulk: the bundle's
    // song with its frames twice over, one stream.
    const std::string bundle = songFor(cases[0].song);
    const auto [stream, unused] = walk(bundle);
    ASSERT_TRUE(stream);
    std::vector<uint8_t> twice = fixtures::readBytes(bundle);
    twice.resize(stream->framesEnd);
    twice.insert(twice.end(), twice.begin() + ptrdiff_t(stream->firstPacket), twice.end());
    const std::string path = fixtures::tempPath("frames-twice.mp3");
    fixtures::writeBytes(path, twice.data(), twice.size());
    check("FramesTwice", path, true);
}

const SongCase kSongs[] = {
    {"Bundle", 0, "", 2, InParallel::Always},
    {"Cbr32Mono", 60, "--resample 44.1 -b 32 -m m", 1, InParallel::Either},
    {"Vbr9Stereo", 60, "--resample 44.1 -V 9", 2, InParallel::Always},
    {"Cbr320Stereo", 55, "-b 320", 2, InParallel::Always},
    {"NoTag", 55, "-b 128 -t", 2, InParallel::Always},
    // The reader asks for no more than the song holds: the whole song, in parallel.
    {"ShorterThanTheFirstFill", 40, "-b 128", 2, InParallel::Always},
    // Too short to gain from more threads: one thread decodes it.
    {"ShorterThanAPart", 20, "-b 128", 2, InParallel::Never},
    // A tag whose frame count is not the frames there are: the length is decoded, and the read
    // is left to one thread.
    {"TagClaims3000Frames", 40, "-b 128", 2, InParallel::Never,
     [](std::vector<uint8_t> &b) { fixtures::tagClaims(b, 3000); }},
    {"TagClaimsAllOnes", 40, "-V 2", 2, InParallel::Never,
     [](std::vector<uint8_t> &b) { fixtures::tagClaims(b, 0xFFFFFFFFu); }},
    {"TwoSongsInOneFile", 30, "-b 128", 2, InParallel::Never, twoSongs},
    {"DamagedMiddle", 55, "-b 128", 2, InParallel::Never, damageTheMiddle},
    // Without a tag the frames are scanned. Two songs: across cores, as on one thread.
    {"TwoSongsNoTag", 30, "-b 128 -t", 2, InParallel::Always, twoSongs},
    // Past the damage a part that seeks there does not meet the part before it (libmpg123
    // counts the frames across the damage otherwise when it seeks): one thread decodes it.
    {"DamagedMiddleNoTag", 55, "-b 128 -t", 2, InParallel::Never, damageTheMiddle},
    {"DamagedMiddleVbrNoTag", 55, "-V 4 -t", 2, InParallel::Never, damageTheMiddle},
};

INSTANTIATE_TEST_SUITE_P(Songs, ParallelDecode,
                         testing::Combine(testing::ValuesIn(kSongs),
                                          testing::Values(2u, 3u, 8u, 16u)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "parts";
                         });

} // namespace
