// End-to-end tests with hostile songs: the installed program with a hostile song swapped into its
// bundle (lying tags, two songs in one file, damage, float samples, headers that claim more than
// the data or nothing, a file touched, rewritten or unreadable as it plays, no usable file).
// Test thread only. Hostile terminals, displays and lengths: test_e2e_hostile_screens.cpp.
#include "hostile.h"
#include "tests/header_claims.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>

namespace fs = std::filesystem;
using namespace e2e;
using namespace hostile;

namespace {
struct HostileSong {
    const char *name;
    // Turns the bundle's song into the hostile one (in place); scratch is a directory for tools.
    std::function<void(const fs::path &song, const fs::path &scratch)> make;
    // The reference decode of the hostile song, as a decoder on its own recovers it: a command
    // run on the hostile song, or (null) what `expected` makes of the undamaged song's decode.
    const char *reference;
    // 1: the length is the reference's, and its frames come out exactly. Below 1 (damage): the
    // length is at least this share of the reference's, and this share of the undamaged song's
    // frames come out exactly.
    double minShare;
    // Against the reference, for songs whose samples are converted (float): 0 for none.
    double minSnrDb;
    std::function<Frames(const Frames &undamaged, const fs::path &scratch)> expected = nullptr;
    // Done to the song's file once the program has opened it, before the press (null: nothing).
    std::function<void(const fs::path &song)> afterOpen = nullptr;
    // Reads of the song's file fail from this byte on (0: they do not).
    uint64_t unreadableFrom = 0;
    // The song ends before the file's end, said in this line once: minShare of its frames come
    // out exactly, and its sound ends with no click (null: it plays to its end).
    const char *endLine = nullptr;
    // The program reads at most this many times the song's file's bytes (0: not looked at).
    double maxReadsOfTheFile = 0;
};

// The bytes the process has read with read(2) and its kin, from /proc/PID/io.
uint64_t bytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    return 0;
}

// A 100 Hz tone at half the full scale, whose neighbouring frames differ little, as a WAV:
// a stop on a step is plain in it.
void tone(const fs::path &wav, int seconds) {
    ASSERT_EQ(shell("sox -n -r 44100 -c 2 -b 16 '" + wav.string() + "' synth " +
                    std::to_string(seconds) + " sine 100 gain -6"),
              0);
}

// The tone as an MP3 of lame's, with its Info frame, in the song's place.
void toneMp3(const fs::path &song, const fs::path &scratch) {
    tone(scratch / "tone.wav", 120);
    ASSERT_EQ(shell("lame --quiet -b 128 '" + (scratch / "tone.wav").string() + "' '" +
                    song.string() + "'"),
              0);
}

// A new time for the file and no new bytes, as touch leaves it.
void touch(const fs::path &song) {
    fs::last_write_time(song, fs::last_write_time(song) + std::chrono::seconds(60));
}

// New bytes over the whole file, written in place.
void overwriteWithNoise(const fs::path &song) {
    std::vector<uint8_t> noise(fs::file_size(song));
    std::mt19937 random(7);
    for (uint8_t &b : noise)
        b = uint8_t(random());
    std::fstream(song, std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char *>(noise.data()), std::streamsize(noise.size()));
}

// The undamaged song as it was: a tag that lies about the frames trims the song only at its end.
Frames asItWas(const Frames &undamaged, const fs::path &) {
    return undamaged;
}

// The undamaged song twice over: each song of a file plays as it plays on its own.
Frames twice(const Frames &undamaged, const fs::path &) {
    Frames both = undamaged;
    both.insert(both.end(), undamaged.begin(), undamaged.end());
    return both;
}

// The song with 10 s of it at 48 kHz appended, as lame encodes it (scratch/tail.mp3): a change of
// rate inside one MP3.
void appendAt48000(const fs::path &song, const fs::path &scratch) {
    const std::string wav = (scratch / "tail.wav").string();
    const std::string tail = (scratch / "tail.mp3").string();
    ASSERT_EQ(shell("mpg123 -q -w '" + wav + ".in' '" + song.string() + "' && sox '" + wav +
                    ".in' -r 48000 '" + wav + "' trim 0 10 && lame --quiet -b 160 '" + wav + "' '" +
                    tail + "'"),
              0);
    std::vector<uint8_t> bytes = readAll(song);
    const std::vector<uint8_t> more = readAll(tail);
    bytes.insert(bytes.end(), more.begin(), more.end());
    writeAll(song, bytes);
}

