// Tests of the audio file services' failure statuses: files that are no audio, paths that are
// no readable file, and bad arguments to every operation. Test thread only.
#include "tests/test_audio_file_fixtures.h"

#include <random>
#include <set>
#include <sys/stat.h>

using namespace fixtures;

namespace {

// A 2-second MP3 made with lame (LAME/Info tag kept).
const std::string &mp3File() {
    static const std::string path = [] {
        const std::string wav = tempPath("errors.wav");
        writeWav(wav, 44100, 2, sourceSignal(44100, 2, 88200));
        const std::string mp3 = tempPath("errors.mp3");
        run("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'");
        return mp3;
    }();
    return path;
}

std::string writeFile(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = tempPath(name);
    writeBytes(path, bytes.data(), bytes.size());
    return path;
}

struct BadFile {
    const char *what;
    std::string (*make)();
    OSStatus status;
};

const BadFile kBadFiles[] = {
    {"missing file", [] { return tempPath("no-such-file.mp3"); }, kAudioFileNotFoundError},
    {"missing directory", [] { return tempPath("no-such-dir/song.mp3"); }, kAudioFileNotFoundError},
    {"empty file", [] { return writeFile("empty.mp3", {}); }, kAudioFileInvalidFileError},
    {"text file",
     [] {
         const std::string text = "Midnight ride, a song in words only.\nNo sound here.\n";
         return writeFile("text.mp3", std::vector<uint8_t>(text.begin(), text.end()));
     },
     kAudioFileInvalidFileError},
    {"random bytes",
     [] {
         std::mt19937 random(20261221);
         std::vector<uint8_t> bytes(200000);
         for (uint8_t &b : bytes) {
             b = uint8_t(random());
         }
         return writeFile("random.mp3", bytes);
     },
     kAudioFileInvalidFileError},
    {"MP3 cut inside its first frame",
     [] {
         std::vector<uint8_t> bytes = readBytes(mp3File());
         bytes.resize(300);
         return writeFile("cut-early.mp3", bytes);
     },
     kAudioFileInvalidFileError},
    {"WAV header only",
     [] {
         std::vector<uint8_t> bytes = readBytes(tempPath("errors.wav"));
         bytes.resize(20);
         return writeFile("header.wav", bytes);
     },
     kAudioFileInvalidFileError},
    {"directory", [] { return tempDir(); }, kAudioFileNotReadableError},
    {"named pipe",
     [] {
         const std::string path = tempPath("pipe.mp3");
         mkfifo(path.c_str(), 0600);
         return path;
     },
     kAudioFileNotReadableError},
    {"empty path", [] { return std::string(); }, kAudioFileNotFoundError},
};

TEST(AudioFileErrors, BothReadersRefuseWhatIsNoAudioFile) {
    mp3File();
    for (const BadFile &bad : kBadFiles) {
        const std::string path = bad.make();
        ExtAudioFileRef reader = reinterpret_cast<ExtAudioFileRef>(1);
        EXPECT_EQ(ExtAudioFileOpenURL(fileURLWithPath(path), &reader), bad.status) << bad.what;
        EXPECT_EQ(reader, nullptr) << bad.what;
        AudioFileID packets = reinterpret_cast<AudioFileID>(1);
        EXPECT_EQ(AudioFileOpenURL(fileURLWithPath(path), kAudioFileReadPermission, 0, &packets),
                  bad.status)
            << bad.what;
        EXPECT_EQ(packets, nullptr) << bad.what;
    }
}

TEST(AudioFileErrors, StatusesAreDistinctAndNonzero) {
    const std::set<OSStatus> statuses = {kAudioFileNotFoundError,
                                         kAudioFileNotReadableError,
                                         kAudioFileInvalidFileError,
                                         kAudioFileUnknownPropertyError,
                                         kAudioFileBadPropertySizeError,
                                         kAudioFileBadArgumentError,
                                         kAudioFilePropertyNotWritableError,
                                         kExtAudioFileUnsupportedClientFormatError,
                                         kAudioFileUnspecifiedError};
    EXPECT_EQ(statuses.size(), 9u);
    EXPECT_EQ(statuses.count(noErr), 0u);
}

// An MP3 cut in the middle is a shorter MP3: it opens, and its reported length is what the
// reads deliver.
TEST(AudioFileErrors, MP3CutInTheMiddlePlaysWhatIsThere) {
    std::vector<uint8_t> bytes = readBytes(mp3File());
    bytes.resize(bytes.size() / 2 + 123);
    const std::string path = writeFile("cut-middle.mp3", bytes);
    const Decoded decoded = decodeFile(path, {10000});
    ASSERT_EQ(decoded.openStatus, noErr);
    EXPECT_GT(decoded.fileLength, 30000);
    EXPECT_LT(decoded.fileLength, 88200);
    EXPECT_EQ(SInt64(decoded.samples.size() / 2), decoded.fileLength);
    AudioFileID packets = nullptr;
    ASSERT_EQ(AudioFileOpenURL(fileURLWithPath(path), kAudioFileReadPermission, 0, &packets),
              noErr);
    AudioFileClose(packets);
}

TEST(AudioFileErrors, DecodingReaderArguments) {
    ExtAudioFileRef reader = nullptr;
    EXPECT_EQ(ExtAudioFileOpenURL(nullptr, &reader), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileOpenURL(fileURLWithPath(mp3File()), nullptr), kAudioFileBadArgumentError);
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(mp3File()), &reader), noErr);

    SInt64 length = 0;
    UInt32 size = 4;
    EXPECT_EQ(
        ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames, &size, &length),
        kAudioFileBadPropertySizeError);
    size = 8;
    EXPECT_EQ(ExtAudioFileGetProperty(reader, FourCC("nope"), &size, &length),
              kAudioFileUnknownPropertyError);
    EXPECT_EQ(
        ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames, nullptr, &length),
        kAudioFileBadArgumentError);
    EXPECT_EQ(
        ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames, &size, nullptr),
        kAudioFileBadArgumentError);
    EXPECT_EQ(
        ExtAudioFileGetProperty(nullptr, kExtAudioFileProperty_FileLengthFrames, &size, &length),
        kAudioFileBadArgumentError);

    AudioStreamBasicDescription pcm{44100.0, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
    EXPECT_EQ(ExtAudioFileSetProperty(reader, kExtAudioFileProperty_ClientDataFormat, 39, &pcm),
              kAudioFileBadPropertySizeError);
    EXPECT_EQ(ExtAudioFileSetProperty(reader, kExtAudioFileProperty_ClientDataFormat, 40, nullptr),
              kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileSetProperty(reader, kExtAudioFileProperty_FileDataFormat, 40, &pcm),
              kAudioFilePropertyNotWritableError);
    EXPECT_EQ(ExtAudioFileSetProperty(reader, FourCC("nope"), 40, &pcm),
              kAudioFileUnknownPropertyError);

    EXPECT_EQ(ExtAudioFileSeek(reader, -1), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileSeek(reader, 88201), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileSeek(nullptr, 0), kAudioFileBadArgumentError);

    int16_t samples[8] = {};
    AudioBufferList list{1, {{2, sizeof samples, samples}}};
    UInt32 frames = 2;
    EXPECT_EQ(ExtAudioFileRead(reader, nullptr, &list), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, nullptr), kAudioFileBadArgumentError);
    AudioBufferList none{0, {{2, sizeof samples, samples}}};
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, &none), kAudioFileBadArgumentError);
    AudioBufferList noData{1, {{2, sizeof samples, nullptr}}};
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, &noData), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileRead(nullptr, &frames, &list), kAudioFileBadArgumentError);
    AudioBufferList tiny{1, {{2, 3, samples}}};
    frames = 2;
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, &tiny), kAudioFileBadArgumentError);
    EXPECT_EQ(frames, 0u);

    EXPECT_EQ(ExtAudioFileDispose(reader), noErr);
    EXPECT_EQ(ExtAudioFileDispose(nullptr), kAudioFileBadArgumentError);
}

