// Tests of the song's tags: a table of hand-made ID3 tags (every text encoding, ill-formed
// UTF-8 and UTF-16, the tag versions and their flags, files that are no MP3), each read from a
// real file, and the reads a tag read makes on slow storage (the storage shim is preloaded).
// Test thread, and the main loop it runs for the background read.
#include "platform/audio/file/SongTags.h"
#include "platform/foundation/RunLoop.h"
#include "tests/test_audio_file_fixtures.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace fixtures;

// The storage shim is preloaded ahead of the sanitizer's runtime.
extern "C" const char *__asan_default_options() {
    return "verify_asan_link_order=0";
}

namespace {
using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes synchsafe(size_t n) {
    return {uint8_t((n >> 21) & 0x7F), uint8_t((n >> 14) & 0x7F), uint8_t((n >> 7) & 0x7F),
            uint8_t(n & 0x7F)};
}

Bytes be(size_t n, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(uint8_t(n >> (8 * i)));
    return out;
}

// A text frame: its encoding byte, then the text.
Bytes frame(int major, const char *id, uint8_t encoding, const Bytes &text, uint8_t flags = 0) {
    Bytes body = Bytes{encoding} + text;
    if (major == 2)
        return bytes(id) + be(body.size(), 3) + body;
    return bytes(id) + (major == 4 ? synchsafe(body.size()) : be(body.size(), 4)) +
           Bytes{0, flags} + body;
}

Bytes tag(int major, const Bytes &frames, uint8_t flags = 0) {
    return bytes("ID3") + Bytes{uint8_t(major), 0, flags} + synchsafe(frames.size()) + frames;
}

// A few MPEG 1 layer III frames (128 kbit/s, 44.1 kHz) of silence after the tag.
Bytes mpegFrames(int count = 4) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes one(417, 0);
        one[0] = 0xFF, one[1] = 0xFB, one[2] = 0x90, one[3] = 0x64;
        out = out + one;
    }
    return out;
}

Bytes id3v1(const std::string &title, const std::string &artist) {
    Bytes v1(128, 0);
    std::memcpy(v1.data(), "TAG", 3);
    std::memcpy(v1.data() + 3, title.data(), std::min<size_t>(title.size(), 30));
    std::memcpy(v1.data() + 33, artist.data(), std::min<size_t>(artist.size(), 30));
    return v1;
}

// A 20-second WAV of the fixtures' signal.
std::string wavFile(const std::string &name) {
    const std::string path = tempPath(name);
    writeWav(path, 44100, 2, sourceSignal(44100, 2, 20 * 44100));
    return path;
}

struct TagCase {
    const char *what;
    std::function<Bytes()> file;
    std::optional<std::string> title;
    std::optional<std::string> artist;
};

