// Tests of the packet reader: a WAV's packets are its stored frames, an MP3's are its MPEG
// frames as the decoder counts them, a FLAC's are its decoded frames; after the decoding
// reader's open, libsndfile does not read the file's headers again. Test thread only.
#include "tests/test_audio_file_fixtures.h"

#include <algorithm>
#include <cctype>
#include <dlfcn.h>
#include <fstream>

using namespace fixtures;

namespace {

// Each test makes a sound file with known content, opens it with openPackets, which also gathers
// the packet count, the largest packet size and the format, and mostly pulls the packets out
// through readAllPackets. The results are held against the source samples, the file's own bytes,
// mpg123's frame count or, for reads from the middle of the long song, one read from front to
// back. The maximum gathered at opening sizes the read buffers, so openPackets has to come first.
// Opened has no destructor, so a test closes its file itself at the end.
struct Opened {
    AudioFileID file = nullptr;
    // No file has this count, so a query that leaves it unwritten shows up in the comparisons.
    SInt64 count = -1;
    UInt32 maximum = 0;
    AudioStreamBasicDescription format{};
};

Opened openPackets(const std::string &path) {
    Opened opened;
    // EXPECT and not ASSERT, because the bare return in ASSERT does not compile in a function that
    // returns a value. The null handle goes back instead, and the caller's ASSERT_NE ends the
    // test.
    EXPECT_EQ(AudioFileOpenURL(fileURLWithPath(path), kAudioFileReadPermission, 0, &opened.file),
              noErr);
    if (opened.file == nullptr) {
        return opened;
    }
    // The size is set afresh before each query because the destinations differ in width: 8 bytes
    // for the count, 4 for the maximum.
    UInt32 size = sizeof opened.count;
    EXPECT_EQ(AudioFileGetProperty(opened.file, kAudioFilePropertyAudioDataPacketCount, &size,
                                   &opened.count),
              noErr);
    size = sizeof opened.maximum;
    EXPECT_EQ(AudioFileGetProperty(opened.file, kAudioFilePropertyMaximumPacketSize, &size,
                                   &opened.maximum),
              noErr);
    size = sizeof opened.format;
    EXPECT_EQ(
        AudioFileGetProperty(opened.file, kAudioFilePropertyDataFormat, &size, &opened.format),
        noErr);
    return opened;
}

// Reads every packet in runs of the sizes given in turn, into buffers of exactly run × maximum
// packet size bytes; the bytes and the descriptions' sizes.
std::vector<uint8_t> readAllPackets(const Opened &opened, std::initializer_list<UInt32> runs,
                                    std::vector<UInt32> *sizes = nullptr) {
    std::vector<uint8_t> all;
    std::vector<UInt32> order(runs);
    SInt64 next = 0;
    for (size_t turn = 0;; ++turn) {
        // Runs {1, 100, 7} ask for 1, 100, 7, 1, 100 and so on. The list must not be empty, as the
        // modulo would divide by zero, nor hold a 0, as a read of no packets counts as the end.
        const UInt32 wanted = order[turn % order.size()];
        std::vector<uint8_t> buffer(size_t(wanted) * opened.maximum);
        std::vector<AudioStreamPacketDescription> descriptions(wanted);
        // Starts at a value no read here delivers, so the last read passes the zero check below
        // only if it writes the 0 itself.
        UInt32 bytes = 0xFFFFFFFF;
        UInt32 packets = wanted;
        EXPECT_EQ(AudioFileReadPackets(opened.file, false, &bytes, descriptions.data(), next,
                                       &packets, buffer.data()),
                  noErr);
        EXPECT_LE(packets, wanted);
        // The end is a successful read of no packets. A read that merely comes back short does not
        // stop the loop; the next one carries on behind it.
        if (packets == 0) {
            EXPECT_EQ(bytes, 0u);
            break;
        }
        UInt32 described = 0;
        for (UInt32 i = 0; i < packets; ++i) {
            // Offsets count from the start of this read's buffer, not of the file, and leave no
            // gaps: sizes 417 and 418 need offsets 0 and 417.
            EXPECT_EQ(descriptions[i].mStartOffset, SInt64(described));
            EXPECT_LE(descriptions[i].mDataByteSize, opened.maximum);
            described += descriptions[i].mDataByteSize;
            if (sizes != nullptr) {
                sizes->push_back(descriptions[i].mDataByteSize);
            }
        }
        EXPECT_EQ(described, bytes);
        // Only the delivered bytes are kept. The buffer has an unused tail when packets are
        // smaller than the maximum or fewer than asked for.
        all.insert(all.end(), buffer.begin(), buffer.begin() + bytes);
        next += packets;
    }
    EXPECT_EQ(next, opened.count);
    return all;
}

TEST(PacketReader, WavPacketsAreItsStoredFrames) {
    for (int channels : {2, 1}) {
        const std::string path = tempPath("packets" + std::to_string(channels) + ".wav");
        const std::vector<int16_t> source = sourceSignal(44100, channels, 30011);
        writeWav(path, 44100, channels, source);
        Opened opened = openPackets(path);
        ASSERT_NE(opened.file, nullptr);
        EXPECT_EQ(opened.count, 30011);
        // One packet is one frame of 16-bit samples: 4 bytes in stereo, 2 in mono.
        EXPECT_EQ(opened.maximum, UInt32(2 * channels));
        EXPECT_EQ(opened.format.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(opened.format.mBytesPerPacket, UInt32(2 * channels));
        // One round asks for 5177 packets, so five rounds leave 4126 of the 30011. The runs of 1
        // and 1000 still fit, and the run of 4099 gets the last 3125, a short read.
        const std::vector<uint8_t> bytes = readAllPackets(opened, {1, 1000, 4099, 77});
        const std::vector<uint8_t> file = readBytes(path);
        EXPECT_EQ(bytes, std::vector<uint8_t>(file.begin() + kWavHeaderBytes, file.end()));

        // From a packet in the middle, and from the end.
        std::vector<uint8_t> buffer(40);
        UInt32 bytesRead = 0;
        UInt32 packets = 10;
        ASSERT_EQ(AudioFileReadPackets(opened.file, false, &bytesRead, nullptr, 2, &packets,
                                       buffer.data()),
                  noErr);
        EXPECT_EQ(packets, 10u);
        EXPECT_EQ(bytesRead, UInt32(20 * channels));
        // Packet 2 lies two frames of 2 * channels bytes behind the header, which is 8 bytes in
        // stereo and 4 in mono.
        EXPECT_EQ(
            std::memcmp(buffer.data(), file.data() + kWavHeaderBytes + 4 * channels, bytesRead), 0);
        // The count is both request and result, so it is set again. Starting one past the last
        // packet is no error; it delivers nothing.
        packets = 10;
        ASSERT_EQ(AudioFileReadPackets(opened.file, false, &bytesRead, nullptr, opened.count,
                                       &packets, buffer.data()),
                  noErr);
        EXPECT_EQ(packets, 0u);
        EXPECT_EQ(bytesRead, 0u);
        AudioFileClose(opened.file);
    }
}

// The frames mpg123 decodes, from its own count in test mode.
SInt64 mpg123FrameCount(const std::string &path) {
    const std::string log = path + ".frames.txt";
    const std::string command = "mpg123 -t -v '" + path + "' 2> '" + log + "'";
    // Not done through run, which would append its own redirect of stderr to /dev/null; the later
    // redirect wins, and the log would stay empty.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> text = readBytes(log);
    const std::string s(text.begin(), text.end());
    // Its progress lines read "> played+left ..."; the last one holds the total.
    SInt64 count = -1;
    // Each match overwrites the count, so the last one stands. Without a match the result is -1,
    // which equals no real packet count.
    for (size_t at = s.find("> "); at != std::string::npos; at = s.find("> ", at + 1)) {
        size_t plus = at + 2;
        while (plus < s.size() && std::isdigit(static_cast<unsigned char>(s[plus]))) {
            ++plus;
        }
        size_t end = plus + 1;
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) {
            ++end;
        }
        // Other text can follow "> " too, so digits are required on both sides of the plus. ">
        // 42+35" gives 77. The test of plus against the size comes before s[plus] is read.
        if (plus > at + 2 && plus < s.size() && s[plus] == '+' && end > plus + 1) {
            count = std::stoll(s.substr(at + 2, plus - at - 2)) +
                    std::stoll(s.substr(plus + 1, end - plus - 1));
        }
    }
    return count;
}

TEST(PacketReader, Mp3PacketsAreItsMpegFrames) {
    struct Mp3Case {
        const char *name;
        int rate;
        int channels;
        const char *options;
    };
    // The cases vary what finding the frames depends on: constant and variable frame sizes, a
    // lower rate in mono, a tag ahead of the audio, and free format, whose frame headers do not
    // state the bit rate.
    const Mp3Case cases[] = {{"cbr", 44100, 2, "-b 128"},
                             {"vbr", 44100, 2, "-V 2"},
                             {"mono22050", 22050, 1, "-b 64 -m m"},
                             {"tagged", 48000, 2, "-b 160 --add-id3v2 --tt Title --ta Artist"},
                             {"free_format", 44100, 2, "--freeformat -b 192"},
                             {"free_format_mono22050", 22050, 1, "--freeformat -b 40 -m m"}};
    for (const Mp3Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = tempPath(std::string(c.name) + ".wav");
        const std::string mp3 = tempPath(std::string(c.name) + ".mp3");
        writeWav(wav, c.rate, c.channels, sourceSignal(c.rate, c.channels, size_t(c.rate) * 2));
        run(std::string("lame --quiet ") + c.options + " '" + wav + "' '" + mp3 + "'");

        Opened opened = openPackets(mp3);
        ASSERT_NE(opened.file, nullptr);
        EXPECT_EQ(opened.count, mpg123FrameCount(mp3));
        EXPECT_EQ(opened.format.mFormatID, kAudioFormatMPEGLayer3);
        EXPECT_EQ(opened.format.mSampleRate, c.rate);
        EXPECT_EQ(opened.format.mChannelsPerFrame, UInt32(c.channels));

        std::vector<UInt32> sizes;
        const std::vector<uint8_t> bytes = readAllPackets(opened, {1, 100, 7}, &sizes);
        ASSERT_EQ(SInt64(sizes.size()), opened.count);
        // The maximum must be the largest size that really occurs, not just an upper bound.
        EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), opened.maximum);
        // The packets are the file's audio frames back to back, each starting with a sync word,
        // up to the ID3v1 tag lame writes at the end of a tagged file.
        std::vector<uint8_t> file = readBytes(mp3);
        if (file.size() > 128 && std::memcmp(file.data() + file.size() - 128, "TAG", 3) == 0) {
            file.resize(file.size() - 128);
        }
        // Fatal, because the comparison below steps back from the file's end by this many bytes
        // and would otherwise start before its beginning.
        ASSERT_LE(bytes.size(), file.size());
        // Compared from the back, since the file can begin with bytes that are not packets, such
        // as an ID3v2 tag.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.end() - ptrdiff_t(bytes.size())));
        size_t offset = 0;
        for (UInt32 size : sizes) {
            // The sync word is eleven set bits: a full 0xFF, then the top three bits of the next
            // byte. A second byte of 0xFB passes, as 0xFB & 0xE0 is 0xE0.
            EXPECT_EQ(bytes[offset], 0xFF);
            EXPECT_EQ(bytes[offset + 1] & 0xE0, 0xE0);
            offset += size;
        }
        AudioFileClose(opened.file);
    }
}

