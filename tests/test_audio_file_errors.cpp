// Tests of the audio file services' failure statuses: files that are no audio, paths that are
// no readable file, and bad arguments to every operation. Test thread only.
#include "tests/header_claims.h"
#include "tests/test_audio_file_fixtures.h"

#include "platform/audio/file/AudioFileContent.h"
#include "platform/audio/file/MpegPieces.h"
#include "platform/foundation/Log.h"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>

using namespace fixtures;

// The storage shim is preloaded ahead of the sanitizer's runtime.
extern "C" const char *__asan_default_options() {
    // The sanitizer's runtime calls this hook by its C name at start-up. Without the option it
    // stops the program when another preloaded library comes before it.
    return "verify_asan_link_order=0";
}

namespace {

// A 2-second MP3 made with lame (LAME/Info tag kept).
const std::string &mp3File() {
    // Made once per process, on the first call. It also leaves errors.wav beside the MP3, and
    // other makers of bad files read that WAV. 88,200 frames at 44,100 a second are the 2 seconds.
    static const std::string path = [] {
        const std::string wav = tempPath("errors.wav");
        writeWav(wav, 44100, 2, sourceSignal(44100, 2, 88200));
        const std::string mp3 = tempPath("errors.mp3");
        run("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'");
        return mp3;
    }();
    return path;
}

// Returns the path, so a table row can write its file and hand it over in one expression.
std::string writeFile(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = tempPath(name);
    writeBytes(path, bytes.data(), bytes.size());
    return path;
}

// One way for a file to be unplayable. The tests call make() themselves, so nothing is written
// while the table is initialised, and each test makes its files anew. It is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct BadFile {
    const char *what;
    std::string (*make)();
    OSStatus status;
    // The decoding reader's line on why, after "The song's file PATH cannot be played: ".
    const char *why;
};

// A WAV header as the fixtures write it, with its channel count set to 0.
std::string zeroChannelWav() {
    mp3File(); // writes errors.wav
    std::vector<uint8_t> bytes = readBytes(tempPath("errors.wav"));
    // Bytes 22 and 23 are the little-endian channel count when the fmt chunk directly follows the
    // 12-byte RIFF header: 12 + 8 bytes of chunk name and size + 2 of format code = 22. A fixture
    // that wrote another chunk first would move it.
    bytes[22] = 0;
    bytes[23] = 0;
    return writeFile("no-channels.wav", bytes);
}

// An MP3's ID3v2 tag and nothing after it.
std::vector<uint8_t> id3v2Only() {
    // The tag's header is 10 bytes and its last byte gives the size of what follows, 20. That is
    // one text frame: a 10-byte frame header, then 10 bytes of content, the encoding byte and the
    // 9 letters of "Only tags".
    std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
    const char frame[] = "TIT2\0\0\0\x0a\0\0\x03Only tags";
    // Copies 20 bytes by count, because the frame has zeros inside it and the literal ends in one
    // more zero that is not part of the tag.
    tag.insert(tag.end(), frame, frame + 20);
    return tag;
}