// The undamaged song, then the 48 kHz part as mpg123 decodes it on its own and sox converts it
// to 44,100 Hz, at its length there (rounded down).
Frames thenTheTailAt44100(const Frames &undamaged, const fs::path &scratch) {
    const std::string tail = (scratch / "tail.mp3").string();
    const std::string raw = (scratch / "tail.raw").string();
    EXPECT_EQ(shell("mpg123 -q -s '" + tail + "' > '" + raw + ".48' && sox -D -t raw -r 48000 " +
                    "-e signed -b 16 -c 2 '" + raw + ".48' -t raw -e signed -b 16 '" + raw +
                    "' rate -v 44100"),
              0);
    Frames converted = readFrames(raw);
    converted.resize(std::size_t(fs::file_size(raw + ".48") / 4 * 44100 / 48000));
    Frames all = undamaged;
    all.insert(all.end(), converted.begin(), converted.end());
    return all;
}

// The song's first 5 s as a WAV (scratch/five.wav), for the songs of other formats made of it.
std::string firstFiveSeconds(const fs::path &song, const fs::path &scratch) {
    const std::string wav = (scratch / "five.wav").string();
    EXPECT_EQ(shell("mpg123 -q -w '" + wav + ".in' '" + song.string() + "' && sox '" + wav +
                    ".in' '" + wav + "' trim 0 5"),
              0);
    return wav;
}

// The song's first 5 s in the song's place, encoded by `command` (run on the WAV and the file it
// writes, in that order, which it finds as $1 and $2), its header then changed by `claim`.
void encodedInPlace(const fs::path &song, const fs::path &scratch, const std::string &command,
                    const std::function<void(std::vector<uint8_t> &)> &claim) {
    const std::string wav = firstFiveSeconds(song, scratch);
    const std::string encoded = (scratch / "encoded").string();
    ASSERT_EQ(shell("sh -c '" + command + "' sh '" + wav + "' '" + encoded + "'"), 0);
    std::vector<uint8_t> bytes = readAll(encoded);
    claim(bytes);
    writeAll(song, bytes);
}

// A FLAC whose STREAMINFO total is `total`.
void flacClaiming(const fs::path &song, const fs::path &scratch, uint64_t total) {
    encodedInPlace(
        song, scratch, "flac -s -f -o \"$2\" \"$1\"",
        [total](std::vector<uint8_t> &bytes) { ASSERT_TRUE(claims::flacClaims(bytes, total)); });
}

// The song's first 5 s as a FLAC of 5 s whose STREAMINFO total is ten times that.
void flacClaimsTenTimes(const fs::path &song, const fs::path &scratch) {
    encodedInPlace(song, scratch, "flac -s -f -o \"$2\" \"$1\"", [](std::vector<uint8_t> &bytes) {
        ASSERT_TRUE(claims::flacClaims(bytes, uint64_t(claims::flacTotal(bytes)) * 10));
    });
}

void PrintTo(const HostileSong &song, std::ostream *out) {
    *out << song.name;
}

class EndToEndHostileSong : public testing::TestWithParam<HostileSong> {};
} // namespace

