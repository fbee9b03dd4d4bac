// The audio file services (see AudioFile.h): the decoding reader over libmpg123, libsndfile and
// libsoxr, and the packet reader. Each reader is used by one thread at a time.
#include "platform/AudioFile.h"

#include "platform/Mpg123Decoder.h"
#include "platform/SndfileDecoder.h"
#include "platform/SoxrResampler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr double kClientRate = 44100.0;
constexpr UInt32 kClientBytesPerFrame = 4;

// The one client format the decoding reader delivers.
constexpr AudioStreamBasicDescription kClientFormat = {kClientRate,
                                                       kAudioFormatLinearPCM,
                                                       kAudioFormatFlagIsSignedInteger |
                                                           kAudioFormatFlagIsPacked,
                                                       kClientBytesPerFrame,
                                                       1,
                                                       kClientBytesPerFrame,
                                                       2,
                                                       16,
                                                       0};

// --- files ---

// An open file descriptor, closed when it goes out of scope unless released.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    void reset(int other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = other;
    }

  private:
    int fd;
};

// Reads up to `length` bytes at `offset`, retrying short reads; the bytes read, or -1.
ssize_t readAt(int fd, void *buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t got =
            ::pread(fd, static_cast<char *>(buffer) + done, length - done, off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += size_t(got);
    }
    return ssize_t(done);
}

// Opens the regular file a URL names for reading. Never blocks on a pipe or device: those are
// refused after a non-blocking open.
OSStatus openFile(CFURLRef url, FileDescriptor &file, uint64_t &size) {
    const char *path = CFURLGetFileSystemPath(url);
    if (path == nullptr) {
        return kAudioFileBadArgumentError;
    }
    if (path[0] == '\0') {
        return kAudioFileNotFoundError;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return kAudioFileNotFoundError;
        default:
            return kAudioFileNotReadableError;
        }
    }
    FileDescriptor opened(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return kAudioFileNotReadableError;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return kAudioFileNotReadableError;
    }
    // Reading a byte tells a readable file from one whose reads fail.
    unsigned char probe = 0;
    if (info.st_size > 0 && readAt(fd, &probe, 1, 0) != 1) {
        return kAudioFileNotReadableError;
    }
    size = uint64_t(info.st_size);
    file.reset(opened.release());
    return noErr;
}