// A file that stands in for a log: standard error goes there while it lives.
class StandardErrorCapture {
  public:
    StandardErrorCapture() {
        // Both flushes come before descriptor 2 is changed. Text still waiting from earlier work
        // would otherwise land in the file and upset the tests' count of lines.
        std::fflush(stderr);
        LogFlush();
        saved = dup(2);
        path = tempPath("stderr.txt");
        // Every capture uses the same path, so O_TRUNC is what keeps an earlier capture's lines
        // out of this one. After dup2, descriptor 2 keeps the file open by itself and fd can be
        // closed.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        ::close(fd);
    }
    // Gives standard error back even when a failed ASSERT leaves the test before text() is called.
    ~StandardErrorCapture() { restore(); }
    // Ends the capture before it reads the file; what is logged after this call goes to the real
    // standard error again.
    std::string text() {
        restore();
        std::vector<uint8_t> bytes = readBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    // Runs twice when text() was called, once there and once from the destructor. The -1 in saved
    // makes the second run do nothing, so a closed descriptor is not used again.
    void restore() {
        if (saved < 0)
            return;
        // Has to precede dup2: lines still waiting in the log belong in the file, not on the
        // restored standard error.
        LogFlush();
        dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }
    int saved = -1;
    std::string path;
};

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

const BadFile kBadFiles[] = {
    {"missing file", [] { return tempPath("no-such-file.mp3"); }, kAudioFileNotFoundError,
     "it does not exist (No such file or directory)"},
    {"missing directory", [] { return tempPath("no-such-dir/song.mp3"); }, kAudioFileNotFoundError,
     "it does not exist (No such file or directory)"},
    {"empty file", [] { return writeFile("empty.mp3", {}); }, kAudioFileInvalidFileError,
     "it is empty"},
    {"tags and no frames", [] { return writeFile("tags-only.mp3", id3v2Only()); },
     kAudioFileInvalidFileError, "it holds ID3 tags and no MPEG audio frames after them"},
    {"WAV with 0 channels", zeroChannelWav, kAudioFileInvalidFileError,
     "libsndfile cannot read it ("},
    {"text file",
     [] {
         const std::string text = "Midnight ride, a song in words only.\nNo sound here.\n";
         return writeFile("text.mp3", std::vector<uint8_t>(text.begin(), text.end()));
     },
     kAudioFileInvalidFileError,
     "its content is no sound these readers know (MP3, WAV, AIFF, FLAC, Ogg Vorbis)"},
    {"random bytes",
     [] {
         std::mt19937 random(20261221);
         std::vector<uint8_t> bytes(200000);
         for (uint8_t &b : bytes) {
             b = uint8_t(random());
         }
         return writeFile("random.mp3", bytes);
     },
     kAudioFileInvalidFileError,
     "its content is no sound these readers know (MP3, WAV, AIFF, FLAC, Ogg Vorbis)"},
    {"MP3 cut inside its first frame",
     [] {
         std::vector<uint8_t> bytes = readBytes(mp3File());
         bytes.resize(300);
         return writeFile("cut-early.mp3", bytes);
     },
     kAudioFileInvalidFileError,
     "its content is no sound these readers know (MP3, WAV, AIFF, FLAC, Ogg Vorbis)"},
    {"MP3 whose every other frame is damaged",
     [] {
         // lame's frames at 128 kbit/s and 44.1 kHz are 417 bytes, 418 with the padding bit. The
         // file ends with a damaged frame.
         std::vector<uint8_t> bytes = readBytes(mp3File());
         size_t frame = 0, end = 0;
         for (size_t at = 0; at + 4 <= bytes.size(); ++frame) {
             const size_t length =
                 std::min<size_t>(417 + ((bytes[at + 2] >> 1) & 1), bytes.size() - at);
             if (frame % 2 == 1) {
                 std::fill_n(bytes.begin() + ptrdiff_t(at), length, uint8_t(0));
                 end = at + length;
             }
             at += length;
         }
         bytes.resize(end);
         return writeFile("every-other-frame.mp3", bytes);
     },
     kAudioFileInvalidFileError,
     "it holds 39 MPEG audio frames, but no two of them in a row where its sound begins"},
    {"WAV header only",
     [] {
         std::vector<uint8_t> bytes = readBytes(tempPath("errors.wav"));
         bytes.resize(20);
         return writeFile("header.wav", bytes);
     },
     kAudioFileInvalidFileError, "libsndfile cannot read it ("},
    {"directory", [] { return tempDir(); }, kAudioFileNotReadableError, "it is a directory"},
    {"named pipe",
     [] {
         const std::string path = tempPath("pipe.mp3");
         mkfifo(path.c_str(), 0600);
         return path;
     },
     kAudioFileNotReadableError, "it is a FIFO"},
    {"empty path", [] { return std::string(); }, kAudioFileNotFoundError, "its path is empty"},
    {"a read error at the first byte",
     [] {
         const std::string path = writeFile("unreadable.mp3", readBytes(mp3File()));
         setenv("TIDEWELL_STORAGE_FILE", path.c_str(), 1);
         setenv("TIDEWELL_STORAGE_FAIL_AT", "0", 1);
         return path;
     },
     kAudioFileNotReadableError, "it could not be read (Input/output error)"},
};

// The decoding reader says in one line why it cannot play a file, in words; the packet reader,
// which the song source opens next with the same result, says nothing.
TEST(AudioFileErrors, TheDecodingReaderSaysWhyInOneLine) {
    mp3File();
    for (const BadFile &bad : kBadFiles) {
        const std::string path = bad.make();
        // Starts after make(), so that only the two opens below can add lines to the captured
        // text.
        StandardErrorCapture log;
        ExtAudioFileRef reader = nullptr;
        EXPECT_EQ(ExtAudioFileOpenURL(fileURLWithPath(path), &reader), bad.status) << bad.what;
        AudioFileID packets = nullptr;
        // Opened inside the same capture: the count of one newline below is what shows that this
        // reader logged nothing.
        EXPECT_EQ(AudioFileOpenURL(fileURLWithPath(path), kAudioFileReadPermission, 0, &packets),
                  bad.status)
            << bad.what;
        const std::string text = log.text();
        const std::string line = "The song's file " + path + " cannot be played: " + bad.why;
        // The two counts work together. The first finds the expected line once, the second shows
        // that no other line stands beside it.
        EXPECT_EQ(occurrences(text, line), 1u) << bad.what << ":\n" << text;
        EXPECT_EQ(occurrences(text, "\n"), 1u) << bad.what << ":\n" << text;
        unsetenv("TIDEWELL_STORAGE_FILE");
        unsetenv("TIDEWELL_STORAGE_FAIL_AT");
    }
}

TEST(AudioFileErrors, BothReadersRefuseWhatIsNoAudioFile) {
    mp3File();
    for (const BadFile &bad : kBadFiles) {
        const std::string path = bad.make();
        // A non-null start value, never to be dereferenced. With nullptr here the test could not
        // tell a reader that clears its result on failure from one that leaves it untouched.
        ExtAudioFileRef reader = reinterpret_cast<ExtAudioFileRef>(1);
        EXPECT_EQ(ExtAudioFileOpenURL(fileURLWithPath(path), &reader), bad.status) << bad.what;
        EXPECT_EQ(reader, nullptr) << bad.what;
        AudioFileID packets = reinterpret_cast<AudioFileID>(1);
        EXPECT_EQ(AudioFileOpenURL(fileURLWithPath(path), kAudioFileReadPermission, 0, &packets),
                  bad.status)
            << bad.what;
        EXPECT_EQ(packets, nullptr) << bad.what;
        unsetenv("TIDEWELL_STORAGE_FILE");
        unsetenv("TIDEWELL_STORAGE_FAIL_AT");
    }
}

namespace {
// 100 s of sound, several times what the readers read ahead, as WAV, FLAC and MP3, and as a FLAC
// whose header gives no length (type "flac-no-total"), whose length the open decodes.
const std::string &longFile(const std::string &type) {
    static std::map<std::string, std::string> made;
    if (made.count(type))
        return made[type];
    const std::string wav = tempPath("long.wav");
    if (!std::filesystem::exists(wav))
        writeWav(wav, 44100, 2, sourceSignal(44100, 2, 100 * 44100));
    const std::string path = tempPath("long." + type);
    if (type == "mp3")
        run("lame --quiet -b 128 '" + wav + "' '" + path + "'");
    else if (type == "flac")
        run("flac --silent -f -o '" + path + "' '" + wav + "'");
    if (type == "flac-no-total") {
        std::vector<uint8_t> bytes = readBytes(longFile("flac"));
        EXPECT_TRUE(claims::flacClaims(bytes, 0));
        writeBytes(path, bytes.data(), bytes.size());
    }
    return made[type] = type == "wav" ? wav : path;
}

struct DamagedStorage {
    const char *what;
    const char *type;
    // Reads fail from this share of the file on (0: they do not).
    double failAt;
    // Done to the file after the first read of 10,000 frames (null: nothing).
    void (*spoil)(const std::string &path);
    // The one line said, in part (null: nothing is said).
    const char *line;
    // The share of the song's frames that play, at least and at most.
    double minShare, maxShare;
    // An MP3 whose frames are walked in pieces of this many bytes (0: as the program walks it).
    uint64_t pieceBytes = 0;
    // Reads fail from this byte on (0: as failAt says).
    uint64_t failByte = 0;
};

void cutToHalf(const std::string &path) {
    // Shortens the file in place, so a reader that already has it open sees the new end. The
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(truncate(path.c_str(), off_t(std::filesystem::file_size(path) / 2)), 0);
}

void overwriteWithNoise(const std::string &path) {
    std::vector<uint8_t> bytes(std::filesystem::file_size(path));
    std::mt19937 random(5);
    for (uint8_t &b : bytes)
        b = uint8_t(random());
    // Opened without O_TRUNC and filled to its old size: the file and its length stay the same and
    // only the content differs, so its size cannot give the change away.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
}

// A new time and no new bytes, as touch leaves a file.
void touchFile(const std::string &path) {
    const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
}

// The largest step between neighbouring samples of one channel (the step to silence after the
// last frame included).
int largestStep(const std::vector<int16_t> &samples, size_t from) {
    int largest = 0;
    for (size_t i = from + 2; i < samples.size(); ++i)
        largest = std::max(largest, std::abs(samples[i] - samples[i - 2]));
    for (size_t i = std::max<size_t>(samples.size(), 2) - 2; i < samples.size(); ++i)
        largest = std::max(largest, std::abs(int(samples[i])));
    return largest;
}

const DamagedStorage kDamagedStorage[] = {
    {"MP3, reads fail half-way", "mp3", 0.5, nullptr, "could not be read past byte", 0.45, 0.5},
    // The pieces after the failing byte are walked again by the walk itself, which meets it.
    {"MP3 walked in pieces, reads fail half-way", "mp3", 0.5, nullptr,
     "could not be read past byte", 0.45, 0.5, 192 * 1024},
    {"WAV, reads fail half-way", "wav", 0.5, nullptr, "could not be read past byte", 0.45, 0.5},
    // The walk's window ends where the reads fail: the frame across it is no packet, and
    // libmpg123's count of the frames (the Info frame's count lies then) reads to their end.
    {"MP3, reads fail where a window of the walk ends", "mp3", 0, nullptr,
     "could not be read past byte", 0.6, 0.7, 0, 1024 * 1024},
    {"FLAC, reads fail half-way", "flac", 0.5, nullptr, "could not be read past byte", 0.3, 0.55},
    // The open's decode that finds the length meets the failing read, and says so.
    {"FLAC with no length in its header, reads fail half-way", "flac-no-total", 0.5, nullptr,
     "could not be read past byte", 0.3, 0.55},
    {"MP3, cut to half while it plays", "mp3", 0, cutToHalf, "ended early", 0.45, 0.5},
    {"WAV, cut to half while it plays", "wav", 0, cutToHalf, "ended early", 0.45, 0.5},
    // The MP3's decoder has read only a little ahead of what it decoded when the file changes.
    {"MP3, overwritten with noise while it plays", "mp3", 0, overwriteWithNoise,
     "was rewritten while it played", 0.002, 0.2},
    {"WAV, overwritten with noise while it plays", "wav", 0, overwriteWithNoise,
     "was rewritten while it played", 0.01, 0.2},
    // A new time alone is no rewrite: the bytes read are as they were.
    {"MP3, touched while it plays", "mp3", 0, touchFile, nullptr, 1, 1},
    {"WAV, touched while it plays", "wav", 0, touchFile, nullptr, 1, 1},
};
} // namespace

// Whatever could be read plays, exactly as the undamaged file plays it, and nothing else (no
// noise, no silence for what could not be read), and fades out rather than stopping on a step;
// one line says where and why it ends.
TEST(AudioFileErrors, DamagedStoragePlaysWhatCouldBeReadAndSaysWhyItEnds) {
    for (const DamagedStorage &damaged : kDamagedStorage) {
        const std::string path = tempPath(std::string("damaged.") + damaged.type);
        std::filesystem::copy_file(longFile(damaged.type), path,
                                   std::filesystem::copy_options::overwrite_existing);
        const Decoded whole = decodeFile(path, {10000});
        ASSERT_EQ(whole.openStatus, noErr) << damaged.what;
        if (damaged.failAt > 0 || damaged.failByte > 0) {
            setenv("TIDEWELL_STORAGE_FILE", path.c_str(), 1);
            const auto at =
                damaged.failByte > 0
                    ? damaged.failByte
                    : uint64_t(double(std::filesystem::file_size(path)) * damaged.failAt);
            setenv("TIDEWELL_STORAGE_FAIL_AT", std::to_string(at).c_str(), 1);
        }
        StandardErrorCapture log;
        ExtAudioFileRef reader = nullptr;
        audiofile::setMpegPieceBytesForTesting(damaged.pieceBytes);
        const unsigned long piecesBefore = audiofile::mpegPiecesTakenForTesting();
        ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(path), &reader), noErr) << damaged.what;
        audiofile::setMpegPieceBytesForTesting(0);
        if (damaged.pieceBytes > 0) {
            EXPECT_GT(audiofile::mpegPiecesTakenForTesting(), piecesBefore) << damaged.what;
        }
        std::vector<int16_t> played(2 * 10000);
        AudioBufferList list{1, {{2, 10000 * 4, played.data()}}};
        UInt32 frames = 10000;
        ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
        ASSERT_EQ(frames, 10000u) << damaged.what;
        if (damaged.spoil)
            damaged.spoil(path);
        const Decoded rest = decodeAll(reader, {10000});
        ExtAudioFileDispose(reader);
        unsetenv("TIDEWELL_STORAGE_FILE");
        unsetenv("TIDEWELL_STORAGE_FAIL_AT");
        const std::string text = log.text();
        played.insert(played.end(), rest.samples.begin(), rest.samples.end());