// The song's length, logged as "N packets", is what an independent decode gets from the file;
// the song plays to that end, "End of Song" comes once, and q quits with status 0.
TEST_P(EndToEndHostileSong, PlaysWhatTheFileHoldsAndEndsOnceAtItsEnd) {
    const HostileSong &hostile = GetParam();
    HostileScratch scratch;
    fs::path prefix = scratch.installCopy(installedPrefix);
    fs::path song = prefix / "share/tidewell/midnight-ride.mp3";
    const Frames undamaged = decodeWithMpg123(song.string(), scratch.path.string());
    hostile.make(song, scratch.path);
    if (HasFatalFailure())
        return;
    Frames reference;
    if (hostile.reference != nullptr) {
        fs::path raw = scratch.path / "reference.raw";
        ASSERT_EQ(shell(std::string(hostile.reference) + " '" + song.string() + "' > '" +
                        raw.string() + "'"),
                  0);
        reference = readFrames(raw.string());
    } else {
        reference = hostile.expected(undamaged, scratch.path);
    }
    ASSERT_GT(reference.size(), 44100u);

    std::map<std::string, std::string> environment = runEnvironment(scratch.capture());
    if (hostile.unreadableFrom > 0) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        environment["ASAN_OPTIONS"] =
            (asan && *asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
        environment["LD_PRELOAD"] = TIDEWELL_SLOW_STORAGE;
        environment["TIDEWELL_STORAGE_FILE"] = song.string();
        environment["TIDEWELL_STORAGE_FAIL_AT"] = std::to_string(hostile.unreadableFrom);
    }
    Program program((prefix / "bin/tidewell").string(), environment);
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 60000)) << runOutput(program);
    if (hostile.afterOpen)
        hostile.afterOpen(song);
    program.send(" ");
    ASSERT_TRUE(program.waitForErr("End of Song", 120000)) << runOutput(program);
    ASSERT_TRUE(waitForCapture(program, scratch.capture(), 44100, 30000)) << runOutput(program);
    const uint64_t read = bytesRead(program.pid());
    program.send("q");
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    if (hostile.maxReadsOfTheFile > 0) {
        RecordProperty("bytes_read", std::to_string(read));
        EXPECT_LE(double(read), hostile.maxReadsOfTheFile * double(fs::file_size(song)));
    }

    const long length = loggedLength(program.err());
    RecordProperty("logged_length", std::to_string(length));
    RecordProperty("reference_length", std::to_string(reference.size()));
    if (hostile.endLine != nullptr) {
        EXPECT_EQ(occurrences(program.err(), hostile.endLine), 1u) << runOutput(program);
    } else if (hostile.minShare >= 1) {
        EXPECT_EQ(length, long(reference.size()))
            << "the length is the frames the file decodes to\n"
            << runOutput(program);
    } else {
        EXPECT_GE(double(length), hostile.minShare * double(reference.size()))
            << "the song plays on past the damage\n"
            << runOutput(program);
        EXPECT_EQ(occurrences(program.err(), "Skipped "), 1u) << runOutput(program);
    }
    EXPECT_EQ(occurrences(program.err(), "End of Song"), 1u) << runOutput(program);
    const Frames captured = readFrames(scratch.capture());
    if (hostile.endLine != nullptr) {
        const double share = shareRecovered(captured, reference);
        RecordProperty("share_of_the_song", std::to_string(share));
        EXPECT_GE(share, hostile.minShare);
        EXPECT_LE(largestStep(captured), 3 * largestStep(reference)) << "the sound ends on a click";
    } else if (hostile.minSnrDb > 0) {
        const double snr = snrDb(captured, reference);
        RecordProperty("snr_db", std::to_string(snr));
        EXPECT_GE(snr, hostile.minSnrDb);
    } else if (hostile.minShare >= 1) {
        // Every frame in order, none lost or repeated; under load the output may have waited
        // for a refill with silence.
        EXPECT_EQ(songWithUnderrunsProblem(captured, reference), "");
    } else {
        const double share = shareRecovered(captured, undamaged);
        RecordProperty("share_of_the_song", std::to_string(share));
        EXPECT_GE(share, hostile.minShare);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Songs, EndToEndHostileSong,
    testing::Values(
        HostileSong{"TagClaims3000Frames",
                    [](const fs::path &song, const fs::path &) { tagClaims(song, 3000); }, nullptr,
                    1, 0, asItWas},
        HostileSong{"TagClaims20000Frames",
                    [](const fs::path &song, const fs::path &) { tagClaims(song, 20000); }, nullptr,
                    1, 0, asItWas},
        HostileSong{"TagClaimsAllOnes",
                    [](const fs::path &song, const fs::path &) { tagClaims(song, 0xFFFFFFFFu); },
                    nullptr, 1, 0, asItWas},
        HostileSong{"TwoSongsInOneFile",
                    [](const fs::path &song, const fs::path &) {
                        std::vector<uint8_t> one = readAll(song), two = one;
                        two.insert(two.end(), one.begin(), one.end());
                        writeAll(song, two);
                    },
                    nullptr, 1, 0, twice},
        // The last 10 s at 48 kHz: played whole, converted to 44.1 kHz as the rest is.
        HostileSong{"RateChangesAtTheEnd", appendAt48000, nullptr, 1, 80, thenTheTailAt44100},
        // 64 KiB of noise at 40 % of the song: a decoder that resyncs across it plays on.
        HostileSong{"DamagedMiddle",
                    [](const fs::path &song, const fs::path &) {
                        std::vector<uint8_t> bytes = readAll(song);
                        std::mt19937 noise(12);
                        const std::size_t at = bytes.size() * 2 / 5;
                        for (std::size_t i = at; i < at + 65536 && i < bytes.size(); ++i)
                            bytes[i] = uint8_t(noise());
                        writeAll(song, bytes);
                    },
                    "mpg123 -q --resync-limit -1 -s", 0.9, 0},
        // Headers that claim more than the data holds, or nothing: 5 s of FLAC whose total
        // says 50 s, or 2^36 - 1 samples (18 days), or 0 (as flac writing to a pipe leaves it),
        // and 5 s of Ogg Vorbis whose last page's granule position says 50 s. sox plays 5 s.
        HostileSong{"FlacTotalClaimsTenTimes", flacClaimsTenTimes,
                    "sox -D -t flac - -t raw -e signed -b 16 -c 2 - <", 1, 0},
        HostileSong{"FlacTotalAllOnes",
                    [](const fs::path &song, const fs::path &scratch) {
                        flacClaiming(song, scratch, (uint64_t(1) << 36) - 1);
                    },
                    "sox -D -t flac - -t raw -e signed -b 16 -c 2 - <", 1, 0},
        HostileSong{"FlacWrittenToAPipe",
                    [](const fs::path &song, const fs::path &scratch) {
                        encodedInPlace(song, scratch,
                                       "sox \"$1\" -t raw - | flac -s --force-raw-format "
                                       "--endian=little --sign=signed --bps=16 "
                                       "--channels=$(soxi -c \"$1\") "
                                       "--sample-rate=$(soxi -r \"$1\") -c - | cat > \"$2\"",
                                       [](std::vector<uint8_t> &bytes) {
                                           ASSERT_EQ(claims::flacTotal(bytes), 0);
                                       });
                    },
                    "sox -D -t flac - -t raw -e signed -b 16 -c 2 - <", 1, 0},
        HostileSong{"OggLastGranuleClaimsTenTimes",
                    [](const fs::path &song, const fs::path &scratch) {
                        encodedInPlace(song, scratch, "sox \"$1\" -C 6 -t ogg \"$2\"",
                                       [](std::vector<uint8_t> &bytes) {
                                           ASSERT_TRUE(claims::oggLastGranuleClaims(bytes, 10));
                                       });
                    },
                    "sox -D -t ogg - -t raw -e signed -b 16 -c 2 - <", 1, 75},
        // A 32-bit float WAV in the song's place: the program reads the content, not the name.
        HostileSong{
            "FloatSamples",
            [](const fs::path &song, const fs::path &scratch) {
                fs::path wav = scratch / "float.wav";
                ASSERT_EQ(shell("mpg123 -q -w '" + wav.string() + "' '" + song.string() +
                                "' && sox '" + wav.string() + "' -e floating-point -b 32 '" +
                                (scratch / "f.wav").string() + "' trim 0 20"),
                          0);
                fs::copy_file(scratch / "f.wav", song, fs::copy_options::overwrite_existing);
            },
            "sox -D -t wav - -t raw -e signed -b 16 - <", 1, 80},
        // A new time is no new content: the song plays on to its end.
        HostileSong{.name = "TouchedWhilePlaying",
                    .make = [](const fs::path &, const fs::path &) {},
                    .reference = nullptr,
                    .minShare = 1,
                    .minSnrDb = 0,
                    .expected = asItWas,
                    .afterOpen = touch},
        // The song ends where the new bytes begin (its first fill is some 47 s), fading out.
        HostileSong{.name = "RewrittenWhilePlaying",
                    .make =
                        [](const fs::path &song, const fs::path &) {
                            tone(song.string() + ".wav", 60);
                            fs::rename(song.string() + ".wav", song);
                        },
                    .reference = "sox -D -t wav - -t raw -e signed -b 16 - <",
                    .minShare = 0.7,
                    .minSnrDb = 0,
                    .afterOpen = overwriteWithNoise,
                    .endLine = "was rewritten while it played"},
        // Reads fail where a window of the walk over the frames ends: what comes before plays,
        // and fades out, though the Info frame's count says more.
        HostileSong{.name = "InfoFrameAndUnreadableSecondHalf",
                    .make = toneMp3,
                    .reference = "mpg123 -q -s",
                    .minShare = 0.5,
                    .minSnrDb = 0,
                    .unreadableFrom = 1024 * 1024,
                    .endLine = "it plays up to there"},
        // 16 MiB of comment in an Ogg Vorbis file, read by libsndfile's open in full: one open
        // serves both readers (each read of the file also walks its pages once).
        HostileSong{.name = "OggWithALargeComment",
                    .make =
                        [](const fs::path &song, const fs::path &scratch) {
                            const fs::path wav = scratch / "song.wav", ogg = scratch / "song.ogg";
                            std::ofstream(scratch / "comment.txt") << std::string(16 << 20, 'c');
                            ASSERT_EQ(shell("mpg123 -q -w '" + wav.string() + "' '" +
                                            song.string() + "' && sox '" + wav.string() +
                                            "' -C 3 --comment-file '" +
                                            (scratch / "comment.txt").string() + "' '" +
                                            ogg.string() + "' trim 0 20"),
                                      0);
                            fs::copy_file(ogg, song, fs::copy_options::overwrite_existing);
                        },
                    .reference = "sox -D -t ogg - -t raw -e signed -b 16 - <",
                    .minShare = 1,
                    .minSnrDb = 75,
                    .maxReadsOfTheFile = 3}),
    [](const testing::TestParamInfo<HostileSong> &info) { return info.param.name; });

