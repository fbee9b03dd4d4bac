// The decoding reader (ExtAudioFile..., see AudioFile.h) over libmpg123, libsndfile and libsoxr.
// A reader is used by one thread at a time.
#include "platform/audio/AudioFile.h"

#include "platform/audio/AudioFileContent.h"
#include "platform/audio/MpegFrames.h"
#include "platform/audio/Mpg123Decoder.h"
#include "platform/audio/ParallelDecode.h"
#include "platform/audio/SndfileDecoder.h"
#include "platform/audio/SoxrResampler.h"
#include "platform/foundation/Log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace audiofile;

namespace {

// Frames decoded at a time ahead of the rate converter.
constexpr size_t kConverterInputFrames = 16384;

// Opens the MP3 decoder on fd (which it takes over) over the frames the packet reader walks.
// The Xing/Info tag's length is believed only where its frame count is the frames walked; a tag
// that says otherwise has its length decoded, and a stream without one is scanned. Damage that
// was walked over is logged, once per open.
std::unique_ptr<Mpg123Decoder> openMpeg(ByteWindow &bytes, int fd) {
    std::optional<MpegStream> stream = indexMpegFrames(bytes);
    if (!stream) {
        ::close(fd);
        return nullptr;
    }
    if (bytes.readFailed()) {
        Log("The song's file could not be read past byte %llu (%@): it plays up to there",
            static_cast<unsigned long long>(bytes.unreadableFrom()), errnoWords(bytes.readError()));
    }
    Mpg123Decoder::Length length = Mpg123Decoder::Length::Scanned;
    if (stream->tagFrames) {
        length = int64_t(*stream->tagFrames) == stream->packetCount
                     ? Mpg123Decoder::Length::FromTag
                     : Mpg123Decoder::Length::Decoded;
    }
    if (stream->skippedBytes > 0) {
        Log("Skipped %llu damaged bytes between the song's MPEG frames",
            static_cast<unsigned long long>(stream->skippedBytes));
    }
    return Mpg123Decoder::open(fd, length, stream->begin, stream->framesEnd);
}

} // namespace

// --- decoding reader ---

struct OpaqueExtAudioFile {
    FileDescriptor file; // the song's file, as opened
    uint64_t openedSize = 0;
    SInt64 decodedFrames = 0; // at the file's rate, since the start
    bool endLogged = false;   // the early end has been said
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
        // The first long MP3 read decodes across cores; the decoder that decoded its last part
        // then goes on in place of the reader's own, which has not moved.
        std::unique_ptr<Mpg123Decoder> continuing;
        if (mp3 && !started && frames >= parallelmpeg::kMinFrames) {
            continuing = parallelmpeg::decodeFromStart(*mp3, out, frames);
        }
        size_t got = 0;
        if (continuing) {
            mp3 = std::move(continuing);
            got = frames;
        } else {
            got = mp3 ? mp3->read(out, frames) : sndfile->readStereo(out, frames);
        }
        started = true;
        decodedFrames += SInt64(got);
        if (got < frames) {
            decoderDry = true;
        }
        return got;
    }

    // Whether the decoder ended before the file's length because the file could not be read on,
    // was cut short or was rewritten: then the song ends where its sound ends, which is said
    // once. Otherwise (a damaged stream that decodes to less than its length) the rest is
    // silence, as the length promised.
    bool endedEarly() {
        if (decodedFrames >= fileLength) {
            return false;
        }
        int error = 0;
        uint64_t at = 0;
        bool rewritten = false;
        if (mp3) {
            error = mp3->readError();
            at = mp3->unreadableFrom();
            rewritten = mp3->rewritten();
        } else {
            error = sndfile->readError();
            at = sndfile->unreadableFrom();
            rewritten = sndfile->rewritten();
        }
        const bool cut = versionOf(file.get()).size < openedSize;
        if (error == 0 && !rewritten && !cut) {
            return false;
        }
        if (!endLogged) {
            endLogged = true;
            const long long played = static_cast<long long>(decodedFrames);
            const long long length = static_cast<long long>(fileLength);
            if (error != 0) {
                Log("The song's file could not be read past byte %llu (%@): the song ends after "
                    "%lld of its %lld frames",
                    static_cast<unsigned long long>(at), errnoWords(error), played, length);
            } else if (rewritten) {
                Log("The song's file was rewritten while it played: the song ends after %lld of "
                    "its %lld frames",
                    played, length);
            } else {
                Log("The song's file ended early: the song ends after %lld of its %lld frames",
                    played, length);
            }
        }
        return true;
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

    // Delivers `frames` client frames (the caller keeps within clientLength): decoded or
    // converted sound, then silence where the decoder came up short, unless it ended early
    // (endedEarly): then only the sound. The frames delivered.
    size_t deliver(int16_t *out, size_t frames) {
        size_t made = converter ? convert(out, frames) : decode(out, frames);
        if (made < frames && !endedEarly()) {
            std::memset(out + 2 * made, 0, (frames - made) * kClientBytesPerFrame);
            made = frames;
        }
        position += SInt64(made);
        return made;
    }
};