// A fresh descriptor on the same open file, at offset 0, for a library to own.
int duplicateForLibrary(const FileDescriptor &file) {
    int fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads a file through a window of a few hundred kilobytes, for walking frame headers.
class ByteWindow {
  public:
    ByteWindow(int fd, uint64_t size) : fd(fd), size(size), window(kWindowBytes) {}
    // The n bytes at offset (n well below the window), or null past the end or on a read error.
    const uint8_t *at(uint64_t offset, size_t n) {
        if (offset > size || n > size - offset) {
            return nullptr;
        }
        if (offset < start || offset + n > start + filled) {
            ssize_t got = readAt(fd, window.data(), window.size(), offset);
            if (got < 0) {
                failed = true;
                start = filled = 0;
                return nullptr;
            }
            start = offset;
            filled = size_t(got);
            if (n > filled) {
                return nullptr;
            }
        }
        return window.data() + (offset - start);
    }
    uint64_t fileSize() const { return size; }
    bool readFailed() const { return failed; }

  private:
    static constexpr size_t kWindowBytes = 256 * 1024;
    int fd;
    uint64_t size;
    std::vector<uint8_t> window;
    uint64_t start = 0;
    size_t filled = 0;
    bool failed = false;
};

// --- MPEG audio frames ---

struct MpegHeader {
    int version; // 0: MPEG 1, 1: MPEG 2, 2: MPEG 2.5
    long rate;
    int channels;
    int framesPerPacket;
    uint32_t length; // bytes of the whole frame, header included
    bool crc;
};

// The header of an MPEG 1, 2 or 2.5 layer III frame at b, if it is one (free format is not).
std::optional<MpegHeader> parseMpegHeader(const uint8_t *b) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int versionBits = (b[1] >> 3) & 3;
    const int layerBits = (b[1] >> 1) & 3;
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    if (versionBits == 1 || layerBits != 1 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3) {
        return std::nullopt;
    }
    static constexpr int kBitrates[2][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    static constexpr long kRates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    MpegHeader header{};
    header.version = versionBits == 3 ? 0 : versionBits == 2 ? 1 : 2;
    header.rate = kRates[header.version][rateIndex];
    header.channels = (b[3] >> 6) == 3 ? 1 : 2;
    header.framesPerPacket = header.version == 0 ? 1152 : 576;
    const long bitrate = kBitrates[header.version == 0 ? 0 : 1][bitrateIndex] * 1000L;
    const long scale = header.version == 0 ? 144 : 72;
    header.length = uint32_t(scale * bitrate / header.rate + ((b[2] >> 1) & 1));
    header.crc = (b[1] & 1) == 0;
    return header;
}

bool sameStream(const MpegHeader &a, const MpegHeader &b) {
    return a.version == b.version && a.rate == b.rate;
}

// The header at offset, when it belongs to the stream `like` (any stream when null) and the
// frame lies wholly before `end`.
std::optional<MpegHeader> headerAt(ByteWindow &bytes, uint64_t offset, uint64_t end,
                                   const MpegHeader *like) {
    if (offset + 4 > end) {
        return std::nullopt;
    }
    const uint8_t *b = bytes.at(offset, 4);
    if (b == nullptr) {
        return std::nullopt;
    }
    std::optional<MpegHeader> header = parseMpegHeader(b);
    if (!header || (like != nullptr && !sameStream(*header, *like)) ||
        offset + header->length > end) {
        return std::nullopt;
    }
    return header;
}

// True when `count` frames of one stream follow each other from offset, or fewer that end
// exactly at `end`.
bool framesFollow(ByteWindow &bytes, uint64_t offset, uint64_t end, int count) {
    std::optional<MpegHeader> first = headerAt(bytes, offset, end, nullptr);
    if (!first) {
        return false;
    }
    MpegHeader like = *first;
    uint64_t position = offset + first->length;
    for (int i = 1; i < count; ++i) {
        if (position == end) {
            return true;
        }
        std::optional<MpegHeader> next = headerAt(bytes, position, end, &like);
        if (!next) {
            return false;
        }
        position += next->length;
    }
    return true;
}

// The offset after the ID3v2 tags at the start of the file.
uint64_t skipId3v2(ByteWindow &bytes) {
    uint64_t offset = 0;
    while (const uint8_t *b = bytes.at(offset, 10)) {
        if (std::memcmp(b, "ID3", 3) != 0 || b[3] == 0xFF || b[4] == 0xFF ||
            ((b[6] | b[7] | b[8] | b[9]) & 0x80) != 0) {
            break;
        }
        uint64_t size = (uint64_t(b[6]) << 21) | (uint64_t(b[7]) << 14) | (uint64_t(b[8]) << 7) |
                        uint64_t(b[9]);
        offset += 10 + size + ((b[5] & 0x10) != 0 ? 10 : 0);
    }
    return offset;
}

// Where the MPEG frames end: before an ID3v1 tag and an APE tag at the end of the file.
uint64_t mpegStreamEnd(ByteWindow &bytes) {
    uint64_t end = bytes.fileSize();
    if (const uint8_t *b = end >= 128 ? bytes.at(end - 128, 3) : nullptr) {
        if (std::memcmp(b, "TAG", 3) == 0) {
            end -= 128;
        }
    }
    if (const uint8_t *b = end >= 32 ? bytes.at(end - 32, 32) : nullptr) {
        if (std::memcmp(b, "APETAGEX", 8) == 0) {
            uint64_t size = uint64_t(b[12]) | (uint64_t(b[13]) << 8) | (uint64_t(b[14]) << 16) |
                            (uint64_t(b[15]) << 24);
            if ((b[23] & 0x80) != 0) {
                size += 32; // the tag's header as well as its footer
            }
            end = size <= end ? end - size : end;
        }
    }
    return end;
}

// How far past the tags the first frame may lie after junk.
constexpr uint64_t kMpegSearchBytes = 64 * 1024;

// The offset of the first frame of an MPEG layer III stream: right after the ID3v2 tags with a
// second frame behind it, or within the next 64 KiB with two more behind it.
std::optional<uint64_t> findFirstMpegFrame(ByteWindow &bytes, uint64_t end) {
    const uint64_t start = skipId3v2(bytes);
    if (framesFollow(bytes, start, end, 2)) {
        return start;
    }
    const uint64_t limit = std::min(end, start + kMpegSearchBytes);
    for (uint64_t offset = start + 1; offset + 4 <= limit; ++offset) {
        const uint8_t *b = bytes.at(offset, 1);
        if (b == nullptr) {
            break;
        }
        if (*b == 0xFF && framesFollow(bytes, offset, end, 3)) {
            return offset;
        }
    }
    return std::nullopt;
}

// Where a Xing or Info tag would start in the frame at offset: after the side information.
uint64_t xingTagOffset(uint64_t offset, const MpegHeader &header) {
    const uint32_t sideInfo =
        header.version == 0 ? (header.channels == 1 ? 17 : 32) : (header.channels == 1 ? 9 : 17);
    return offset + 4 + (header.crc ? 2 : 0) + sideInfo;
}

// True when the frame at offset holds a Xing or Info tag rather than audio.
bool isXingFrame(ByteWindow &bytes, uint64_t offset, const MpegHeader &header) {
    const uint64_t tag = xingTagOffset(offset, header);
    if (tag + 4 > offset + header.length) {
        return false;
    }
    const uint8_t *b = bytes.at(tag, 4);
    return b != nullptr && (std::memcmp(b, "Xing", 4) == 0 || std::memcmp(b, "Info", 4) == 0);
}

// True when the stream opens with a Xing or Info tag that gives the frame count and a byte count
// the file really holds (from the tag's frame to the end of the frames): then the tag's length
// is the stream's.
bool mpegTagCoversFile(ByteWindow &bytes) {
    const uint64_t end = mpegStreamEnd(bytes);
    std::optional<uint64_t> first = findFirstMpegFrame(bytes, end);
    if (!first) {
        return false;
    }
    std::optional<MpegHeader> header = headerAt(bytes, *first, end, nullptr);
    if (!header || !isXingFrame(bytes, *first, *header)) {
        return false;
    }
    const uint8_t *b = bytes.at(xingTagOffset(*first, *header), 16);
    if (b == nullptr) {
        return false;
    }
    auto be32 = [](const uint8_t *p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    const uint32_t flags = be32(b + 4);
    if ((flags & 3) != 3) {
        return false; // no frame count or no byte count
    }
    return end - *first >= be32(b + 12);
}

struct MpegPacket {
    uint64_t offset;
    uint32_t size;
};

struct MpegStream {
    MpegHeader first;
    std::vector<MpegPacket> packets;
};

// Walks the frames of an MP3 file from its first frame to its end. Junk between frames is
// skipped up to the next frame that another frame follows. The Xing/Info frame is no packet.
std::optional<MpegStream> indexMpegFrames(ByteWindow &bytes) {
    const uint64_t end = mpegStreamEnd(bytes);
    std::optional<uint64_t> first = findFirstMpegFrame(bytes, end);
    if (!first) {
        return std::nullopt;
    }
    MpegStream stream;
    stream.first = *headerAt(bytes, *first, end, nullptr);
    uint64_t offset = *first;
    if (isXingFrame(bytes, offset, stream.first)) {
        offset += stream.first.length;
    }
    while (offset + 4 <= end) {
        if (std::optional<MpegHeader> header = headerAt(bytes, offset, end, &stream.first)) {
            stream.packets.push_back({offset, header->length});
            offset += header->length;
            continue;
        }
        uint64_t next = offset + 1;
        while (next + 4 <= end) {
            const uint8_t *b = bytes.at(next, 1);
            if (b == nullptr) {
                break;
            }
            if (*b == 0xFF) {
                std::optional<MpegHeader> header = headerAt(bytes, next, end, &stream.first);
                if (header && (next + header->length == end ||
                               headerAt(bytes, next + header->length, end, &stream.first))) {
                    break;
                }
            }
            ++next;
        }
        if (next + 4 > end || bytes.readFailed()) {
            break;
        }
        offset = next;
    }
    return stream;
}

// --- content ---

enum class Content { Mpeg, Sndfile, Unknown };

// Tells which library reads a file from its first bytes.
Content detectContent(ByteWindow &bytes) {
    if (const uint8_t *b = bytes.at(0, 4)) {
        for (const char *magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS"}) {
            if (std::memcmp(b, magic, 4) == 0) {
                return Content::Sndfile;
            }
        }
    }
    const uint64_t afterTags = skipId3v2(bytes);
    if (const uint8_t *b = afterTags > 0 ? bytes.at(afterTags, 4) : nullptr) {
        if (std::memcmp(b, "fLaC", 4) == 0) {
            return Content::Sndfile;
        }
    }
    if (findFirstMpegFrame(bytes, mpegStreamEnd(bytes))) {
        return Content::Mpeg;
    }
    return Content::Unknown;
}

// Opens a URL's file and tells its content; the status of the open, or that it is no audio.
OSStatus openAudioFile(CFURLRef url, FileDescriptor &file, Content &content,
                       std::optional<ByteWindow> &bytes) {
    uint64_t size = 0;
    OSStatus status = openFile(url, file, size);
    if (status != noErr) {
        return status;
    }
    bytes.emplace(file.get(), size);
    content = detectContent(*bytes);
    if (bytes->readFailed()) {
        return kAudioFileNotReadableError;
    }
    return content == Content::Unknown ? kAudioFileInvalidFileError : noErr;
}

// Fills in a property's size and value after checking the caller's pointers and room.
template <class T>
OSStatus copyProperty(const T &value, UInt32 *ioPropertyDataSize, void *outPropertyData) {
    if (ioPropertyDataSize == nullptr || outPropertyData == nullptr) {
        return kAudioFileBadArgumentError;
    }
    if (*ioPropertyDataSize < sizeof(T)) {
        return kAudioFileBadPropertySizeError;
    }
    std::memcpy(outPropertyData, &value, sizeof(T));
    *ioPropertyDataSize = sizeof(T);
    return noErr;
}

// Frames decoded at a time ahead of the rate converter.
constexpr size_t kConverterInputFrames = 16384;

} // namespace

// --- decoding reader ---

struct OpaqueExtAudioFile {
    std::unique_ptr<Mpg123Decoder> mp3;
    std::unique_ptr<SndfileDecoder> sndfile;
    AudioStreamBasicDescription fileFormat{};
    SInt64 fileLength = 0;   // frames at the file's rate
    SInt64 clientLength = 0; // frames at 44,100 Hz: floor(fileLength * 44100 / rate)
    SInt64 position = 0;     // client frames delivered since the start
    bool decoderDry = false; // the decoder has ended; the rest up to clientLength is silence
    bool started = false;    // the decoder has decoded since the open or the last rewind

    // Rate conversion, for files not at 44,100 Hz.
    std::unique_ptr<SoxrResampler> converter;
    std::vector<int16_t> input; // decoded frames waiting for the converter
    size_t inputUsed = 0;
    size_t inputFilled = 0;
    bool flushing = false;      // the converter has all the input and gives out its tail
    bool drained = false;       // the converter has given out everything
    bool outputPending = false; // the last call filled its output, so more may be waiting

    size_t decode(int16_t *out, size_t frames) {
        if (decoderDry || frames == 0) {
            return 0;
        }
        started = true;
        size_t got = mp3 ? mp3->read(out, frames) : sndfile->readStereo(out, frames);
        if (got < frames) {
            decoderDry = true;
        }
        return got;
    }

    bool rewindDecoder() {
        bool rewound = mp3 ? mp3->rewind() : sndfile->rewind();
        started = false;
        decoderDry = !rewound;
        return rewound;
    }

    // Converts into out until `frames` are made or the converter is drained; the frames made.
    size_t convert(int16_t *out, size_t frames) {
        size_t made = 0;
        while (made < frames && !drained) {
            size_t used = 0;
            size_t produced = 0;
            const int16_t *in = nullptr;
            size_t offered = 0;
            if (!flushing) {
                // What the converter can make from the input it holds comes first; more is
                // offered only when it needs more, so its buffer never grows past one decode,
                // however small the reads.
                if (outputPending) {
                    if (!converter->process(input.data(), 0, &used, out + 2 * made, frames - made,
                                            &produced)) {
                        drained = true;
                        break;
                    }
                    made += produced;
                    outputPending = made == frames;
                    if (produced > 0) {
                        continue;
                    }
                }
                if (inputUsed == inputFilled) {
                    inputFilled = decode(input.data(), kConverterInputFrames);
                    inputUsed = 0;
                    flushing = inputFilled == 0;
                    if (flushing) {
                        continue;
                    }
                }
                in = input.data() + 2 * inputUsed;
                offered = inputFilled - inputUsed;
            }
            if (!converter->process(in, offered, &used, out + 2 * made, frames - made, &produced)) {
                drained = true;
                break;
            }
            inputUsed += std::min(used, offered);
            made += produced;
            // A call that filled the output may have left more output behind.
            outputPending = made == frames;
            if (flushing && produced == 0) {
                drained = true;
            }
        }
        return made;
    }

    // Delivers exactly `frames` client frames (the caller keeps within clientLength): decoded or
    // converted sound, then silence where the decoder came up short.
    void deliver(int16_t *out, size_t frames) {
        size_t made = converter ? convert(out, frames) : decode(out, frames);
        if (made < frames) {
            std::memset(out + 2 * made, 0, (frames - made) * kClientBytesPerFrame);
        }
        position += SInt64(frames);
    }
};

OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile) {
    if (outExtAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    *outExtAudioFile = nullptr;
    FileDescriptor file;
    Content content = Content::Unknown;
    std::optional<ByteWindow> bytes;
    OSStatus status = openAudioFile(inURL, file, content, bytes);
    if (status != noErr) {
        return status;
    }
    auto reader = std::make_unique<OpaqueExtAudioFile>();
    int fd = duplicateForLibrary(file);
    if (fd < 0) {
        return kAudioFileNotReadableError;
    }
    double rate = 0;
    if (content == Content::Mpeg) {
        reader->mp3 = Mpg123Decoder::open(fd, mpegTagCoversFile(*bytes));
        if (!reader->mp3) {
            return kAudioFileInvalidFileError;
        }
        rate = double(reader->mp3->sampleRate());
        reader->fileLength = reader->mp3->lengthFrames();
        AudioStreamBasicDescription &format = reader->fileFormat;
        format.mSampleRate = rate;
        format.mFormatID = kAudioFormatMPEGLayer3;
        format.mFramesPerPacket = UInt32(reader->mp3->framesPerPacket());
        format.mChannelsPerFrame = UInt32(reader->mp3->channels());
    } else {
        reader->sndfile = SndfileDecoder::open(fd);
        if (!reader->sndfile) {
            return kAudioFileInvalidFileError;
        }
        rate = double(reader->sndfile->sampleRate());
        reader->fileLength = reader->sndfile->lengthFrames();
        reader->fileFormat = reader->sndfile->fileFormat();
    }
    if (rate <= 0 || reader->fileLength < 0 ||
        reader->fileLength > INT64_MAX / SInt64(kClientRate)) {
        return kAudioFileInvalidFileError;
    }
    const SInt64 fileRate = SInt64(rate);
    reader->clientLength = reader->fileLength * SInt64(kClientRate) / fileRate;
    if (fileRate != SInt64(kClientRate)) {
        reader->converter = SoxrResampler::create(rate, kClientRate, 2);
        if (!reader->converter) {
            return kAudioFileUnspecifiedError;
        }
        reader->input.resize(2 * kConverterInputFrames);
    }
    *outExtAudioFile = reader.release();
    return noErr;
}

OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile,
                                 ExtAudioFilePropertyID inPropertyID, UInt32 *ioPropertyDataSize,
                                 void *outPropertyData) {
    if (inExtAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    switch (inPropertyID) {
    case kExtAudioFileProperty_FileDataFormat:
        return copyProperty(inExtAudioFile->fileFormat, ioPropertyDataSize, outPropertyData);
    case kExtAudioFileProperty_FileLengthFrames:
        return copyProperty(inExtAudioFile->fileLength, ioPropertyDataSize, outPropertyData);
    case kExtAudioFileProperty_ClientDataFormat:
        return copyProperty(kClientFormat, ioPropertyDataSize, outPropertyData);
    default:
        return kAudioFileUnknownPropertyError;
    }
}

OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile,
                                 ExtAudioFilePropertyID inPropertyID, UInt32 inPropertyDataSize,
                                 const void *inPropertyData) {
    if (inExtAudioFile == nullptr || inPropertyData == nullptr) {
        return kAudioFileBadArgumentError;
    }
    switch (inPropertyID) {
    case kExtAudioFileProperty_FileDataFormat:
    case kExtAudioFileProperty_FileLengthFrames:
        return kAudioFilePropertyNotWritableError;
    case kExtAudioFileProperty_ClientDataFormat:
        break;
    default:
        return kAudioFileUnknownPropertyError;
    }
    if (inPropertyDataSize != sizeof(AudioStreamBasicDescription)) {
        return kAudioFileBadPropertySizeError;
    }
    AudioStreamBasicDescription format;
    std::memcpy(&format, inPropertyData, sizeof format);
    // Packed is implied for 16-bit samples in 16 bits, so it may be left out.
    const UInt32 refused =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved;
    if (format.mSampleRate != kClientFormat.mSampleRate ||
        format.mFormatID != kClientFormat.mFormatID ||
        (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) == 0 ||
        (format.mFormatFlags & refused) != 0 ||
        format.mBytesPerPacket != kClientFormat.mBytesPerPacket ||
        format.mFramesPerPacket != kClientFormat.mFramesPerPacket ||
        format.mBytesPerFrame != kClientFormat.mBytesPerFrame ||
        format.mChannelsPerFrame != kClientFormat.mChannelsPerFrame ||
        format.mBitsPerChannel != kClientFormat.mBitsPerChannel) {
        return kExtAudioFileUnsupportedClientFormatError;
    }
    return noErr;
}