        const double share = double(played.size()) / double(whole.samples.size());
        EXPECT_GE(share, damaged.minShare) << damaged.what;
        EXPECT_LE(share, damaged.maxShare) << damaged.what;
        // An MP3's last frame before the damage may decode a little otherwise (its successor is
        // missing); all before it is exact.
        const size_t exact = played.size() > 2 * 2304 ? played.size() - 2 * 2304 : 0;
        EXPECT_TRUE(
            std::equal(played.begin(), played.begin() + ptrdiff_t(exact), whole.samples.begin()))
            << damaged.what << ": only the song's own sound plays";
        const size_t tail = played.size() > 2 * 4096 ? played.size() - 2 * 4096 : 0;
        EXPECT_LE(largestStep(played, tail), 3 * largestStep(whole.samples, 0))
            << damaged.what << ": the sound ends with no click";
        if (damaged.line == nullptr) {
            EXPECT_EQ(text, "") << damaged.what;
            continue;
        }
        EXPECT_EQ(occurrences(text, damaged.line), 1u) << damaged.what << ":\n" << text;
        EXPECT_EQ(occurrences(text, "\n"), 1u) << damaged.what << ":\n" << text;
    }
}

// The bytes a decoder noted are told from the file's bytes now by their sum alone, whatever
// pieces they were noted in (the file is read back in pieces of its own): a new time with the
// same bytes is no rewrite, and one changed byte anywhere is.
TEST(AudioFileErrors, ReadSpansTellOneChangedByteInBytesNotedInAnyPieces) {
    std::vector<uint8_t> bytes(300007);
    std::mt19937 random(11);
    for (uint8_t &b : bytes)
        b = uint8_t(random());
    const std::vector<size_t> pieces[] = {{1}, {3, 5}, {8}, {31, 1, 32, 7}, {40}, {65536}, {}};
    const size_t changedAt[] = {0, 5, 33, 150001, bytes.size() - 1};
    for (const std::vector<size_t> &piece : pieces) {
        for (const size_t at : changedAt) {
            const std::string path = writeFile("spans.bin", bytes);
            const int fd = ::open(path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            audiofile::ReadSpans spans;
            spans.watch(fd);
            for (size_t offset = 0, i = 0; offset < bytes.size(); ++i) {
                const size_t count = std::min(
                    piece.empty() ? bytes.size() : piece[i % piece.size()], bytes.size() - offset);
                spans.note(offset, bytes.data() + offset, count);
                offset += count;
            }
            std::string what = "pieces of";
            for (const size_t count : piece)
                what += " " + std::to_string(count);
            what += (piece.empty() ? " the whole file" : " bytes") + std::string(", byte ") +
                    std::to_string(at) + " changed";
            touchFile(path);
            EXPECT_FALSE(spans.rewritten()) << what << ": touched";
            const uint8_t changed = uint8_t(bytes[at] ^ 0x40);
            ASSERT_EQ(pwrite(fd, &changed, 1, off_t(at)), 1); // a new time, the size as it was
            EXPECT_TRUE(spans.rewritten()) << what;
            ::close(fd);
        }
    }
}

// A set drops duplicates, so it holds nine entries only if all nine codes differ. A status added
// to the list needs the number raised with it.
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
    // The tag at the start of the file was written for all 88,200 frames and survives the cut, so
    // a length taken from it alone would fail here. About half, some 44,000, is what remains.
    EXPECT_LT(decoded.fileLength, 88200);
    EXPECT_EQ(SInt64(decoded.samples.size() / 2), decoded.fileLength);
    AudioFileID packets = nullptr;
    ASSERT_EQ(AudioFileOpenURL(fileURLWithPath(path), kAudioFileReadPermission, 0, &packets),
              noErr);
    AudioFileClose(packets);
}