const TagCase kCases[] = {
    {"2.4, UTF-8",
     [] {
         return tag(4, frame(4, "TIT2", 3, bytes("Nachtfahrt über den Fluss")) +
                           frame(4, "TPE1", 3, bytes("Tidewell Ensemble"))) +
                mpegFrames();
     },
     "Nachtfahrt über den Fluss", "Tidewell Ensemble"},
    {"2.4, an artist of encoding 3 with the byte 0xFF",
     [] {
         return tag(4, frame(4, "TIT2", 3, bytes("Ride")) +
                           frame(4, "TPE1", 3, Bytes{'A', 0xFF, 'B'})) +
                mpegFrames();
     },
     "Ride",
     "A\xEF\xBF\xBD"
     "B"},
    {"2.4, a title of ill-formed UTF-8 alone (overlong, surrogate, cut short): a U+FFFD a byte",
     [] {
         return tag(4, frame(4, "TIT2", 3, Bytes{0xC0, 0xAF, 'x', 0xED, 0xA0, 0x80, 0xE2, 0x82})) +
                mpegFrames();
     },
     "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     std::nullopt},
    {"2.4, two values: the first is taken",
     [] { return tag(4, frame(4, "TPE1", 3, bytes(std::string("One\0Two", 7)))) + mpegFrames(); },
     std::nullopt, "One"},
    {"2.3, UTF-16 with a byte order mark, Latin-1",
     [] {
         return tag(3, frame(3, "TIT2", 1, Bytes{0xFF, 0xFE, 'R', 0, 0x3C, 0xD8, 0x0A, 0xDF}) +
                           frame(3, "TPE1", 0, Bytes{'B', 'j', 0xF6, 'r', 'k'})) +
                mpegFrames();
     },
     "R\xF0\x9F\x8C\x8A", "Bj\xC3\xB6rk"},
    {"2.3, UTF-16 with an unpaired surrogate: libmpg123 ends the text there",
     [] {
         return tag(3, frame(3, "TIT2", 1, Bytes{0xFF, 0xFE, 'a', 0, 0x00, 0xD8, 'b', 0})) +
                mpegFrames();
     },
     "a", std::nullopt},
    {"2.3, UTF-16 with a lone low surrogate, which libmpg123 passes on as three bytes",
     [] {
         return tag(3, frame(3, "TIT2", 1, Bytes{0xFF, 0xFE, 'a', 0, 0x00, 0xDC, 'b', 0})) +
                mpegFrames();
     },
     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
     "b",
     std::nullopt},
    {"2.3, UTF-16 big-endian (encoding 2 in a 2.3 tag)",
     [] {
         return tag(3, frame(3, "TPE1", 2, Bytes{0, 'H', 0, 'i'})) + mpegFrames();
     },
     std::nullopt, "Hi"},
    {"2.3, unsynchronised as a whole",
     [] {
         // Every 0xFF in the tag is followed by a 0x00, which the reader takes out again. The
         // frame's size counts the bytes before that; libmpg123 counts the stored bytes, and so
         // loses the frame's last byte ("b").
         Bytes frames = frame(3, "TIT2", 0, Bytes{'a', 0xFF, 'b'}), unsynchronised;
         for (uint8_t b : frames) {
             unsynchronised.push_back(b);
             if (b == 0xFF)
                 unsynchronised.push_back(0);
         }
         return tag(3, unsynchronised, 0x80) + mpegFrames();
     },
     "a\xC3\xBF", std::nullopt},
    {"2.2, three-letter frames",
     [] {
         return tag(2, frame(2, "TT2", 0, bytes("Old")) + frame(2, "TP1", 0, bytes("Tag"))) +
                mpegFrames();
     },
     "Old", "Tag"},
    {"2.4, an unknown encoding and a frame longer than the tag",
     [] {
         Bytes frames = frame(4, "TIT2", 9, bytes("nine")) + frame(4, "TPE1", 3, bytes("cut"));
         frames[frames.size() - 8] = 0x7F; // the artist's size now runs past the tag's end
         return tag(4, frames) + mpegFrames();
     },
     std::nullopt, std::nullopt},
    {"2.3, an encrypted title",
     [] { return tag(3, frame(3, "TIT2", 3, bytes("secret"), 0x40)) + mpegFrames(); }, std::nullopt,
     std::nullopt},
    {"ID3v1 alone, padded with spaces",
     [] { return mpegFrames() + id3v1("Midnight Ride   ", "Tidewell"); }, "Midnight Ride",
     "Tidewell"},
    {"ID3v1 with bytes beyond ASCII is no text",
     [] { return mpegFrames() + id3v1("Caf\xE9", "\xFF\xFE"); }, std::nullopt, std::nullopt},
    {"a WAV is not searched for ID3 tags",
     [] {
         Bytes wav = readBytes(wavFile("tags.wav"));
         return wav + tag(4, frame(4, "TIT2", 3, bytes("inside"))) + id3v1("end", "end");
     },
     std::nullopt, std::nullopt},
    {"a FLAC with an ID3v2 tag before it is not searched, even with MPEG frames after it",
     [] { return tag(4, frame(4, "TIT2", 3, bytes("flac"))) + bytes("fLaC") + mpegFrames(); },
     std::nullopt, std::nullopt},
    {"random bytes after an ID3 header that claims a huge tag",
     [] {
         Bytes b = bytes("ID3") + Bytes{4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
         for (int i = 0; i < 5000; ++i)
             b.push_back(uint8_t(i * 7919 % 251));
         return b;
     },
     std::nullopt, std::nullopt},
};

void PrintTo(const TagCase &c, std::ostream *out) {
    *out << c.what;
}

class SongTagsOfAFile : public testing::TestWithParam<TagCase> {};

bool validUtf8(const std::optional<std::string> &text) {
    return !text || g_utf8_validate(text->data(), gssize(text->size()), nullptr);
}
} // namespace

// The texts are the tag's, as UTF-8 that GLib takes; what is ill-formed becomes U+FFFD, what
// cannot be read is absent.
TEST_P(SongTagsOfAFile, AreValidUtf8AndTheTagsOwnTexts) {
    const TagCase &c = GetParam();
    const std::string path = tempPath("song.mp3");
    const Bytes file = c.file();
    writeBytes(path, file.data(), file.size());
    const SongTags tags = SongTagsRead(path);
    EXPECT_TRUE(validUtf8(tags.title));
    EXPECT_TRUE(validUtf8(tags.artist));
    EXPECT_EQ(tags.title, c.title);
    EXPECT_EQ(tags.artist, c.artist);
}

INSTANTIATE_TEST_SUITE_P(Tags, SongTagsOfAFile, testing::ValuesIn(kCases));

TEST(SongTags, NoFileOrNoRegularFileGivesNoTags) {
    for (const std::optional<std::string> &path :
         {std::optional<std::string>(), std::optional<std::string>(tempPath("none.mp3")),
          std::optional<std::string>(tempDir())}) {
        const SongTags tags = SongTagsRead(path);
        EXPECT_FALSE(tags.title);
        EXPECT_FALSE(tags.artist);
    }
}

TEST(SongTags, ValidUtf8KeepsWellFormedTextAsItIs) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8A\xF4\x8F\xBF\xBF";
    EXPECT_EQ(SongTagsValidUtf8(text), text);
    EXPECT_EQ(SongTagsValidUtf8("\xF4\x90\x80\x80"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(SongTagsValidUtf8(std::string("ab\0cd", 5)), "ab");
}

namespace {
long (*storageReads())() {
    return reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "tidewell_storage_reads"));
}
} // namespace