OSStatus ExtAudioFileSeek(ExtAudioFileRef inExtAudioFile, SInt64 inFrameOffset) {
    if (inExtAudioFile == nullptr || inFrameOffset < 0 ||
        inFrameOffset > inExtAudioFile->clientLength) {
        return kAudioFileBadArgumentError;
    }
    OpaqueExtAudioFile &reader = *inExtAudioFile;
    if (inFrameOffset == 0 && reader.position == 0 && !reader.started) {
        return noErr; // already at the start, as after the open
    }
    reader.position = 0;
    reader.inputUsed = reader.inputFilled = 0;
    reader.flushing = reader.drained = reader.outputPending = false;
    OSStatus status = noErr;
    if (reader.converter && !reader.converter->clear()) {
        reader.drained = true;
        status = kAudioFileUnspecifiedError;
    }
    if (!reader.rewindDecoder()) {
        status = kAudioFileNotReadableError;
    }
    if (inFrameOffset == 0) {
        return status;
    }
    if (reader.sndfile && !reader.converter) {
        reader.decoderDry = !reader.sndfile->seek(inFrameOffset);
        reader.position = inFrameOffset;
        return status;
    }
    // MP3 and converted streams come out exactly as played through only when decoded from the
    // start, so the frames before the offset are decoded and dropped.
    std::vector<int16_t> skipped(2 * kConverterInputFrames);
    while (reader.position < inFrameOffset) {
        size_t step = size_t(
            std::min<SInt64>(inFrameOffset - reader.position, SInt64(kConverterInputFrames)));
        reader.deliver(skipped.data(), step);
    }
    return status;
}

OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32 *ioNumberFrames,
                          AudioBufferList *ioData) {
    if (inExtAudioFile == nullptr || ioNumberFrames == nullptr || ioData == nullptr ||
        ioData->mNumberBuffers != 1 || ioData->mBuffers[0].mData == nullptr) {
        return kAudioFileBadArgumentError;
    }
    OpaqueExtAudioFile &reader = *inExtAudioFile;
    const SInt64 left = reader.clientLength - reader.position;
    const UInt32 room = ioData->mBuffers[0].mDataByteSize / kClientBytesPerFrame;
    if (room == 0 && *ioNumberFrames > 0 && left > 0) {
        *ioNumberFrames = 0;
        return kAudioFileBadArgumentError; // no room for a frame: not to be taken for the end
    }
    const UInt32 frames = UInt32(std::min<SInt64>({SInt64(*ioNumberFrames), SInt64(room), left}));
    reader.deliver(static_cast<int16_t *>(ioData->mBuffers[0].mData), frames);
    *ioNumberFrames = frames;
    return noErr;
}

OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
    if (inExtAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    delete inExtAudioFile;
    return noErr;
}

// --- packet reader ---

struct OpaqueAudioFileID {
    FileDescriptor file;                     // MP3 files: read directly
    std::vector<MpegPacket> packets;         // MP3 files: every audio frame
    std::unique_ptr<SndfileDecoder> sndfile; // other files
    AudioStreamBasicDescription format{};
    SInt64 packetCount = 0;
    UInt32 maximumPacketSize = 0;

