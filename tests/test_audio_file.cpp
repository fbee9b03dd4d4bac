// Tests of the decoding reader over a table of small files made at test time: each format, mono
// and more channels, five sample rates, streams of two rates in one file; lengths, samples
// against independent decodes, uneven reads, seeks.
// Test thread only.
#include "tests/test_audio_file_fixtures.h"

#include <algorithm>
#include <filesystem>

using namespace fixtures;

namespace {

struct Case {
    const char *name;
    const char *container; // wav, aiff, flac, ogg or mp3
    int rate;
    int channels;
    // A second stream of this rate follows the first in the same file (0: none): an MP3 whose
    // rate changes, a chained Ogg, two songs in one file.
    int thenRate = 0;
};

// Converted rates are held to this bound against sox's conversion of the same decode (measured:
// 92 to 98 dB).
constexpr double kMinSnrDb = 85.0;
// Ogg Vorbis through libsndfile against sox's decode of the same stream (both via libvorbis,
// each rounding floats to 16 bits its own way; measured: 82 dB).
constexpr double kMinVorbisSnrDb = 75.0;
// Float WAV files against sox's conversion to 16 bits without dither (measured: bit-exact; a
// reader that does not scale the floats gives a peak of one step, below 0 dB).
constexpr double kMinFloatSnrDb = 80.0;

std::ostream &operator<<(std::ostream &out, const Case &c) {
    return out << c.name;
}

// One stream of a case's file: its path, its frames and its reference decode at its own rate.
struct Stream {
    std::string path;
    SInt64 frames;
    std::vector<int16_t> reference; // stereo, at the stream's rate
    bool bitExact;
};

// Encodes 1.5 s of the source signal (and a few frames) at `rate` as `kind`.
Stream encode(const std::string &base, const std::string &kind, int rate, int channels) {
    Stream made;
    made.frames = SInt64(rate) * 3 / 2 + 37;
    const std::vector<int16_t> source = sourceSignal(rate, channels, size_t(made.frames));
    writeWav(base + ".wav", rate, channels, source);
    made.path = base + "." + kind;
    made.reference = toStereo(source, channels);
    made.bitExact = true;
    if (channels > 2) {
        // More channels are mixed down to two as sox mixes them.
        run("sox -D '" + base + ".wav' -t raw -e signed -b 16 -c 2 '" + base + ".mix.raw'");
        made.reference = readSamples(base + ".mix.raw");
    }
    if (kind == "flac") {
        run("flac -s -f --channel-map=none -o '" + made.path + "' '" + base + ".wav'");
    } else if (kind == "float32" || kind == "float64") {
        made.path = base + "." + kind + ".wav";
        run("sox '" + base + ".wav' -e floating-point -b " + kind.substr(5) + " '" + made.path +
            "'");
        run("sox -D '" + made.path + "' -t raw -e signed -b 16 -c 2 '" + base + ".ref.raw'");
        made.reference = readSamples(base + ".ref.raw");
        made.bitExact = false;
    } else if (kind == "aiff") {
        run("sox '" + base + ".wav' '" + made.path + "'");
    } else if (kind == "ogg") {
        run("sox '" + base + ".wav' -C 6 '" + made.path + "'");
        run("sox -D '" + made.path + "' -t raw -e signed -b 16 -c 2 '" + base + ".ref.raw'");
        made.reference = readSamples(base + ".ref.raw");
        made.bitExact = false;
    } else if (kind == "mp3") {
        run("lame --quiet -b 128 " + std::string(channels == 1 ? "-m m " : "") + "'" + base +
            ".wav' '" + made.path + "'");
        run("mpg123 -q -s --stereo '" + made.path + "' > '" + base + ".ref.raw'");
        made.reference = readSamples(base + ".ref.raw");
    }
    return made;
}

struct Made {
    std::string path;
    SInt64 fileLength;   // frames, at the file's own rate
    double fileRate;     // the file's own rate: 44,100 Hz where its streams' rates differ
    SInt64 clientFrames; // frames at 44,100 Hz
    std::vector<int16_t> reference; // 44,100 Hz stereo
    bool bitExact;
    double minSnrDb;
};

// Makes the case's file from the source signal and its reference decode: each stream as it
// decodes alone, converted to 44,100 Hz on its own where its rate differs from the one before,
// else with it.
Made make(const Case &c) {
    const std::string kind = c.container;
    Made made;
    const Stream first = encode(tempPath(c.name), kind, c.rate, c.channels);
    made.path = first.path;
    made.reference = first.reference;
    made.bitExact = first.bitExact && c.rate == 44100;
    made.fileRate = c.rate;
    made.fileLength = first.frames;
    made.clientFrames = first.frames * 44100 / c.rate;
    if (c.thenRate == 0) {
        if (c.rate != 44100) {
            made.reference = soxTo44100(made.reference, c.rate, c.name);
        }
    } else {
        const Stream then = encode(tempPath(std::string(c.name) + ".2"), kind, c.thenRate, 2);
        made.path = tempPath(std::string(c.name) + ".both." + kind);
        std::vector<uint8_t> bytes = readBytes(first.path);
        const std::vector<uint8_t> more = readBytes(then.path);
        bytes.insert(bytes.end(), more.begin(), more.end());
        writeBytes(made.path, bytes.data(), bytes.size());
        made.bitExact = made.bitExact && then.bitExact && c.thenRate == 44100;
        if (c.thenRate == c.rate) {
            made.reference.insert(made.reference.end(), then.reference.begin(),
                                  then.reference.end());
            made.fileLength += then.frames;
            made.clientFrames = made.fileLength * 44100 / c.rate;
            if (c.rate != 44100) {
                made.reference = soxTo44100(made.reference, c.rate, c.name);
            }
        } else {
            if (c.rate != 44100) {
                made.reference = soxTo44100(made.reference, c.rate, c.name);
            }
            std::vector<int16_t> second = then.reference;
            if (c.thenRate != 44100) {
                second = soxTo44100(second, c.thenRate, std::string(c.name) + ".2");
            }
            made.reference.insert(made.reference.end(), second.begin(), second.end());
            made.clientFrames += then.frames * 44100 / c.thenRate;
            made.fileRate = 44100;
            made.fileLength = made.clientFrames;
        }
    }
    made.minSnrDb = kind == "ogg"                            ? kMinVorbisSnrDb
                    : kind == "float32" || kind == "float64" ? kMinFloatSnrDb
                                                             : kMinSnrDb;
    return made;
}

class DecodingReader : public testing::TestWithParam<Case> {};

TEST_P(DecodingReader, DeliversTheWholeFileAt44100) {
    const Case &c = GetParam();
    const Made made = make(c);
    const Decoded decoded = decodeFile(made.path, {1, 4097, 333, 65536, 7, 100000});
    ASSERT_EQ(decoded.openStatus, noErr);

    EXPECT_EQ(decoded.fileFormat.mSampleRate, made.fileRate);
    EXPECT_EQ(decoded.fileFormat.mChannelsPerFrame, UInt32(c.channels));
    EXPECT_EQ(decoded.fileLength, made.fileLength) << "length at the file's own rate";
    EXPECT_EQ(SInt64(decoded.samples.size() / 2), made.clientFrames) << "frames delivered";

    // Every read gets what it asks for until the end; then one short read, then 0.
    const std::vector<UInt32> asked = {1, 4097, 333, 65536, 7, 100000};
    ASSERT_GE(decoded.counts.size(), 2u);
    for (size_t i = 0; i + 2 < decoded.counts.size(); ++i) {
        EXPECT_EQ(decoded.counts[i], asked[i % asked.size()]) << "read " << i;
    }
    EXPECT_EQ(decoded.counts.back(), 0u);

    if (made.bitExact) {
        EXPECT_EQ(decoded.samples, made.reference);
    } else {
        const size_t n = std::min(decoded.samples.size(), made.reference.size());
        EXPECT_LE(std::max(decoded.samples.size(), made.reference.size()) - n, 2u * 2u);
        const double snr = snrDb(made.reference, decoded.samples, 0, n);
        EXPECT_GE(snr, made.minSnrDb);
        RecordProperty("snr_db", std::to_string(snr));
    }
}

TEST_P(DecodingReader, SeekStartsOverAndLandsOnTheFrame) {
    const Made made = make(GetParam());
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(made.path), &reader), noErr);
    const Decoded first = decodeAll(reader, {5000, 777});
    const SInt64 total = SInt64(first.samples.size() / 2);

    ASSERT_EQ(ExtAudioFileSeek(reader, 0), noErr);
    const Decoded again = decodeAll(reader, {1u << 20});
    EXPECT_EQ(again.samples, first.samples) << "a seek to 0 starts over";

    // Half way through, then back to a frame in the middle.
    std::vector<int16_t> buffer(2 * 10000);
    AudioBufferList list{1, {{2, UInt32(buffer.size() * 2), buffer.data()}}};
    ASSERT_EQ(ExtAudioFileSeek(reader, 0), noErr);
    UInt32 frames = 10000;
    ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
    const SInt64 middle = total / 3;
    ASSERT_EQ(ExtAudioFileSeek(reader, middle), noErr);
    const Decoded rest = decodeAll(reader, {4096});
    EXPECT_TRUE(std::equal(rest.samples.begin(), rest.samples.end(),
                           first.samples.begin() + ptrdiff_t(middle) * 2, first.samples.end()));
    EXPECT_EQ(SInt64(rest.samples.size() / 2), total - middle);

    ASSERT_EQ(ExtAudioFileSeek(reader, total), noErr);
    frames = 10;
    ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
    EXPECT_EQ(frames, 0u) << "a seek to the end leaves nothing to read";
    ExtAudioFileDispose(reader);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodingReader,
    testing::Values(Case{"wav_44100", "wav", 44100, 2}, Case{"wav_mono", "wav", 44100, 1},
                    Case{"wav_22050", "wav", 22050, 2}, Case{"wav_48000", "wav", 48000, 2},
                    Case{"wav_88200", "wav", 88200, 2}, Case{"wav_96000", "wav", 96000, 2},
                    Case{"wav_float32", "float32", 44100, 2},
                    Case{"wav_float64_48000", "float64", 48000, 2},
                    Case{"aiff_44100", "aiff", 44100, 2}, Case{"flac_44100", "flac", 44100, 2},
                    Case{"flac_mono_96000", "flac", 96000, 1}, Case{"ogg_44100", "ogg", 44100, 2},
                    Case{"wav_5_1", "wav", 44100, 6}, Case{"wav_3_channels", "wav", 44100, 3},
                    Case{"flac_5_1_48000", "flac", 48000, 6},
                    Case{"mp3_44100_then_48000", "mp3", 44100, 2, 48000},
                    Case{"mp3_48000_then_48000", "mp3", 48000, 2, 48000},
                    Case{"mp3_44100_then_22050", "mp3", 44100, 2, 22050},
                    Case{"ogg_44100_then_22050", "ogg", 44100, 2, 22050},
                    Case{"ogg_44100_then_44100", "ogg", 44100, 2, 44100},
                    Case{"mp3_44100", "mp3", 44100, 2}, Case{"mp3_mono", "mp3", 44100, 1},
                    Case{"mp3_22050", "mp3", 22050, 2}, Case{"mp3_48000", "mp3", 48000, 2}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// An APE tag's footer that says a header stands before the tag, where there is none.
void apeFooterClaimingAHeader(std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> tag;
    const char item[] = "Title\0Midnight";
    put32(tag, 8); // the item's value bytes
    put32(tag, 0); // its flags
    tag.insert(tag.end(), item, item + sizeof item - 1);
    const uint32_t itemBytes = uint32_t(tag.size());
    tag.insert(tag.end(), {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'});
    put32(tag, 2000);
    put32(tag, itemBytes + 32); // the items and the footer
    put32(tag, 1);
    put32(tag, 0x80000000u); // "a header stands before the items"
    tag.insert(tag.end(), 8, 0);
    bytes.insert(bytes.end(), tag.begin(), tag.end());
}

// An MP3 inside a RIFF/WAVE file, as some converters wrap it: an MPEG layer III format chunk, a
// fact chunk, the frames as the data chunk.
void wrapInRiffWave(std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> riff = {'R', 'I', 'F', 'F'};
    put32(riff, uint32_t(4 + 38 + 12 + 8 + bytes.size() + bytes.size() % 2));
    riff.insert(riff.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(riff, 30);
    put16(riff, 0x0055); // MPEG layer III
    put16(riff, 2);
    put32(riff, 44100);
    put32(riff, 128000 / 8);
    put16(riff, 1);
    put16(riff, 0);
    put16(riff, 12);
    put16(riff, 1);
    put32(riff, 2);
    put16(riff, 417);
    put16(riff, 1);
    put16(riff, 1393);
    riff.insert(riff.end(), {'f', 'a', 'c', 't'});
    put32(riff, 4);
    put32(riff, 44100 * 2);
    riff.insert(riff.end(), {'d', 'a', 't', 'a'});
    put32(riff, uint32_t(bytes.size()));
    if (bytes.size() % 2 != 0) {
        bytes.push_back(0); // chunks are of even length
    }
    bytes.insert(bytes.begin(), riff.begin(), riff.end());
}

// The first frame (the Xing/Info frame) dropped, as remuxers drop it.
void dropInfoFrame(std::vector<uint8_t> &bytes) {
    for (size_t at = 4; at + 1 < bytes.size(); ++at) {
        if (bytes[at] == 0xFF && (bytes[at + 1] & 0xE0) == 0xE0) {
            bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(at));
            return;
        }
    }
    ADD_FAILURE() << "no second frame";
}

// MP3s as encoders write them: VBR, without the LAME/Info tag (no gapless trim: the length is
// every decoded frame), behind an ID3v2 tag, in free format (no bit rate in the headers); and as
// they are found: a tag whose frame count lies (fewer, more, all ones), two songs in one file, and
// frames in a wrapper (an APE footer that lies, a RIFF/WAVE file). The length after the open is
// exact in each, and the sound: what the mpg123 command line decodes of the file as lame wrote
// it (of each song on its own), before its tag was changed or its frames wrapped. A tag that lies
// trims the song only at the frames' real end.
TEST(DecodingReaderMp3, LengthAfterOpenIsWhatTheDecodeDelivers) {
    struct Mp3Case {
        const char *name;
        const char *options;
        void (*spoil)(std::vector<uint8_t> &bytes);
        // Changed after the reference's decode: what surrounds the audio frames (a wrapper, the
        // Xing/Info tag).
        void (*around)(std::vector<uint8_t> &bytes) = nullptr;
        int copies = 1; // the file holds the song this many times, each as lame wrote it
    };
    const Mp3Case cases[] = {
        {"vbr", "-V 2", nullptr},
        {"no_info_tag", "-t -b 128", nullptr},
        {"no_info_tag_vbr", "-t -V 2", nullptr},
        {"free_format_no_info_tag", "-t --freeformat -b 128", nullptr},
        {"id3v2", "-b 192 --add-id3v2 --tt Midnight --ta Tidewell", nullptr},
        {"free_format", "--freeformat -b 128", nullptr},
        {"free_format_at_400_kbps", "--freeformat -b 400", nullptr},
        {"free_format_mono", "--freeformat -b 64 -m m", nullptr},
        {"tag_claims_30_frames", "-b 128", nullptr,
         [](std::vector<uint8_t> &b) { tagClaims(b, 30); }},
        {"tag_claims_3000_frames", "-b 128", nullptr,
         [](std::vector<uint8_t> &b) { tagClaims(b, 3000); }},
        {"tag_claims_all_ones", "-V 2", nullptr,
         [](std::vector<uint8_t> &b) { tagClaims(b, 0xFFFFFFFFu); }},
        {"two_songs", "-b 128", nullptr, nullptr, 2},
        {"ape_footer_claims_a_missing_header", "-b 128", nullptr, apeFooterClaimingAHeader},
        {"in_a_riff_wave_file", "-b 128", nullptr, wrapInRiffWave},
        {"in_a_riff_wave_file_without_its_info_frame", "-b 128", dropInfoFrame, wrapInRiffWave},
    };
    const SInt64 source = 44100 * 2 + 555;
    const std::string wav = tempPath("mp3cases.wav");
    writeWav(wav, 44100, 2, sourceSignal(44100, 2, size_t(source)));
    for (const Mp3Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mp3 = tempPath(std::string(c.name) + ".mp3");
        run(std::string("lame --quiet ") + c.options + " '" + wav + "' '" + mp3 + "'");
        std::vector<uint8_t> bytes = readBytes(mp3);
        if (c.spoil) {
            c.spoil(bytes);
            writeBytes(mp3, bytes.data(), bytes.size());
        }
        run("mpg123 -q -s --stereo '" + mp3 + "' > '" + mp3 + ".raw'");
        std::vector<int16_t> reference = readSamples(mp3 + ".raw");
        if (c.around) {
            c.around(bytes);
        }
        const std::vector<uint8_t> one = bytes;
        const std::vector<int16_t> sound = reference;
        for (int copy = 1; copy < c.copies; ++copy) {
            bytes.insert(bytes.end(), one.begin(), one.end());
            reference.insert(reference.end(), sound.begin(), sound.end());
        }
        writeBytes(mp3, bytes.data(), bytes.size());
        const Decoded decoded = decodeFile(mp3, {65536});
        ASSERT_EQ(decoded.openStatus, noErr);
        EXPECT_EQ(decoded.fileLength, SInt64(reference.size() / 2));
        EXPECT_EQ(decoded.samples, reference);
        if (std::string(c.name).find("no_info_tag") != std::string::npos) {
            EXPECT_EQ(decoded.fileLength % 1152, 0);
        } else if (!c.spoil) {
            EXPECT_EQ(decoded.fileLength, c.copies * source) << "gapless";
        }
    }
}

// Reads of one frame from a converted file come out as one big read does.
TEST(DecodingReaderBuffers, OneFrameReadsOfAConvertedFile) {
    const std::string path = tempPath("oneframe.wav");
    writeWav(path, 48000, 2, sourceSignal(48000, 2, 36000));
    const Decoded whole = decodeFile(path, {1u << 20});
    const Decoded single = decodeFile(path, {1});
    ASSERT_EQ(whole.samples.size(), size_t(36000) * 44100 / 48000 * 2);
    EXPECT_EQ(single.samples, whole.samples);
}

// The song resource, once it is in the tree: whole, at 44,100 Hz stereo, as long as the mpg123
// command line decodes it, sample for sample, and its packets are its frames.
TEST(TheSong, DecodesWholeAndExact) {
    const std::string song = std::string(TIDEWELL_SOURCE_DIR) + "/Resources/midnight-ride.mp3";
    if (!std::filesystem::exists(song)) {
        GTEST_SKIP() << "no song in this tree yet";
    }
    const std::string raw = tempPath("song.raw");
    run("mpg123 -q -s '" + song + "' > '" + raw + "'");
    const std::vector<int16_t> reference = readSamples(raw);
    const Decoded decoded = decodeFile(song, {2097152, 262144});
    ASSERT_EQ(decoded.openStatus, noErr);
    EXPECT_EQ(decoded.fileFormat.mSampleRate, 44100.0);
    EXPECT_EQ(decoded.fileFormat.mChannelsPerFrame, 2u);
    EXPECT_GE(decoded.fileLength, 150 * 44100);
    EXPECT_EQ(decoded.fileLength, SInt64(reference.size() / 2));
    EXPECT_TRUE(decoded.samples == reference);
}

// The song source's first fill: the byte size is set once to the whole buffer and the data
// pointer moves along it; each read asks for the rest. Nothing past the buffer is touched.
TEST(DecodingReaderBuffers, FirstFillLoopWithAMovingDataPointer) {
    const Made made = make({"fill", "mp3", 44100, 2});
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(made.path), &reader), noErr);
    const UInt32 capacity = UInt32(made.clientFrames) + 1000;
    const UInt32 guardSamples = 64;
    std::vector<int16_t> buffer(size_t(capacity) * 2 + guardSamples, 0x5A5A);
    AudioBufferList list{1, {{2, capacity * 4, buffer.data()}}};
    UInt32 total = 0;
    while (total < capacity) {
        UInt32 frames = std::min<UInt32>(capacity - total, 20000);
        list.mBuffers[0].mData = buffer.data() + size_t(total) * 2;
        ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
        total += frames;
        if (frames == 0) {
            break;
        }
    }
    EXPECT_EQ(SInt64(total), made.clientFrames);
    EXPECT_TRUE(std::equal(made.reference.begin(), made.reference.end(), buffer.begin()));
    EXPECT_TRUE(std::all_of(buffer.end() - guardSamples, buffer.end(),
                            [](int16_t s) { return s == 0x5A5A; }));
    ExtAudioFileDispose(reader);
}

// A read never writes more than the buffer's byte size holds, whatever count it is given.
TEST(DecodingReaderBuffers, CountBeyondTheByteSizeIsCut) {
    const Made made = make({"small", "wav", 48000, 2});
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(made.path), &reader), noErr);
    std::vector<int16_t> buffer(2 * 100 + 16, 0x5A5A);
    AudioBufferList list{1, {{2, 100 * 4 + 3, buffer.data()}}};
    UInt32 frames = 5000;
    ASSERT_EQ(ExtAudioFileRead(reader, &frames, &list), noErr);
    EXPECT_EQ(frames, 100u);
    EXPECT_TRUE(
        std::all_of(buffer.begin() + 200, buffer.end(), [](int16_t s) { return s == 0x5A5A; }));
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 100u * 4 + 3) << "the byte size is left as it was";
    ExtAudioFileDispose(reader);
}