// A song of many thousand frames (240 streams without a tag, one after the other): a
// read from any packet, forwards or back, gives the packets a read through the whole song gives
// there, and the count is every frame of every stream.
TEST(PacketReader, ReadsFromAnyPacketOfALongSong) {
    const std::string wav = tempPath("long-part.wav");
    const std::string part = tempPath("long-part.mp3");
    const std::string mp3 = tempPath("long.mp3");
    writeWav(wav, 44100, 2, sourceSignal(44100, 2, 44100 * 2));
    // With -t lame writes no info tag, so each copy adds only audio frames and the count must be
    // exactly 240 times that of one part.
    run("lame --quiet -t -b 96 '" + wav + "' '" + part + "'");
    run("for i in $(seq 240); do cat '" + part + "'; done > '" + mp3 + "'");
    Opened one = openPackets(part);
    Opened opened = openPackets(mp3);
    ASSERT_NE(opened.file, nullptr);
    ASSERT_NE(one.file, nullptr);
    EXPECT_EQ(opened.count, 240 * one.count);
    ASSERT_GT(opened.count, 3 * 4096);
    std::vector<UInt32> sizes;
    const std::vector<uint8_t> all = readAllPackets(opened, {1000}, &sizes);
    ASSERT_EQ(SInt64(sizes.size()), opened.count);
    // Running sums with a leading 0, one entry more than there are packets: sizes 313 and 314 give
    // 0, 313, 627. The extra entry lets a read that ends with the last packet look up its end.
    std::vector<size_t> offsets(1, 0);
    for (UInt32 size : sizes) {
        offsets.push_back(offsets.back() + size);
    }
    // The starts jump back and forth and sit on both sides of 4096 and just below 8192. The one at
    // opened.count - 1 has a single packet left, so its request for 50 must return 1.
    const SInt64 starts[] = {4096,  0, 4095, 4097, 12000, 12001, 8191, 100, opened.count - 1,
                             12345, 3};
    for (SInt64 start : starts) {
        SCOPED_TRACE(start);
        const UInt32 wanted = 50;
        std::vector<uint8_t> buffer(size_t(wanted) * opened.maximum);
        UInt32 bytes = 0;
        UInt32 packets = wanted;
        ASSERT_EQ(AudioFileReadPackets(opened.file, false, &bytes, nullptr, start, &packets,
                                       buffer.data()),
                  noErr);
        EXPECT_EQ(packets, UInt32(std::min<SInt64>(wanted, opened.count - start)));
        const size_t from = offsets[size_t(start)], to = offsets[size_t(start) + packets];
        ASSERT_EQ(bytes, to - from);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + ptrdiff_t(bytes),
                               all.begin() + ptrdiff_t(from)));
    }
    AudioFileClose(one.file);
    AudioFileClose(opened.file);
}