    // Reads MP3 packets [start, start + count) into out, one read per run of adjacent frames;
    // the packets read.
    size_t readMpeg(uint8_t *out, SInt64 start, size_t count) {
        size_t done = 0;
        size_t written = 0;
        while (done < count) {
            const MpegPacket &first = packets[size_t(start) + done];
            size_t run = 1;
            uint64_t bytes = first.size;
            while (done + run < count) {
                const MpegPacket &next = packets[size_t(start) + done + run];
                if (next.offset != first.offset + bytes) {
                    break;
                }
                bytes += next.size;
                ++run;
            }
            ssize_t got = readAt(file.get(), out + written, size_t(bytes), first.offset);
            if (got != ssize_t(bytes)) {
                // The file changed under us: keep the whole packets that did arrive.
                size_t whole = 0;
                uint64_t kept = 0;
                while (whole < run && got >= 0 &&
                       kept + packets[size_t(start) + done + whole].size <= uint64_t(got)) {
                    kept += packets[size_t(start) + done + whole].size;
                    ++whole;
                }
                return done + whole;
            }
            written += size_t(bytes);
            done += run;
        }
        return done;
    }
};

OSStatus AudioFileOpenURL(CFURLRef inFileRef, SInt8 inPermissions, AudioFileTypeID,
                          AudioFileID *outAudioFile) {
    if (outAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    *outAudioFile = nullptr;
    if (inPermissions != kAudioFileReadPermission) {
        return kAudioFileBadArgumentError;
    }
    auto reader = std::make_unique<OpaqueAudioFileID>();
    Content content = Content::Unknown;
    std::optional<ByteWindow> bytes;
    OSStatus status = openAudioFile(inFileRef, reader->file, content, bytes);
    if (status != noErr) {
        return status;
    }
    if (content == Content::Mpeg) {
        std::optional<MpegStream> stream = indexMpegFrames(*bytes);
        if (bytes->readFailed()) {
            return kAudioFileNotReadableError;
        }
        if (!stream) {
            return kAudioFileInvalidFileError;
        }
        reader->packets = std::move(stream->packets);
        reader->packetCount = SInt64(reader->packets.size());
        for (const MpegPacket &packet : reader->packets) {
            reader->maximumPacketSize = std::max(reader->maximumPacketSize, packet.size);
        }
        AudioStreamBasicDescription &format = reader->format;
        format.mSampleRate = double(stream->first.rate);
        format.mFormatID = kAudioFormatMPEGLayer3;
        format.mFramesPerPacket = UInt32(stream->first.framesPerPacket);
        format.mChannelsPerFrame = UInt32(stream->first.channels);
    } else {
        int fd = duplicateForLibrary(reader->file);
        if (fd < 0) {
            return kAudioFileNotReadableError;
        }
        reader->sndfile = SndfileDecoder::open(fd);
        if (!reader->sndfile) {
            return kAudioFileInvalidFileError;
        }
        reader->packetCount = reader->sndfile->lengthFrames();
        reader->maximumPacketSize = reader->sndfile->packetBytes();
        reader->format = reader->sndfile->packetFormat();
    }
    *outAudioFile = reader.release();
    return noErr;
}

OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID,
                              UInt32 *ioDataSize, void *outPropertyData) {
    if (inAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    switch (inPropertyID) {
    case kAudioFilePropertyAudioDataPacketCount:
        return copyProperty(inAudioFile->packetCount, ioDataSize, outPropertyData);
    case kAudioFilePropertyMaximumPacketSize:
        return copyProperty(inAudioFile->maximumPacketSize, ioDataSize, outPropertyData);
    case kAudioFilePropertyDataFormat:
        return copyProperty(inAudioFile->format, ioDataSize, outPropertyData);
    default:
        return kAudioFileUnknownPropertyError;
    }
}

OSStatus AudioFileReadPackets(AudioFileID inAudioFile, Boolean, UInt32 *outNumBytes,
                              AudioStreamPacketDescription *outPacketDescriptions,
                              SInt64 inStartingPacket, UInt32 *ioNumPackets, void *outBuffer) {
    if (inAudioFile == nullptr || outNumBytes == nullptr || ioNumPackets == nullptr ||
        outBuffer == nullptr || inStartingPacket < 0) {
        return kAudioFileBadArgumentError;
    }
    OpaqueAudioFileID &reader = *inAudioFile;
    const SInt64 left = std::max<SInt64>(0, reader.packetCount - inStartingPacket);
    size_t count = size_t(std::min<SInt64>(SInt64(*ioNumPackets), left));
    size_t read = 0;
    if (reader.sndfile) {
        // The byte count must fit its 32 bits.
        if (reader.maximumPacketSize > 0) {
            count = std::min<size_t>(count, UINT32_MAX / reader.maximumPacketSize);
        }
        read = count > 0 ? reader.sndfile->readPackets(outBuffer, inStartingPacket, count) : 0;
    } else {
        uint64_t bytes = 0;
        size_t fitting = 0;
        while (fitting < count &&
               bytes + reader.packets[size_t(inStartingPacket) + fitting].size <= UINT32_MAX) {
            bytes += reader.packets[size_t(inStartingPacket) + fitting].size;
            ++fitting;
        }
        read = reader.readMpeg(static_cast<uint8_t *>(outBuffer), inStartingPacket, fitting);
    }
    uint64_t offset = 0;
    for (size_t i = 0; i < read; ++i) {
        const UInt32 size = reader.sndfile ? reader.maximumPacketSize
                                           : reader.packets[size_t(inStartingPacket) + i].size;
        if (outPacketDescriptions != nullptr) {
            outPacketDescriptions[i] = {SInt64(offset), 0, size};
        }
        offset += size;
    }
    *outNumBytes = UInt32(offset);
    *ioNumPackets = UInt32(read);
    if (read == 0 && count > 0) {
        return kAudioFileNotReadableError;
    }
    return noErr;
}

OSStatus AudioFileClose(AudioFileID inAudioFile) {
    if (inAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    delete inAudioFile;
    return noErr;
}