namespace {
// Opens the decoding reader, saying in trouble.why why it cannot.
OSStatus openReader(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile, FileTrouble &trouble);
} // namespace

OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile) {
    if (outExtAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    *outExtAudioFile = nullptr;
    FileTrouble trouble;
    OSStatus status = openReader(inURL, outExtAudioFile, trouble);
    if (status != noErr && !trouble.why.empty()) {
        Log("The song's file %@ cannot be played: %@", CFURLGetFileSystemPath(inURL), trouble.why);
    }
    return status;
}

namespace {
OSStatus openReader(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile, FileTrouble &trouble) {
    Content content = Content::Unknown;
    std::optional<ByteWindow> bytes;
    auto reader = std::make_unique<OpaqueExtAudioFile>();
    OSStatus status = openAudioFile(inURL, reader->file, content, bytes, trouble);
    if (status != noErr) {
        return status;
    }
    reader->openedSize = bytes->fileSize();
    int fd = duplicateForLibrary(reader->file);
    if (fd < 0) {
        trouble.why = "no file descriptors are left (" + errnoWords(errno) + ")";
        return kAudioFileNotReadableError;
    }
    double rate = 0;
    if (content == Content::Mpeg) {
        reader->mp3 = openMpeg(*bytes, fd);
        if (!reader->mp3) {
            if (bytes->readFailed()) {
                trouble.why = "it could not be read past byte " +
                              std::to_string(bytes->unreadableFrom()) + " (" +
                              errnoWords(bytes->readError()) + ")";
                return kAudioFileNotReadableError;
            }
            trouble.why = "its MPEG audio frames do not decode";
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
        std::string why;
        reader->sndfile = SndfileDecoder::open(fd, &why);
        if (!reader->sndfile) {
            trouble.why = why;
            return kAudioFileInvalidFileError;
        }
        rate = double(reader->sndfile->sampleRate());
        reader->fileLength = reader->sndfile->lengthFrames();
        reader->fileFormat = reader->sndfile->fileFormat();
    }
    if (rate <= 0 || reader->fileLength < 0 ||
        reader->fileLength > INT64_MAX / SInt64(kClientRate)) {
        trouble.why = "its header gives no usable rate or length";
        return kAudioFileInvalidFileError;
    }
    const SInt64 fileRate = SInt64(rate);
    reader->clientLength = reader->fileLength * SInt64(kClientRate) / fileRate;
    if (fileRate != SInt64(kClientRate)) {
        reader->converter = SoxrResampler::create(rate, kClientRate, 2);
        if (!reader->converter) {
            trouble.why = "its rate cannot be converted";
            return kAudioFileUnspecifiedError;
        }
        reader->input.resize(2 * kConverterInputFrames);
    }
    *outExtAudioFile = reader.release();
    return noErr;
}
} // namespace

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
        if (reader.deliver(skipped.data(), step) < step) {
            break; // the song ended early
        }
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
    *ioNumberFrames =
        UInt32(reader.deliver(static_cast<int16_t *>(ioData->mBuffers[0].mData), frames));
    return noErr;
}

OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
    if (inExtAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    delete inExtAudioFile;
    return noErr;
}
