// The decoding reader (ExtAudioFile..., see AudioFile.h) over libmpg123, libsndfile and libsoxr:
// its open, which finds the song's parts, and its operations over the state of DecodingReader.h.
// A reader is used by one thread at a time.
#include "platform/audio/file/AudioFile.h"

#include "platform/audio/file/AudioFileContent.h"
#include "platform/audio/file/DecodingReader.h"
#include "platform/audio/file/MpegIndex.h"
#include "platform/audio/file/Mpg123Decoder.h"
#include "platform/audio/file/OggLinks.h"
#include "platform/audio/file/OpenAhead.h"
#include "platform/audio/file/ReaderOpen.h"
#include "platform/audio/file/SndfileDecoder.h"
#include "platform/foundation/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace audiofile;

namespace {

// The parts of an MP3: one per stream of its frames (see MpegSegment), each with the decoder
// that reads it opened once to learn its rate and length (the first part's is kept, fd is its
// descriptor). A stream's Xing/Info tag's length is believed only where its frame count is the
// frames walked; a tag that says otherwise has its length decoded, and a stream without one is
// scanned. A stream that does not decode, and damage that was walked over, are said in one line.
bool openMpeg(OpaqueExtAudioFile &reader, ByteWindow &bytes, int fd) {
    FileDescriptor first(fd);
    std::unique_ptr<KeptBytes> read;
    std::optional<MpegStream> stream = indexMpegFrames(bytes, &read);
    const std::shared_ptr<const KeptBytes> kept = std::move(read);
    if (!stream) {
        return false;
    }
    if (bytes.readFailed()) {
        Log("The song's file could not be read past byte %llu (%@): it plays up to there",
            static_cast<unsigned long long>(bytes.unreadableFrom()), errnoWords(bytes.readError()));
        reader.endsAtReadError = true;
    }
    uint64_t skipped = stream->skippedBytes;
    // One stream walked without damage has its frames where libmpg123 finds them: the walk's
    // index of the song's start is libmpg123's own.
    std::shared_ptr<std::vector<off_t>> startIndex;
    if (stream->segments.size() == 1 && stream->skippedBytes == 0) {
        startIndex = std::make_shared<std::vector<off_t>>();
        for (uint64_t offset : stream->startOffsets) {
            startIndex->push_back(off_t(offset - stream->segments[0].begin));
        }
    }
    for (const MpegSegment &segment : stream->segments) {
        SongPart part;
        part.mpeg = true;
        part.view.bytes = {segment.begin, segment.end};
        part.view.kept = kept;
        if (startIndex) {
            part.view.startIndex = startIndex;
            part.view.indexStep = long(kMpegStartStep);
        }
        int64_t walkedLength = -1;
        if (segment.tagFrames && int64_t(segment.tagFrames->frames) == segment.packetCount) {
            part.length = Mpg123Decoder::Length::FromTag;
        } else if (startIndex && segment.begin == stream->firstPacket) {
            // No Xing/Info frame (whose LAME tag would trim the encoder's padding): every frame
            // the walk counted plays whole, and libmpg123 need not read the file again to count
            // them.
            part.length = Mpg123Decoder::Length::Walked;
            walkedLength = segment.packetCount * segment.first.framesPerPacket;
        } else if (segment.tagFrames) {
            // libmpg123 trims the encoder's padding where the tag says the frames end and plays
            // what follows untrimmed: told its own count of the frames, it trims at their end.
            part.length = Mpg123Decoder::Length::Decoded;
            part.view.tagFramesAt = segment.tagFrames->at;
        }
        const int own = first.get() >= 0 ? first.release() : duplicateForLibrary(reader.file);
        std::unique_ptr<Mpg123Decoder> decoder =
            own >= 0 ? Mpg123Decoder::open(own, part.length, part.view, walkedLength) : nullptr;
        if (!decoder) {
            skipped += segment.end - segment.begin;
            continue;
        }
        part.rate = decoder->sampleRate();
        part.frames = decoder->lengthFrames();
        part.view.tagFrames = decoder->givenTagFrames();
        if (reader.parts.empty()) {
            AudioStreamBasicDescription &format = reader.fileFormat;
            format.mSampleRate = double(part.rate);
            format.mFormatID = kAudioFormatMPEGLayer3;
            format.mFramesPerPacket = UInt32(decoder->framesPerPacket());
            format.mChannelsPerFrame = UInt32(decoder->channels());
            reader.mp3 = std::move(decoder);
        }
        reader.parts.push_back(part);
    }
    if (skipped > 0 && !reader.parts.empty()) {
        Log("Skipped %llu damaged bytes between the song's MPEG frames",
            static_cast<unsigned long long>(skipped));
    }
    return !reader.parts.empty();
}

// The parts of a file libsndfile reads: the whole file, or each link of a chained Ogg file (a
// link that libsndfile cannot read is said in one line), each with the length its data holds
// (see openSndfileStream). The first part's decoder is kept, fd is its descriptor. False, with
// the reason in *why, when the first cannot be read.
bool openSndfile(OpaqueExtAudioFile &reader, ByteWindow &bytes, int fd, std::string *why) {
    FileDescriptor first(fd);
    std::vector<OggLink> links;
    const uint8_t *magic = bytes.at(0, 4);
    if (magic != nullptr && std::memcmp(magic, "OggS", 4) == 0) {
        links = oggLinks(bytes);
    }
    if (links.empty()) {
        links.push_back({ByteRange{0, bytes.fileSize()}, std::nullopt});
    }
    uint64_t skipped = 0;
    for (const OggLink &link : links) {
        SongPart part;
        if (links.size() > 1) {
            part.link = link.bytes;
        }
        const bool isFirst = reader.parts.empty() && first.get() >= 0;
        const int own = isFirst ? first.release() : duplicateForLibrary(reader.file);
        std::unique_ptr<SndfileDecoder> decoder =
            own >= 0
                ? openSndfileStream(own, bytes, part.link, link.vorbis, isFirst ? why : nullptr)
                : nullptr;
        if (!decoder) {
            if (isFirst) {
                return false;
            }
            skipped += link.bytes.end - link.bytes.begin;
            continue;
        }
        if (decoder->lengthReadError() != 0) {
            Log("The song's file could not be read past byte %llu (%@): it plays up to there",
                static_cast<unsigned long long>(decoder->lengthUnreadableFrom()),
                errnoWords(decoder->lengthReadError()));
        }
        part.rate = decoder->sampleRate();
        part.frames = decoder->lengthFrames();
        if (reader.parts.empty()) {
            keepSndfilePackets(reader.file.get(), {decoder->lengthFrames(), decoder->packetBytes(),
                                                   decoder->packetFormat(), part.link});
            reader.fileFormat = decoder->fileFormat();
            reader.sndfile = std::move(decoder);
        }
        reader.parts.push_back(part);
    }
    if (skipped > 0) {
        Log("Skipped %llu bytes of the song's file that libsndfile cannot read",
            static_cast<unsigned long long>(skipped));
    }
    return true;
}

// Opens the decoding reader, saying in trouble.why why it cannot.
OSStatus openReader(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile, FileTrouble &trouble);
} // namespace

OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile) {
    if (outExtAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    *outExtAudioFile = nullptr;
    if (std::optional<OSStatus> taken = takeOpenedAhead(inURL, outExtAudioFile)) {
        return *taken;
    }
    return openDecodingReader(inURL, outExtAudioFile);
}

OSStatus audiofile::openDecodingReader(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile) {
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
    reader->openedVersion = versionOf(reader->file.get());
    int fd = duplicateForLibrary(reader->file);
    if (fd < 0) {
        trouble.why = "no file descriptors are left (" + errnoWords(errno) + ")";
        return kAudioFileNotReadableError;
    }
    if (content == Content::Mpeg) {
        if (!openMpeg(*reader, *bytes, fd)) {
            if (bytes->readFailed()) {
                trouble.why = "it could not be read past byte " +
                              std::to_string(bytes->unreadableFrom()) + " (" +
                              errnoWords(bytes->readError()) + ")";
                return kAudioFileNotReadableError;
            }
            trouble.why = "its MPEG audio frames do not decode";
            return kAudioFileInvalidFileError;
        }
    } else if (!openSndfile(*reader, *bytes, fd, &trouble.why)) {
        return kAudioFileInvalidFileError;
    }
    for (const SongPart &part : reader->parts) {
        if (part.rate <= 0 || part.frames < 0 || part.frames > INT64_MAX / SInt64(kClientRate)) {
            trouble.why = "its header gives no usable rate or length";
            return kAudioFileInvalidFileError;
        }
    }
    if (!reader->arrangeParts()) {
        trouble.why = "its rate cannot be converted";
        return kAudioFileUnspecifiedError;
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
    if (seekAhead(inExtAudioFile, inFrameOffset)) {
        return noErr; // at the start, with the frames read ahead
    }
    OpaqueExtAudioFile &reader = *inExtAudioFile;
    if (inFrameOffset == 0 && reader.asOpened()) {
        return noErr; // already at the start
    }
    const OSStatus status = reader.rewind();
    if (inFrameOffset == 0) {
        return status;
    }
    if (reader.sndfile && !reader.converter && reader.parts.size() == 1) {
        reader.restart(reader.sndfile->seek(inFrameOffset));
        reader.partDecoded = inFrameOffset;
        reader.decodedFrames = inFrameOffset;
        reader.position = reader.runDelivered = inFrameOffset;
        return status;
    }
    // MP3 and converted streams come out exactly as played through only when decoded from the
    // start, so the frames before the offset are decoded and dropped.
    constexpr size_t kStepFrames = 16384;
    std::vector<int16_t> skipped(2 * kStepFrames);
    while (reader.position < inFrameOffset) {
        size_t step =
            size_t(std::min<SInt64>(inFrameOffset - reader.position, SInt64(kStepFrames)));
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
    if (holdsAhead(inExtAudioFile)) {
        return readAhead(inExtAudioFile, ioNumberFrames, ioData);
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

void *ExtAudioFileAllocateReadBuffer(ExtAudioFileRef inExtAudioFile, size_t bytes) {
    if (void *frames = handOverAhead(inExtAudioFile, bytes)) {
        return frames;
    }
    return std::malloc(bytes);
}

OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
    if (inExtAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    disposeAhead(inExtAudioFile);
    delete inExtAudioFile;
    return noErr;
}