TEST(PacketReader, FlacPacketsAreItsDecodedFrames) {
    const std::string wav = tempPath("packets.wav");
    const std::string flac = tempPath("packets.flac");
    const std::vector<int16_t> source = sourceSignal(48000, 2, 24000);
    writeWav(wav, 48000, 2, source);
    run("flac -s -f -o '" + flac + "' '" + wav + "'");
    Opened opened = openPackets(flac);
    ASSERT_NE(opened.file, nullptr);
    EXPECT_EQ(opened.count, 24000);
    EXPECT_EQ(opened.maximum, 4u);
    EXPECT_EQ(opened.format.mFormatID, kAudioFormatLinearPCM);
    // Four rounds of 5003 leave 3988 of the 24000 packets, so the fifth request for 5000 comes
    // back short.
    const std::vector<uint8_t> bytes = readAllPackets(opened, {5000, 3});
    // FLAC is lossless, so the samples must match exactly. The sizes are compared first because
    // memcmp reads that many bytes from both sides.
    ASSERT_EQ(bytes.size(), source.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), source.data(), bytes.size()), 0);
    AudioFileClose(opened.file);
}

// The reads of the song's file that the storage shim counted (null: it is not preloaded).
long (*storageReads())() {
    return reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "tidewell_storage_reads"));
}