namespace {
struct UnusableSong {
    const char *name;
    std::function<void(const fs::path &)> spoil;
    const char *why;
    // The file is there but holds no sound to play: the decoding reader says why, not the lookup.
    bool content = false;
};

// The bundle's song with every other MPEG frame zeroed, up to the end of the last zeroed one
// (MPEG 1 layer III: 144 × bit rate / 44,100 bytes, and the padding byte).
void zeroEveryOtherFrame(const fs::path &song) {
    static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    std::vector<uint8_t> bytes = readAll(song);
    std::size_t end = 0, frame = 0;
    for (std::size_t at = 0; at + 4 <= bytes.size() && bytes[at] == 0xFF; ++frame) {
        const std::size_t length = std::min<std::size_t>(
            144 * 1000 * std::size_t(kbps[bytes[at + 2] >> 4]) / 44100 + ((bytes[at + 2] >> 1) & 1),
            bytes.size() - at);
        if (frame % 2 == 1) {
            std::fill_n(bytes.begin() + std::ptrdiff_t(at), length, uint8_t(0));
            end = at + length;
        }
        at += length;
    }
    bytes.resize(end);
    writeAll(song, bytes);
}

void PrintTo(const UnusableSong &song, std::ostream *out) {
    *out << song.name;
}

class EndToEndUnusableSong : public testing::TestWithParam<UnusableSong> {};
} // namespace

