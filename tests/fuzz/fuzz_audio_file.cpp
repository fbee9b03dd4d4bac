// libFuzzer target: arbitrary bytes opened as a file with both readers and read to the end.
// Whatever the bytes, neither reader may crash, hang, overrun a buffer or break its counts, and
// the packet reader must open every file the decoding reader opens. Fuzzer's thread only.
#include "platform/audio/file/AudioFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A crafted header may claim hours of sound, which the reader pads with silence; reading stops
// after this many frames, or this many reads.
constexpr SInt64 kMaxFrames = 1 << 16;
constexpr int kMaxReads = 512;
constexpr UInt32 kMaxPackets = 1 << 14;

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// The bytes under test live in one memory file, reached through a path that never changes.
const std::string &inputPath() {
    static const std::string path = [] {
        int fd = memfd_create("fuzz-audio-file", MFD_CLOEXEC);
        check(fd >= 0, "memfd_create");
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void setInput(const uint8_t *data, size_t size) {
    const std::string &path = inputPath();
    const int fd = std::atoi(path.c_str() + std::string("/proc/self/fd/").size());
    check(ftruncate(fd, 0) == 0, "ftruncate");
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = pwrite(fd, data + done, size - done, off_t(done));
        check(wrote > 0, "pwrite");
        done += size_t(wrote);
    }
}

void readAllPackets(AudioFileID packets);

// Reads the file with the decoding reader, and with the packet reader where that opens it (the
// packet reader must open every file the decoding reader opens).
void decodeAll(CFURLRef url, UInt32 chunk) {
    ExtAudioFileRef reader = nullptr;
    if (ExtAudioFileOpenURL(url, &reader) != noErr) {
        check(reader == nullptr, "a failed open hands out no reader");
        AudioFileID packets = nullptr;
        if (AudioFileOpenURL(url, kAudioFileReadPermission, 0, &packets) == noErr) {
            readAllPackets(packets);
        }
        return;
    }
    AudioFileID packets = nullptr;
    check(AudioFileOpenURL(url, kAudioFileReadPermission, 0, &packets) == noErr,
          "the packet reader opens what the decoding reader opens");
    readAllPackets(packets);

    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    check(ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileDataFormat, &size, &format) ==
              noErr,
          "file format");
    SInt64 length = -1;
    size = sizeof length;
    check(ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames, &size, &length) ==
                  noErr &&
              length >= 0,
          "file length");
    const AudioStreamBasicDescription pcm{44100.0, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
    check(ExtAudioFileSetProperty(reader, kExtAudioFileProperty_ClientDataFormat, sizeof pcm,
                                  &pcm) == noErr,
          "client format");
    const SInt64 expected = length * 44100 / SInt64(format.mSampleRate);
    std::vector<int16_t> buffer(size_t(chunk) * 2);
    std::vector<int16_t> firstRead;
    AudioBufferList list{1, {{2, chunk * 4, buffer.data()}}};
    SInt64 total = 0;
    for (int reads = 0; total < kMaxFrames && reads < kMaxReads; ++reads) {
        UInt32 frames = chunk;
        check(ExtAudioFileRead(reader, &frames, &list) == noErr, "read");
        check(frames <= chunk, "at most the frames asked");
        if (total == 0) {
            firstRead.assign(buffer.begin(), buffer.begin() + ptrdiff_t(frames) * 2);
        }
        total += frames;
        if (frames < chunk) {
            UInt32 after = chunk;
            check(ExtAudioFileRead(reader, &after, &list) == noErr && after == 0,
                  "nothing after a short read");
            check(total == expected, "the frames delivered are the length at 44,100 Hz");
            break;
        }
    }
    // A seek to frame 0 starts over: the first read comes again.
    check(ExtAudioFileSeek(reader, 0) == noErr, "seek to the start");
    UInt32 frames = chunk;
    check(ExtAudioFileRead(reader, &frames, &list) == noErr, "read after the seek");
    check(frames * 2 == firstRead.size() &&
              std::equal(firstRead.begin(), firstRead.end(), buffer.begin()),
          "the same frames after a seek to the start");
    ExtAudioFileDispose(reader);
}

// Reads every packet and closes the reader.
void readAllPackets(AudioFileID packets) {
    SInt64 count = -1;
    UInt32 size = sizeof count;
    check(AudioFileGetProperty(packets, kAudioFilePropertyAudioDataPacketCount, &size, &count) ==
                  noErr &&
              count >= 0,
          "packet count");
    UInt32 maximum = 0;
    size = sizeof maximum;
    check(AudioFileGetProperty(packets, kAudioFilePropertyMaximumPacketSize, &size, &maximum) ==
              noErr,
          "maximum packet size");
    constexpr UInt32 kRun = 64;
    std::vector<uint8_t> buffer(size_t(kRun) * maximum + 1);
    std::vector<AudioStreamPacketDescription> descriptions(kRun);
    SInt64 next = 0;
    while (next < count && next < kMaxPackets) {
        UInt32 bytes = 0;
        UInt32 read = kRun;
        AudioFileReadPackets(packets, false, &bytes, descriptions.data(), next, &read,
                             buffer.data());
        check(read <= kRun && bytes <= kRun * maximum, "packets stay inside their buffer");
        if (read == 0) {
            break;
        }
        next += read;
    }
    AudioFileClose(packets);
}

} // namespace

// libsndfile leaks libvorbis's stream header when an Ogg file fails to open part way; that is
// theirs, and not worth stopping the run for.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:vorbis_info_init\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setInput(data, size);
    CFURLRef url = fileURLWithPath(inputPath());
    // Read sizes from 1 to 64 Ki frames, chosen by the input's last byte.
    const UInt32 chunk = size > 0 ? UInt32(1) << (data[size - 1] % 17) : 4096;
    decodeAll(url, chunk);
    return 0;
}
