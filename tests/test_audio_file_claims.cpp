// Tests of headers that claim more than their data holds, or nothing: FLAC STREAMINFO totals and
// Ogg Vorbis last granule positions that lie, files cut short, a FLAC written to a pipe. Both
// readers give the length the data holds, held against sox's decode of the same file (which
// stops where the data ends), and deliver exactly that. Test thread only.
#include "tests/header_claims.h"
#include "tests/test_audio_file_fixtures.h"

#include "platform/audio/file/AudioFileContent.h"
#include "platform/audio/file/FlacFrames.h"

#include <fcntl.h>
#include <filesystem>

using namespace fixtures;

namespace {

// 3 s of the source signal and a few frames, so that the last FLAC frame is a short one.
constexpr size_t kFrames = 3 * 44100 + 123;

const std::string &sourceWav() {
    static const std::string path = [] {
        const std::string wav = tempPath("claims.wav");
        writeWav(wav, 44100, 2, sourceSignal(44100, 2, kFrames));
        return wav;
    }();
    return path;
}

const std::string &flacFile() {
    static const std::string path = [] {
        const std::string flac = tempPath("claims.flac");
        run("flac -s -f -o '" + flac + "' '" + sourceWav() + "'");
        return flac;
    }();
    return path;
}

const std::string &oggFile() {
    static const std::string path = [] {
        const std::string ogg = tempPath("claims.ogg");
        run("sox '" + sourceWav() + "' -C 6 '" + ogg + "'");
        return ogg;
    }();
    return path;
}

// A copy of `from` named `name`, its bytes changed by `change`.
template <class Change>
std::string copyWith(const std::string &from, const std::string &name, Change change) {
    std::vector<uint8_t> bytes = readBytes(from);
    change(bytes);
    const std::string path = tempPath(name);
    writeBytes(path, bytes.data(), bytes.size());
    return path;
}

std::string flacClaiming(uint64_t total, const std::string &name) {
    return copyWith(flacFile(), name, [total](std::vector<uint8_t> &bytes) {
        EXPECT_TRUE(claims::flacClaims(bytes, total));
    });
}

// The first 60 % of a file's bytes, as a download that stopped leaves it.
std::string cutShort(const std::string &from, const std::string &name) {
    return copyWith(from, name,
                    [](std::vector<uint8_t> &bytes) { bytes.resize(bytes.size() * 6 / 10); });
}

// sox's decode of a file, as 16-bit stereo.
std::vector<int16_t> soxDecode(const std::string &path) {
    const std::string raw = path + ".sox.raw";
    run("sox -D '" + path + "' -t raw -e signed -b 16 -c 2 '" + raw + "'");
    return readSamples(raw);
}

struct Claim {
    const char *name;
    // The hostile file, and what sox makes of it (its frames as the data holds them).
    std::string (*make)();
    std::vector<int16_t> (*reference)(const std::string &path);
    bool bitExact; // FLAC: sox's decode to the sample; Vorbis: close to it
};

std::ostream &operator<<(std::ostream &out, const Claim &c) {
    return out << c.name;
}

// Vorbis through libsndfile against sox's decode of the same stream (see test_audio_file.cpp).
constexpr double kMinVorbisSnrDb = 75.0;

const Claim kClaims[] = {
    {"FlacTotalTenTimesItsFrames", [] { return flacClaiming(10 * kFrames, "ten-times.flac"); },
     soxDecode, true},
    {"FlacTotalAllOnes", [] { return flacClaiming((uint64_t(1) << 36) - 1, "all-ones.flac"); },
     soxDecode, true},
    {"FlacTotalUnknown", [] { return flacClaiming(0, "unknown.flac"); }, soxDecode, true},
    // flac writing to standard output cannot go back to its STREAMINFO: its total stays 0.
    {"FlacWrittenToAPipe",
     [] {
         const std::string path = tempPath("pipe.flac");
         run("sox '" + sourceWav() +
             "' -t raw - | flac -s --force-raw-format --endian=little "
             "--sign=signed --channels=2 --bps=16 --sample-rate=44100 -c - | cat > '" +
             path + "'");
         EXPECT_EQ(claims::flacTotal(readBytes(path)), 0);
         return path;
     },
     soxDecode, true},
    {"FlacCutShort", [] { return cutShort(flacFile(), "cut.flac"); }, soxDecode, true},
    // A total below the frames is kept: libsndfile, as sox, plays no further.
    {"FlacTotalHalfItsFrames", [] { return flacClaiming(kFrames / 2, "half.flac"); }, soxDecode,
     true},
    // Tags around the frames: an ID3v2 tag before "fLaC", an ID3v1 tag after the last frame.
    {"FlacTotalTenTimesBetweenTags",
     [] {
         return copyWith(flacClaiming(10 * kFrames, "tagged-in.flac"), "tagged.flac",
                         [](std::vector<uint8_t> &bytes) {
                             const char frame[] = "TIT2\0\0\0\x0a\0\0\x03Midnight!";
                             std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
                             tag.insert(tag.end(), frame, frame + 20);
                             bytes.insert(bytes.begin(), tag.begin(), tag.end());
                             bytes.insert(bytes.end(), {'T', 'A', 'G'});
                             bytes.resize(bytes.size() + 125, ' ');
                         });
     },
     soxDecode, true},
    {"OggLastGranuleTenTimes",
     [] {
         return copyWith(oggFile(), "ten-times.ogg", [](std::vector<uint8_t> &bytes) {
             EXPECT_TRUE(claims::oggLastGranuleClaims(bytes, 10));
         });
     },
     soxDecode, false},
    // libsndfile finds no length in an Ogg file whose last page is cut.
    {"OggCutShort", [] { return cutShort(oggFile(), "cut.ogg"); }, soxDecode, false},
    // A chained Ogg file whose first link lies: each link plays what it holds.
    {"OggChainedFirstLinkLies",
     [] {
         const std::string lying = copyWith(oggFile(), "chain-1.ogg", [](std::vector<uint8_t> &b) {
             EXPECT_TRUE(claims::oggLastGranuleClaims(b, 10));
         });
         std::vector<uint8_t> both = readBytes(lying);
         const std::vector<uint8_t> honest = readBytes(oggFile());
         both.insert(both.end(), honest.begin(), honest.end());
         const std::string path = tempPath("chained.ogg");
         writeBytes(path, both.data(), both.size());
         return path;
     },
     [](const std::string &) {
         std::vector<int16_t> both = soxDecode(tempPath("chain-1.ogg"));
         const std::vector<int16_t> second = soxDecode(oggFile());
         both.insert(both.end(), second.begin(), second.end());
         return both;
     },
     false},
};

class HeaderClaims : public testing::TestWithParam<Claim> {};

// The length is the frames sox decodes from the file, the reads deliver exactly those, and the
// packet reader counts them too: no silence where the header claimed more.
TEST_P(HeaderClaims, TheLengthIsWhatTheDataHolds) {
    const Claim &claim = GetParam();
    const std::string path = claim.make();
    const std::vector<int16_t> reference = claim.reference(path);
    const auto frames = SInt64(reference.size() / 2);
    ASSERT_GT(frames, 44100);

    const Decoded decoded = decodeFile(path, {4096, 100000, 7});
    ASSERT_EQ(decoded.openStatus, noErr);
    EXPECT_EQ(decoded.fileLength, frames) << "length at the file's own rate";
    EXPECT_EQ(SInt64(decoded.samples.size() / 2), frames) << "frames delivered";
    if (claim.bitExact) {
        EXPECT_EQ(decoded.samples, reference);
    } else {
        const size_t n = std::min(decoded.samples.size(), reference.size());
        EXPECT_GE(snrDb(reference, decoded.samples, 0, n), kMinVorbisSnrDb);
        // The last second is sound as sox decodes it, not silence.
        EXPECT_GE(snrDb(reference, decoded.samples, n - 2 * 44100, n), kMinVorbisSnrDb);
    }

    // The packet reader: the same count, and packets up to its last.
    AudioFileID packets = nullptr;
    ASSERT_EQ(AudioFileOpenURL(fileURLWithPath(path), kAudioFileReadPermission, 0, &packets),
              noErr);
    SInt64 count = -1;
    UInt32 size = sizeof count;
    ASSERT_EQ(AudioFileGetProperty(packets, kAudioFilePropertyAudioDataPacketCount, &size, &count),
              noErr);
    // A chained file's packets are its first link's.
    if (std::string(claim.name) != "OggChainedFirstLinkLies") {
        EXPECT_EQ(count, frames);
    }
    std::vector<int16_t> last(2 * 100);
    UInt32 bytes = 0;
    UInt32 wanted = 100;
    EXPECT_EQ(
        AudioFileReadPackets(packets, false, &bytes, nullptr, count - 100, &wanted, last.data()),
        noErr);
    EXPECT_EQ(wanted, 100u);
    AudioFileClose(packets);
}

// A seek to a frame near the end lands there and plays the rest; a seek to the end leaves
// nothing to read.
TEST_P(HeaderClaims, SeeksReachTheEndTheDataHolds) {
    const Claim &claim = GetParam();
    const std::string path = claim.make();
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(path), &reader), noErr);
    const Decoded whole = decodeAll(reader, {65536});
    const auto total = SInt64(whole.samples.size() / 2);
    ASSERT_EQ(ExtAudioFileSeek(reader, total - 1000), noErr);
    const Decoded rest = decodeAll(reader, {4096});
    EXPECT_EQ(rest.samples.size(), 2000u);
    EXPECT_TRUE(std::equal(rest.samples.begin(), rest.samples.end(), whole.samples.end() - 2000));
    ASSERT_EQ(ExtAudioFileSeek(reader, total), noErr);
    int16_t samples[8];
    AudioBufferList list{1, {{2, sizeof samples, samples}}};
    UInt32 frames = 2;
    ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
    EXPECT_EQ(frames, 0u);
    ExtAudioFileDispose(reader);
}