// The song lookup says in one line which file it looked for and why it could not use it; the
// song source's lines stay as they are.
TEST_P(EndToEndUnusableSong, TheBundleSaysWhichFileAndWhy) {
    HostileScratch scratch;
    fs::path prefix = scratch.installCopy(installedPrefix);
    fs::path song = prefix / "share/tidewell/midnight-ride.mp3";
    GetParam().spoil(song);
    Program program((prefix / "bin/tidewell").string(), runEnvironment(scratch.capture()));
    ASSERT_TRUE(program.waitForOut(screenLine, 60000)) << runOutput(program);
    ASSERT_TRUE(program.waitForErr("packets", 30000)) << runOutput(program);
    program.send("q");
    EXPECT_EQ(program.waitForExit(30000), 0) << runOutput(program);
    const std::string line =
        GetParam().content
            ? "The song's file " + song.string() + " cannot be played: " + GetParam().why
            : "The bundle's file " + song.string() + " cannot be used: " + GetParam().why;
    EXPECT_EQ(occurrences(program.err(), line + "\n"), 1u) << runOutput(program);
    const std::string notOpened =
        "Could not open file: " + (GetParam().content ? song.string() : "(null)");
    std::string missing;
    EXPECT_TRUE(inOrder(program.err(), {line, notOpened, notOpened, "-1 packets"}, missing))
        << "missing, or out of order: \"" << missing << "\"\n"
        << runOutput(program);
    EXPECT_EQ(occurrences(program.err(), notOpened), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Songs, EndToEndUnusableSong,
    testing::Values(UnusableSong{"Missing", [](const fs::path &song) { fs::remove(song); },
                                 "it does not exist"},
                    UnusableSong{"Directory",
                                 [](const fs::path &song) {
                                     fs::remove(song);
                                     fs::create_directory(song);
                                 },
                                 "it is a directory"},
                    UnusableSong{"Fifo",
                                 [](const fs::path &song) {
                                     fs::remove(song);
                                     ASSERT_EQ(mkfifo(song.c_str(), 0644), 0);
                                 },
                                 "it is a FIFO"},
                    UnusableSong{"EveryOtherFrameDamaged", zeroEveryOtherFrame,
                                 "it holds 3382 MPEG audio frames, but no two of them in a row "
                                 "where its sound begins: too damaged to play",
                                 true}),
    [](const testing::TestParamInfo<UnusableSong> &info) { return info.param.name; });