// The song source opens the decoding reader, then the packet reader: libsndfile reads an Ogg
// file's headers (here a comment of 4 MiB) at the first open only. The packet reader opens
// libsndfile at its first packet read, and its packets are a packet reader's opened on its own.
TEST(PacketReader, AfterTheDecodingReaderLibsndfileDoesNotReadTheHeadersAgain) {
    auto reads = storageReads();
    ASSERT_NE(reads, nullptr) << "the storage shim is preloaded (LD_PRELOAD)";
    const std::string wav = tempPath("comment.wav");
    writeWav(wav, 44100, 2, sourceSignal(44100, 2, 44100));
    const std::string comment = tempPath("comment.txt");
    std::ofstream(comment) << std::string(4 << 20, 'c');
    const std::string ogg = tempPath("comment.ogg");
    run("sox '" + wav + "' -C 3 --comment-file '" + comment + "' '" + ogg + "'");
    Opened alone = openPackets(ogg);
    ASSERT_NE(alone.file, nullptr);
    const std::vector<uint8_t> packets = readAllPackets(alone, {4096});
    AudioFileClose(alone.file);

    setenv("TIDEWELL_STORAGE_FILE", ogg.c_str(), 1);
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(ogg), &reader), noErr);
    const long before = reads();
    Opened after = openPackets(ogg);
    EXPECT_LE(reads() - before, 2) << "the packet reader's open reads the file's first bytes";
    unsetenv("TIDEWELL_STORAGE_FILE");
    ASSERT_NE(after.file, nullptr);
    EXPECT_EQ(after.count, alone.count);
    EXPECT_EQ(after.maximum, alone.maximum);
    EXPECT_EQ(std::memcmp(&after.format, &alone.format, sizeof after.format), 0);
    EXPECT_EQ(readAllPackets(after, {4096}), packets);
    AudioFileClose(after.file);
    ExtAudioFileDispose(reader);
}

} // namespace