TEST(AudioFileErrors, PacketReaderArguments) {
    AudioFileID packets = nullptr;
    EXPECT_EQ(AudioFileOpenURL(nullptr, kAudioFileReadPermission, 0, &packets),
              kAudioFileBadArgumentError);
    EXPECT_EQ(AudioFileOpenURL(fileURLWithPath(mp3File()), 2, 0, &packets),
              kAudioFileBadArgumentError);
    EXPECT_EQ(AudioFileOpenURL(fileURLWithPath(mp3File()), kAudioFileReadPermission, 0, nullptr),
              kAudioFileBadArgumentError);
    ASSERT_EQ(AudioFileOpenURL(fileURLWithPath(mp3File()), kAudioFileReadPermission, 0, &packets),
              noErr);

    SInt64 count = 0;
    UInt32 size = 4;
    EXPECT_EQ(AudioFileGetProperty(packets, kAudioFilePropertyAudioDataPacketCount, &size, &count),
              kAudioFileBadPropertySizeError);
    size = 8;
    EXPECT_EQ(AudioFileGetProperty(packets, FourCC("nope"), &size, &count),
              kAudioFileUnknownPropertyError);
    EXPECT_EQ(AudioFileGetProperty(packets, kAudioFilePropertyAudioDataPacketCount, &size, nullptr),
              kAudioFileBadArgumentError);
    EXPECT_EQ(AudioFileGetProperty(nullptr, kAudioFilePropertyAudioDataPacketCount, &size, &count),
              kAudioFileBadArgumentError);

    std::vector<uint8_t> buffer(4096);
    UInt32 bytes = 0;
    UInt32 wanted = 2;
    EXPECT_EQ(AudioFileReadPackets(packets, false, &bytes, nullptr, 0, &wanted, nullptr),
              kAudioFileBadArgumentError);
    EXPECT_EQ(AudioFileReadPackets(packets, false, nullptr, nullptr, 0, &wanted, buffer.data()),
              kAudioFileBadArgumentError);
    EXPECT_EQ(AudioFileReadPackets(packets, false, &bytes, nullptr, 0, nullptr, buffer.data()),
              kAudioFileBadArgumentError);
    EXPECT_EQ(AudioFileReadPackets(packets, false, &bytes, nullptr, -1, &wanted, buffer.data()),
              kAudioFileBadArgumentError);
    EXPECT_EQ(AudioFileReadPackets(nullptr, false, &bytes, nullptr, 0, &wanted, buffer.data()),
              kAudioFileBadArgumentError);

    EXPECT_EQ(AudioFileClose(packets), noErr);
    EXPECT_EQ(AudioFileClose(nullptr), kAudioFileBadArgumentError);
}

} // namespace