// One good reader serves all the refused calls, and each call has a single thing wrong with it, so
// the status can be traced to that argument.
TEST(AudioFileErrors, DecodingReaderArguments) {
    ExtAudioFileRef reader = nullptr;
    EXPECT_EQ(ExtAudioFileOpenURL(nullptr, &reader), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileOpenURL(fileURLWithPath(mp3File()), nullptr), kAudioFileBadArgumentError);
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(mp3File()), &reader), noErr);

    SInt64 length = 0;
    // The length is an 8-byte integer, so a size of 4 is too small for it.
    UInt32 size = 4;
    EXPECT_EQ(
        ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames, &size, &length),
        kAudioFileBadPropertySizeError);
    // Put right again before the next calls, which would otherwise have a bad size as well as the
    // fault they are meant to show.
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

    // A sound description of 16-bit stereo, so that the calls below fail for other reasons. It
    // takes 40 bytes, a double of 8 and eight fields of 4, which makes 39 one byte short.
    AudioStreamBasicDescription pcm{44100.0, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
    EXPECT_EQ(ExtAudioFileSetProperty(reader, kExtAudioFileProperty_ClientDataFormat, 39, &pcm),
              kAudioFileBadPropertySizeError);
    EXPECT_EQ(ExtAudioFileSetProperty(reader, kExtAudioFileProperty_ClientDataFormat, 40, nullptr),
              kAudioFileBadArgumentError);
    // Size and data are right in this call and the next. They differ in the property: one exists
    // but cannot be set, the other is not known at all.
    EXPECT_EQ(ExtAudioFileSetProperty(reader, kExtAudioFileProperty_FileDataFormat, 40, &pcm),
              kAudioFilePropertyNotWritableError);
    EXPECT_EQ(ExtAudioFileSetProperty(reader, FourCC("nope"), 40, &pcm),
              kAudioFileUnknownPropertyError);

    EXPECT_EQ(ExtAudioFileSeek(reader, -1), kAudioFileBadArgumentError);
    // The file has 88,200 frames, so this is the first position beyond its end.
    EXPECT_EQ(ExtAudioFileSeek(reader, 88201), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileSeek(nullptr, 0), kAudioFileBadArgumentError);

    int16_t samples[8] = {};
    AudioBufferList list{1, {{2, sizeof samples, samples}}};
    UInt32 frames = 2;
    EXPECT_EQ(ExtAudioFileRead(reader, nullptr, &list), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, nullptr), kAudioFileBadArgumentError);
    // The buffer entry itself is good; only the count of 0 buffers is at fault.
    AudioBufferList none{0, {{2, sizeof samples, samples}}};
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, &none), kAudioFileBadArgumentError);
    AudioBufferList noData{1, {{2, sizeof samples, nullptr}}};
    EXPECT_EQ(ExtAudioFileRead(reader, &frames, &noData), kAudioFileBadArgumentError);
    EXPECT_EQ(ExtAudioFileRead(nullptr, &frames, &list), kAudioFileBadArgumentError);
    // Three bytes cannot hold even one 4-byte stereo frame.
    AudioBufferList tiny{1, {{2, 3, samples}}};
    // Set to 2 afresh, so that the 0 checked below must have been written by the failing read.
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
    // The file is good and only the permission differs from reading, so the refusal is about the
    // permission.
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
    // Restored to the 8 bytes of the packet count, so that the calls after this one fail for their
    // own fault and not for the size.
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
    // These five calls spoil one argument each: the buffer, the byte count, the packet count, the
    // starting packet (-1) and the file. The buffer of 4,096 bytes has ample room for 2 packets of
    // about 417.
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
