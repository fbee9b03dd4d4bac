// WAV, AIFF, FLAC and Ogg Vorbis reading over libsndfile (see SndfileDecoder.h), loaded with
// dlopen when the first such file opens. Runs on the thread that holds the reader.
#include "platform/audio/file/SndfileDecoder.h"

#include "platform/foundation/DynamicLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sndfile.h>
#include <unistd.h>

namespace {
// clang-format off
#define TW_SNDFILE_FUNCTIONS(X) \
    X(sf_open_virtual) X(sf_close) X(sf_command) X(sf_strerror) X(sf_seek) X(sf_read_raw) \
    X(sf_readf_short) X(sf_readf_float)
// clang-format on
TW_DYNAMIC_LIBRARY(SndfileLibrary, TW_SNDFILE_FUNCTIONS)

// An MP3 needs neither libsndfile nor its codecs' libraries (FLAC, Ogg, Vorbis, Opus, LAME): the
// program's start does not load them. Loaded once for the process; null, with the dynamic
// linker's reason, when it cannot be.
const SndfileLibrary *loadLibrary(std::string *whyNot) {
    return TwLoadLibraryOnce<SndfileLibrary>("libsndfile.so.1", whyNot);
}

// The library, once a decoder has been opened with it.
const SndfileLibrary &library() {
    return *loadLibrary(nullptr);
}

// Bytes of one stored sample for the encodings whose frames are kept as they are; 0 for the
// others.
UInt32 storedSampleBytes(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_AIFF:
        break;
    default:
        return 0;
    }
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

bool storedBigEndian(int format) {
    switch (format & SF_FORMAT_ENDMASK) {
    case SF_ENDIAN_BIG:
        return true;
    case SF_ENDIAN_LITTLE:
        return false;
    default:
        break;
    }
    // File-default endianness: AIFF is big-endian, unless its compression says otherwise
    // ("sowt"), which libsndfile reports as little-endian above.
    return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF;
}

// Samples beyond full scale are clipped, never wrapped around, where libsndfile converts them.
void setReadConversion(SNDFILE *file) {
    library().sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

bool floatSamples(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// A float sample (full scale +-1.0) as a 16-bit one: scaled by 32,768, rounded, and clipped.
int16_t floatToSample(float value) {
    const float scaled = value * 32768.0f;
    if (!(scaled > -32768.0f)) // also NaN
        return scaled != scaled ? 0 : -32768;
    if (scaled >= 32767.0f)
        return 32767;
    return int16_t(lrintf(scaled));
}

// One frame of three or more channels mixed down to two as sox mixes them: the left is the mean
// of the channels at even places (front left, centre, back left in 5.1), the right of those at
// odd places, each rounded to the nearest sample (halves upwards).
void mixToStereo(const int16_t *frame, int channels, int16_t *out) {
    for (int side = 0; side < 2; ++side) {
        int64_t sum = 0;
        int64_t count = 0;
        for (int c = side; c < channels; c += 2) {
            sum += frame[c];
            ++count;
        }
        // floor(sum / count + 1/2), in integers: the division rounds towards minus infinity.
        const int64_t twice = 2 * sum + count;
        const int64_t divisor = 2 * count;
        int64_t mean = twice / divisor;
        if (twice % divisor != 0 && twice < 0) {
            --mean;
        }
        out[side] = int16_t(std::clamp<int64_t>(mean, INT16_MIN, INT16_MAX));
    }
}

// The length libsndfile's header gives, -1 for none: SF_COUNT_MAX where it does not know it (a
// FLAC written to a pipe, an Ogg file cut short), which the caller settles.
int64_t headerFrames(const SF_INFO &info) {
    return info.frames < 0 || info.frames == SF_COUNT_MAX ? -1 : int64_t(info.frames);
}

// Frames decoded per step when a file's channels must be rearranged.
constexpr size_t kScratchFrames = 4096;

// Bytes read from the file at a time for libsndfile's reads (which are a few kilobytes each).
constexpr size_t kReadAheadBytes = 1024 * 1024;

sf_count_t ioLength(void *data) {
    return sf_count_t(static_cast<SndfileDecoder::Io *>(data)->size);
}

sf_count_t ioSeek(sf_count_t offset, int whence, void *data) {
    auto *io = static_cast<SndfileDecoder::Io *>(data);
    sf_count_t base = whence == SEEK_CUR   ? sf_count_t(io->position)
                      : whence == SEEK_END ? sf_count_t(io->size)
                                           : 0;
    if (base + offset < 0) {
        return -1;
    }
    io->position = uint64_t(base + offset);
    return sf_count_t(io->position);
}

sf_count_t ioRead(void *out, sf_count_t count, void *data) {
    return static_cast<SndfileDecoder::Io *>(data)->read(out, count);
}

sf_count_t ioWrite(const void *, sf_count_t, void *) {
    return 0;
}

sf_count_t ioTell(void *data) {
    return sf_count_t(static_cast<SndfileDecoder::Io *>(data)->position);
}

SF_VIRTUAL_IO kVirtualIo = {ioLength, ioSeek, ioRead, ioWrite, ioTell};
} // namespace

int64_t SndfileDecoder::Io::read(void *out, int64_t count) {
    auto *to = static_cast<uint8_t *>(out);
    int64_t done = 0;
    while (done < count && position < size) {
        if (position < aheadStart || position >= aheadStart + aheadFilled) {
            if (rewritten || failedErrno != 0) {
                break;
            }
            ahead.resize(kReadAheadBytes);
            int error = 0;
            const size_t want = size_t(std::min<uint64_t>(ahead.size(), size - position));
            ssize_t got = audiofile::readAt(fd, ahead.data(), want, begin + position, &error);
            if (error != 0) {
                failedErrno = error;
                failedAt = begin + position + uint64_t(std::max<ssize_t>(got, 0));
            }
            // Bytes read after the file was rewritten may be anything: none of them is decoded.
            if (spans.rewritten()) {
                rewritten = true;
                aheadFilled = 0;
                break;
            }
            aheadStart = position;
            aheadFilled = got > 0 ? size_t(got) : 0;
            spans.note(begin + position, ahead.data(), aheadFilled);
            if (aheadFilled == 0) {
                break;
            }
        }
        const size_t at = size_t(position - aheadStart);
        const size_t step = size_t(std::min<int64_t>(count - done, int64_t(aheadFilled - at)));
        std::memcpy(to + done, ahead.data() + at, step);
        done += int64_t(step);
        position += step;
    }
    return done;
}

// Opens (or opens again) libsndfile over the window, from the file's start.
bool SndfileDecoder::openLibrary(SF_INFO &info) {
    io.position = 0;
    io.aheadFilled = 0;
    info = SF_INFO{};
    file = library().sf_open_virtual(&kVirtualIo, SFM_READ, &info, &io);
    return file != nullptr;
}

std::unique_ptr<SndfileDecoder> SndfileDecoder::open(int fd, std::string *why,
                                                     std::optional<audiofile::ByteRange> range,
                                                     int64_t knownLength) {
    std::string whyNot;
    if (loadLibrary(&whyNot) == nullptr) {
        if (why != nullptr) {
            *why = "libsndfile could not be loaded (" + whyNot + ")";
        }
        return nullptr;
    }
    std::unique_ptr<SndfileDecoder> decoder(new SndfileDecoder);
    decoder->fd = fd;
    decoder->io.fd = fd;
    decoder->io.spans.watch(fd);
    const uint64_t fileSize = decoder->io.spans.version().size;
    const audiofile::ByteRange bytes = range.value_or(audiofile::ByteRange{0, fileSize});
    decoder->io.begin = std::min(bytes.begin, fileSize);
    decoder->io.size = std::min(bytes.end, fileSize) - decoder->io.begin;
    SF_INFO info{};
    if (!decoder->openLibrary(info)) {
        if (why != nullptr) {
            *why = decoder->io.failedErrno != 0
                       ? "it could not be read (" + audiofile::errnoWords(decoder->io.failedErrno) +
                             ")"
                       : std::string("libsndfile cannot read it (") +
                             library().sf_strerror(nullptr) + ")";
        }
        return nullptr;
    }
    if (info.samplerate <= 0 || info.channels <= 0) {
        if (why != nullptr) {
            *why = info.channels <= 0 ? "its header gives no channels"
                                      : "its header gives no sample rate";
        }
        return nullptr;
    }
    decoder->format = info.format;
    decoder->rate = info.samplerate;
    decoder->channelCount = info.channels;
    decoder->headerLength = headerFrames(info);
    decoder->length = knownLength >= 0 ? knownLength : decoder->headerLength;
    setReadConversion(decoder->file);
    decoder->bytesPerSample = storedSampleBytes(info.format);
    decoder->raw = decoder->bytesPerSample != 0;
    UInt32 sampleBytes = decoder->raw ? decoder->bytesPerSample : 2;
    if (uint64_t(sampleBytes) * uint64_t(info.channels) > UINT32_MAX / 2) {
        return nullptr;
    }
    decoder->bytesPerPacket = sampleBytes * UInt32(info.channels);
    if (info.channels > 2) {
        decoder->scratch.resize(kScratchFrames * size_t(info.channels));
    }
    if (floatSamples(info.format)) {
        decoder->floats.resize(kScratchFrames * size_t(info.channels));
    }
    return decoder;
}

SndfileDecoder::~SndfileDecoder() {
    if (file != nullptr) {
        library().sf_close(file);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

AudioStreamBasicDescription SndfileDecoder::fileFormat() const {
    AudioStreamBasicDescription description{};
    description.mSampleRate = rate;
    description.mChannelsPerFrame = UInt32(channelCount);
    const int sub = format & SF_FORMAT_SUBMASK;
    if (raw && sub != SF_FORMAT_ULAW && sub != SF_FORMAT_ALAW) {
        description.mFormatID = kAudioFormatLinearPCM;
        description.mFormatFlags = kAudioFormatFlagIsPacked;
        if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
            description.mFormatFlags |= kAudioFormatFlagIsFloat;
        } else if (sub != SF_FORMAT_PCM_U8) {
            description.mFormatFlags |= kAudioFormatFlagIsSignedInteger;
        }
        if (storedBigEndian(format)) {
            description.mFormatFlags |= kAudioFormatFlagIsBigEndian;
        }
        description.mBitsPerChannel = bytesPerSample * 8;
        description.mBytesPerFrame = bytesPerPacket;
        description.mBytesPerPacket = bytesPerPacket;
        description.mFramesPerPacket = 1;
        return description;
    }
    switch (sub) {
    case SF_FORMAT_ULAW:
        description.mFormatID = kAudioFormatULaw;
        break;
    case SF_FORMAT_ALAW:
        description.mFormatID = kAudioFormatALaw;
        break;
    case SF_FORMAT_VORBIS:
        description.mFormatID = kAudioFormatVorbis;
        break;
    default:
        description.mFormatID = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC
                                    ? kAudioFormatFLAC
                                    : kAudioFormatOtherCompressed;
        break;
    }
    if (description.mFormatID == kAudioFormatULaw || description.mFormatID == kAudioFormatALaw) {
        description.mBytesPerFrame = bytesPerPacket;
        description.mBytesPerPacket = bytesPerPacket;
        description.mFramesPerPacket = 1;
        description.mBitsPerChannel = 8;
    } else if (description.mFormatID == kAudioFormatFLAC) {
        switch (sub) {
        case SF_FORMAT_PCM_S8:
            description.mBitsPerChannel = 8;
            break;
        case SF_FORMAT_PCM_16:
            description.mBitsPerChannel = 16;
            break;
        case SF_FORMAT_PCM_24:
            description.mBitsPerChannel = 24;
            break;
        default:
            break;
        }
    }
    return description;
}

AudioStreamBasicDescription SndfileDecoder::packetFormat() const {
    if (raw) {
        return fileFormat();
    }
    AudioStreamBasicDescription description{};
    description.mSampleRate = rate;
    description.mFormatID = kAudioFormatLinearPCM;
    description.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    description.mBytesPerPacket = bytesPerPacket;
    description.mFramesPerPacket = 1;
    description.mBytesPerFrame = bytesPerPacket;
    description.mChannelsPerFrame = UInt32(channelCount);
    description.mBitsPerChannel = 16;
    return description;
}

// Reads up to `frames` frames as 16-bit samples in the file's channel count. libsndfile reads
// float files to integers only at their own scale (a peak of 1) or normalised to the file's peak:
// those are read as floats and converted here, as sox converts them.
sf_count_t SndfileDecoder::readFrames(int16_t *out, sf_count_t frames) {
    if (floats.empty()) {
        return library().sf_readf_short(file, out, frames);
    }
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t step = std::min<sf_count_t>(frames - done, sf_count_t(kScratchFrames));
        const sf_count_t got = library().sf_readf_float(file, floats.data(), step);
        if (got <= 0) {
            break;
        }
        int16_t *to = out + done * channelCount;
        for (size_t i = 0; i < size_t(got) * size_t(channelCount); ++i) {
            to[i] = floatToSample(floats[i]);
        }
        done += got;
        if (got < step) {
            break;
        }
    }
    return done;
}

size_t SndfileDecoder::readStereo(int16_t *out, size_t frames) {
    if (file == nullptr) {
        return 0;
    }
    if (channelCount == 2) {
        sf_count_t got = readFrames(out, sf_count_t(frames));
        return got > 0 ? size_t(got) : 0;
    }
    if (channelCount == 1) {
        // Mono lands in the first half, then spreads out from the back so nothing is overwritten.
        sf_count_t got = readFrames(out, sf_count_t(frames));
        if (got <= 0) {
            return 0;
        }
        for (size_t i = size_t(got); i-- > 0;) {
            out[2 * i + 1] = out[i];
            out[2 * i] = out[i];
        }
        return size_t(got);
    }
    size_t delivered = 0;
    while (delivered < frames) {
        size_t step = std::min(frames - delivered, kScratchFrames);
        sf_count_t got = readFrames(scratch.data(), sf_count_t(step));
        if (got <= 0) {
            break;
        }
        for (sf_count_t i = 0; i < got; ++i) {
            mixToStereo(scratch.data() + size_t(i) * size_t(channelCount), channelCount,
                        out + 2 * (delivered + size_t(i)));
        }
        delivered += size_t(got);
        if (size_t(got) < step) {
            break;
        }
    }
    return delivered;
}

bool SndfileDecoder::seek(int64_t frame) {
    return file != nullptr && library().sf_seek(file, frame, SEEK_SET) == frame;
}

bool SndfileDecoder::rewind() {
    // Always a fresh open: in some damaged files libsndfile's seek to 0 succeeds but the decode
    // that follows differs from the first one.
    library().sf_close(file);
    file = nullptr;
    io.failedErrno = 0; // a start over reads again
    io.failedAt = 0;
    SF_INFO info{};
    if (!openLibrary(info) || info.format != format || headerFrames(info) != headerLength) {
        return false;
    }
    setReadConversion(file);
    return true;
}

bool SndfileDecoder::settleLengthFrom(int64_t frame) {
    if (file == nullptr || frame < 0) {
        return false;
    }
    // A seek that fails may leave libsndfile anywhere: the decoder starts over.
    if (frame > 0 && !seek(frame)) {
        rewind();
        return false;
    }
    // The frames are decoded to be counted, as 16-bit samples in the file's channels (floats
    // would cost the same; only how many there are is kept).
    std::vector<short> counted(kScratchFrames * size_t(channelCount));
    int64_t end = frame;
    sf_count_t got = 0;
    while ((got = library().sf_readf_short(file, counted.data(), sf_count_t(kScratchFrames))) > 0) {
        end += got;
    }
    length = end;
    countFailedErrno = io.failedErrno;
    countFailedAt = io.failedAt;
    return rewind();
}

size_t SndfileDecoder::readPackets(void *out, int64_t start, size_t count) {
    if (file == nullptr || start < 0 || start >= length || count == 0) {
        return 0;
    }
    count = size_t(std::min<int64_t>(int64_t(count), length - start));
    if (library().sf_seek(file, start, SEEK_SET) != start) {
        return 0;
    }
    if (raw) {
        sf_count_t bytes = library().sf_read_raw(file, out, sf_count_t(count) * bytesPerPacket);
        return bytes > 0 ? size_t(bytes) / bytesPerPacket : 0;
    }
    sf_count_t got = library().sf_readf_short(file, static_cast<short *>(out), sf_count_t(count));
    return got > 0 ? size_t(got) : 0;
}