// A tag read costs a few large reads, whatever the file: a WAV's first bytes only, an MP3's
// start and its last 128 bytes, and one read more for an ID3v2 tag larger than the first read.
TEST(SongTagsOnSlowStorage, ReadsOnlyTheTagsInAFewLargeReads) {
    auto reads = storageReads();
    ASSERT_NE(reads, nullptr) << "the storage shim is preloaded (LD_PRELOAD)";
    const std::string wav = wavFile("slow.wav");
    const std::string mp3 = tempPath("slow.mp3");
    run("lame --quiet -b 128 --tt Slow --ta Storage '" + wav + "' '" + mp3 + "'");
    // A picture of 400 KiB before the title, and a few seconds of audio after the tag.
    const std::string large = tempPath("large-tag.mp3");
    const Bytes file =
        tag(4, frame(4, "APIC", 0, Bytes(400 * 1024, 0x55)) + frame(4, "TIT2", 3, bytes("Large"))) +
        mpegFrames(200);
    writeBytes(large, file.data(), file.size());
    struct Case {
        std::string path;
        long maxReads;
        std::optional<std::string> title;
    };
    for (const Case &c :
         {Case{wav, 1, std::nullopt}, Case{mp3, 2, "Slow"}, Case{large, 3, "Large"}}) {
        setenv("TIDEWELL_STORAGE_FILE", c.path.c_str(), 1);
        const long before = reads();
        const SongTags tags = SongTagsRead(c.path);
        EXPECT_LE(reads() - before, c.maxReads) << c.path;
        EXPECT_GE(reads() - before, 1) << c.path << ": the shim counts the reads";
        EXPECT_EQ(tags.title, c.title) << c.path;
    }
    unsetenv("TIDEWELL_STORAGE_FILE");
}

// The background read hands the tags over on the main loop; a read that outlasts the deadline
// hands over no tags at the deadline, and nothing later.
TEST(SongTagsOnSlowStorage, BackgroundReadHandsOverOnceOnTheMainLoop) {
    const std::string mp3 = tempPath("background.mp3");
    const Bytes file = tag(4, frame(4, "TIT2", 3, bytes("Later"))) + mpegFrames();
    writeBytes(mp3, file.data(), file.size());
    struct Case {
        const char *delayMs;
        unsigned deadlineMs;
        std::optional<std::string> title;
    };
    for (const Case &c : {Case{"0", 5000, "Later"}, Case{"800", 100, std::nullopt}}) {
        setenv("TIDEWELL_STORAGE_FILE", mp3.c_str(), 1);
        setenv("TIDEWELL_STORAGE_DELAY_MS", c.delayMs, 1);
        int handed = 0;
        std::optional<std::string> title = "unset";
        SongTagsReadInBackground(mp3, c.deadlineMs, [&](SongTags tags) {
            ++handed;
            title = tags.title;
        });
        EXPECT_EQ(handed, 0) << "nothing is handed over before the main loop runs";
        RunLoopRunFor(1500);
        EXPECT_EQ(handed, 1) << c.delayMs;
        EXPECT_EQ(title, c.title) << c.delayMs;
    }
    unsetenv("TIDEWELL_STORAGE_FILE");
    unsetenv("TIDEWELL_STORAGE_DELAY_MS");
}