INSTANTIATE_TEST_SUITE_P(Files, HeaderClaims, testing::ValuesIn(kClaims),
                         [](const testing::TestParamInfo<Claim> &info) {
                             return std::string(info.param.name);
                         });

// The walk back from a FLAC file's end finds its last frame where the encoder's total says it
// ends, for the encoder's ways of writing frames: block sizes, sample sizes, channels, rates.
TEST(FlacEnding, TheLastFrameEndsAtTheTotalOfAnHonestHeader) {
    struct Encoding {
        const char *name;
        int rate;
        int channels;
        const char *sox;  // how sox writes the WAV the encoder reads
        const char *flac; // the encoder's options
    };
    const Encoding encodings[] = {
        {"default", 44100, 2, "", ""},
        {"blocks of 1152", 44100, 2, "", "-b 1152"},
        {"blocks of 192", 44100, 2, "", "-b 192"},
        {"blocks of 1000", 44100, 2, "", "-b 1000"},
        {"blocks of 16384", 44100, 2, "", "-b 16384 --lax"},
        {"fastest", 44100, 2, "", "-0"},
        {"best", 44100, 2, "", "-8"},
        {"mono 96 kHz 24 bits", 96000, 1, "-b 24", ""},
        {"5.1 at 48 kHz", 48000, 6, "", "--channel-map=none"},
        {"8 bits at 22,050 Hz", 22050, 2, "-b 8", ""},
        {"44,056 Hz, a rate written in the frames", 44056, 2, "", "--lax"},
    };
    for (const Encoding &e : encodings) {
        const std::string base = tempPath(std::string("ending-") + std::to_string(&e - encodings));
        const size_t frames = size_t(e.rate) * 2 + 77;
        writeWav(base + ".in.wav", e.rate, e.channels, sourceSignal(e.rate, e.channels, frames));
        run("sox '" + base + ".in.wav' " + e.sox + " '" + base + ".wav'");
        run("flac -s -f " + std::string(e.flac) + " -o '" + base + ".flac' '" + base + ".wav'");
        const int fd = ::open((base + ".flac").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        audiofile::ByteWindow bytes(fd, std::filesystem::file_size(base + ".flac"));
        const std::optional<audiofile::FlacEnding> ending = audiofile::flacEnding(bytes, 0);
        ::close(fd);
        ASSERT_TRUE(ending) << e.name;
        EXPECT_EQ(ending->headerTotal, frames) << e.name;
        ASSERT_TRUE(ending->lastFrameStart) << e.name;
        EXPECT_EQ(ending->lastFrameEnd, frames) << e.name;
        EXPECT_LT(*ending->lastFrameStart, frames) << e.name;
    }
}

// Bytes after "fLaC" that hold no STREAMINFO, or no frame: no ending, or one with no frame.
TEST(FlacEnding, NoStreamInfoOrNoFrames) {
    const std::vector<uint8_t> bytes = readBytes(flacFile());
    const std::string noInfo = tempPath("no-info.flac");
    std::vector<uint8_t> changed = bytes;
    changed[4] = 0x84; // the first block a comment, not STREAMINFO
    writeBytes(noInfo, changed.data(), changed.size());
    const std::string noFrames = tempPath("no-frames.flac");
    changed = bytes;
    // Up to the first frame: "fLaC", then the blocks (the one at 4 is STREAMINFO).
    size_t at = 4;
    while (true) {
        const bool last = (changed[at] & 0x80) != 0;
        at += 4 + (size_t(changed[at + 1]) << 16 | size_t(changed[at + 2]) << 8 | changed[at + 3]);
        if (last)
            break;
    }
    changed.resize(at);
    writeBytes(noFrames, changed.data(), changed.size());
    for (const std::string &path : {noInfo, noFrames}) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        audiofile::ByteWindow window(fd, std::filesystem::file_size(path));
        const std::optional<audiofile::FlacEnding> ending = audiofile::flacEnding(window, 0);
        ::close(fd);
        if (path == noInfo) {
            EXPECT_FALSE(ending);
        } else {
            ASSERT_TRUE(ending);
            EXPECT_EQ(ending->headerTotal, kFrames);
            EXPECT_FALSE(ending->lastFrameStart);
        }
    }
}

} // namespace