TEST(DecodingReaderFormats, ClientFormatIsThePcmSampleFormat) {
    const Made made = make({"client", "wav", 22050, 1});
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(made.path), &reader), noErr);
    AudioStreamBasicDescription pcm{44100.0, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
    EXPECT_EQ(
        ExtAudioFileSetProperty(reader, kExtAudioFileProperty_ClientDataFormat, sizeof pcm, &pcm),
        noErr);
    AudioStreamBasicDescription got{};
    UInt32 size = sizeof got;
    ASSERT_EQ(ExtAudioFileGetProperty(reader, kExtAudioFileProperty_ClientDataFormat, &size, &got),
              noErr);
    EXPECT_EQ(std::memcmp(&got, &pcm, sizeof pcm), 0);

    AudioStreamBasicDescription file{};
    size = sizeof file;
    ASSERT_EQ(ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileDataFormat, &size, &file),
              noErr);
    EXPECT_EQ(file.mSampleRate, 22050.0);
    EXPECT_EQ(file.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(file.mChannelsPerFrame, 1u);
    EXPECT_EQ(file.mBitsPerChannel, 16u);
    EXPECT_EQ(file.mBytesPerFrame, 2u);

    struct Refused {
        const char *what;
        void (*change)(AudioStreamBasicDescription &);
    };
    const Refused refused[] = {
        {"48000 Hz", [](AudioStreamBasicDescription &f) { f.mSampleRate = 48000; }},
        {"float", [](AudioStreamBasicDescription &f) { f.mFormatFlags = 9; }},
        {"big-endian", [](AudioStreamBasicDescription &f) { f.mFormatFlags |= 2; }},
        {"non-interleaved", [](AudioStreamBasicDescription &f) { f.mFormatFlags |= 32; }},
        {"mono",
         [](AudioStreamBasicDescription &f) {
             f.mChannelsPerFrame = 1;
             f.mBytesPerFrame = f.mBytesPerPacket = 2;
         }},
        {"24-bit", [](AudioStreamBasicDescription &f) { f.mBitsPerChannel = 24; }},
        {"mp3", [](AudioStreamBasicDescription &f) { f.mFormatID = kAudioFormatMPEGLayer3; }},
    };
    for (const Refused &r : refused) {
        AudioStreamBasicDescription other = pcm;
        r.change(other);
        EXPECT_EQ(ExtAudioFileSetProperty(reader, kExtAudioFileProperty_ClientDataFormat,
                                          sizeof other, &other),
                  kExtAudioFileUnsupportedClientFormatError)
            << r.what;
    }
    ExtAudioFileDispose(reader);
}

} // namespace
