// WAV, AIFF, FLAC and Ogg Vorbis reading over libsndfile (see SndfileDecoder.h).
// Runs on the thread that holds the reader.
#include "platform/audio/SndfileDecoder.h"

#include "platform/audio/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <sndfile.h>
#include <unistd.h>

namespace {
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
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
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

// Frames decoded per step when a file's channels must be rearranged.
constexpr size_t kScratchFrames = 4096;
} // namespace

std::unique_ptr<SndfileDecoder> SndfileDecoder::open(int fd) {
    std::unique_ptr<SndfileDecoder> decoder(new SndfileDecoder);
    decoder->fd = fd;
    SF_INFO info{};
    SNDFILE *file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        return nullptr;
    }
    decoder->file = file;
    if (info.samplerate <= 0 || info.channels <= 0 || info.frames < 0 ||
        info.frames == SF_COUNT_MAX) {
        return nullptr;
    }
    decoder->format = info.format;
    decoder->rate = info.samplerate;
    decoder->channelCount = info.channels;
    decoder->length = info.frames;
    setReadConversion(file);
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
        sf_close(file);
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
        return sf_readf_short(file, out, frames);
    }
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t step = std::min<sf_count_t>(frames - done, sf_count_t(kScratchFrames));
        const sf_count_t got = sf_readf_float(file, floats.data(), step);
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
            out[2 * (delivered + size_t(i))] = scratch[size_t(i) * size_t(channelCount)];
            out[2 * (delivered + size_t(i)) + 1] = scratch[size_t(i) * size_t(channelCount) + 1];
        }
        delivered += size_t(got);
        if (size_t(got) < step) {
            break;
        }
    }
    return delivered;
}

bool SndfileDecoder::seek(int64_t frame) {
    return file != nullptr && sf_seek(file, frame, SEEK_SET) == frame;
}

bool SndfileDecoder::rewind() {
    // Always a fresh open: in some damaged files libsndfile's seek to 0 succeeds but the decode
    // that follows differs from the first one.
    sf_close(file);
    file = nullptr;
    SF_INFO info{};
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr || info.format != format || info.frames != length) {
        return false;
    }
    setReadConversion(file);
    return true;
}

size_t SndfileDecoder::readPackets(void *out, int64_t start, size_t count) {
    if (file == nullptr || start < 0 || start >= length || count == 0) {
        return 0;
    }
    count = size_t(std::min<int64_t>(int64_t(count), length - start));
    if (sf_seek(file, start, SEEK_SET) != start) {
        return 0;
    }
    if (raw) {
        sf_count_t bytes = sf_read_raw(file, out, sf_count_t(count) * bytesPerPacket);
        return bytes > 0 ? size_t(bytes) / bytesPerPacket : 0;
    }
    sf_count_t got = sf_readf_short(file, static_cast<short *>(out), sf_count_t(count));
    return got > 0 ? size_t(got) : 0;
}
