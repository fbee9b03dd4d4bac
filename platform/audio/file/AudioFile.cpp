// The packet reader (AudioFile..., see AudioFile.h): PCM frames as stored, MPEG frames of an MP3,
// decoded frames of other compressed files. A reader is used by one thread at a time.
#include "platform/audio/file/AudioFile.h"

#include "platform/audio/file/AudioFileContent.h"
#include "platform/audio/file/MpegFrames.h"
#include "platform/audio/file/MpegIndex.h"
#include "platform/audio/file/OggLinks.h"
#include "platform/audio/file/ReaderOpen.h"
#include "platform/audio/file/SndfileDecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

using namespace audiofile;

// --- packet reader ---

struct OpaqueAudioFileID {
    FileDescriptor file;                     // the song's file: MP3 files are read from it directly
    bool bySndfile = false;                  // libsndfile reads the other files:
    std::unique_ptr<SndfileDecoder> sndfile; // from their first packet read on, or the open
    std::optional<ByteRange> sndfileLink;    // the link it reads (null: the whole file)
    AudioStreamBasicDescription format{};
    SInt64 packetCount = 0;
    UInt32 maximumPacketSize = 0;

    // MP3 files: the stream's index and a walk that stands at packet `cursor`, so that reads
    // that go on where the last one stopped walk no frame twice.
    std::optional<ByteWindow> bytes;
    MpegStream stream;
    std::optional<MpegWalk> walk;
    SInt64 cursor = 0;

    // Opens libsndfile over the file, where the decoding reader's open of the file found the
    // packets; false when it does not open as it did then.
    bool openSndfile() {
        const int fd = duplicateForLibrary(file);
        // With the length the decoding reader's open settled: the data is not decoded again.
        sndfile = fd >= 0 ? SndfileDecoder::open(fd, nullptr, sndfileLink, packetCount) : nullptr;
        if (sndfile && (sndfile->lengthFrames() != packetCount ||
                        sndfile->packetBytes() != maximumPacketSize)) {
            sndfile.reset();
        }
        return sndfile != nullptr;
    }

    // Puts the walk at packet `start` (below the packet count): from the cursor when it stands
    // at or a little before it, else from the nearest checkpoint before it.
    bool seekMpeg(SInt64 start) {
        if (!walk || cursor > start || start - cursor >= kMpegCheckpointSpacing) {
            const SInt64 checkpoint = start / kMpegCheckpointSpacing;
            walk.emplace(stream.walkFrom(*bytes, stream.checkpoints[size_t(checkpoint)]));
            cursor = checkpoint * kMpegCheckpointSpacing;
        }
        while (cursor < start) {
            if (!walk->next()) {
                walk.reset();
                return false;
            }
            ++cursor;
        }
        return true;
    }

    // Reads MP3 packets from `start` on into out, at most `count` and at most UINT32_MAX bytes,
    // one read per run of adjacent frames; the packets read, their descriptions in `descriptions`
    // when it is not null.
    size_t readMpeg(uint8_t *out, AudioStreamPacketDescription *descriptions, SInt64 start,
                    size_t count, uint64_t &written) {
        written = 0;
        if (count == 0 || !seekMpeg(start)) {
            return 0;
        }
        size_t done = 0;
        while (done < count) {
            // A run: adjacent frames, read with one call.
            const MpegWalk runStart = *walk;
            uint64_t runOffset = 0;
            uint64_t runBytes = 0;
            size_t runPackets = 0;
            while (done + runPackets < count) {
                MpegWalk before = *walk;
                std::optional<MpegPacket> packet = walk->next();
                if (!packet || written + runBytes + packet->size > UINT32_MAX ||
                    (runPackets > 0 && packet->offset != runOffset + runBytes)) {
                    *walk = before;
                    break;
                }
                if (runPackets == 0) {
                    runOffset = packet->offset;
                }
                if (descriptions != nullptr) {
                    descriptions[done + runPackets] = {SInt64(written + runBytes), 0, packet->size};
                }
                runBytes += packet->size;
                ++runPackets;
            }
            if (runPackets == 0) {
                break;
            }
            ssize_t got = readAt(file.get(), out + written, size_t(runBytes), runOffset);
            if (got != ssize_t(runBytes)) {
                // The file changed under us: keep the whole packets that did arrive.
                MpegWalk again = runStart;
                uint64_t kept = 0;
                size_t whole = 0;
                while (whole < runPackets && got >= 0) {
                    std::optional<MpegPacket> packet = again.next();
                    if (!packet || kept + packet->size > uint64_t(got)) {
                        break;
                    }
                    kept += packet->size;
                    ++whole;
                }
                written += kept;
                walk.reset();
                return done + whole;
            }
            written += runBytes;
            done += runPackets;
            cursor += SInt64(runPackets);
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
    FileTrouble trouble;
    OSStatus status = openAudioFile(inFileRef, reader->file, content, bytes, trouble);
    if (status != noErr) {
        return status;
    }
    if (content == Content::Mpeg) {
        // Frames before a read error are packets all the same. The decoding reader's open of the
        // song has most often walked them just before.
        std::optional<MpegStream> stream = indexMpegFramesWalkedBefore(*bytes);
        if (!stream) {
            return bytes->readFailed() ? kAudioFileNotReadableError : kAudioFileInvalidFileError;
        }
        reader->stream = std::move(*stream);
        reader->bytes = std::move(bytes);
        reader->packetCount = reader->stream.packetCount;
        reader->maximumPacketSize = reader->stream.maximumPacketSize;
        AudioStreamBasicDescription &format = reader->format;
        format.mSampleRate = double(reader->stream.first.rate);
        format.mFormatID = kAudioFormatMPEGLayer3;
        format.mFramesPerPacket = UInt32(reader->stream.first.framesPerPacket);
        format.mChannelsPerFrame = UInt32(reader->stream.first.channels);
    } else if (std::optional<SndfilePackets> kept =
                   sndfilePacketsOpenedBefore(reader->file.get())) {
        // The decoding reader's open has just found the packets: libsndfile opens the file again
        // only when packets are read.
        reader->bySndfile = true;
        reader->sndfileLink = kept->link;
        reader->packetCount = kept->count;
        reader->maximumPacketSize = kept->bytes;
        reader->format = kept->format;
    } else {
        int fd = duplicateForLibrary(reader->file);
        if (fd < 0) {
            return kAudioFileNotReadableError;
        }
        // A chained Ogg file's packets are its first link's: the links may differ in rate and
        // channels, which one packet format cannot say.
        std::optional<ByteRange> link;
        std::optional<VorbisEnding> vorbis;
        const uint8_t *magic = bytes->at(0, 4);
        if (magic != nullptr && std::memcmp(magic, "OggS", 4) == 0) {
            const std::vector<OggLink> links = oggLinks(*bytes);
            if (links.size() > 1) {
                link = links.front().bytes;
            }
            vorbis = links.front().vorbis;
        }
        // Its packets are the frames its data holds, as the decoding reader's length says.
        reader->sndfile = openSndfileStream(fd, *bytes, link, vorbis, nullptr);
        if (!reader->sndfile) {
            return kAudioFileInvalidFileError;
        }
        reader->bySndfile = true;
        reader->sndfileLink = link;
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
    uint64_t offset = 0;
    if (reader.bySndfile) {
        // The byte count must fit its 32 bits.
        if (reader.maximumPacketSize > 0) {
            count = std::min<size_t>(count, UINT32_MAX / reader.maximumPacketSize);
        }
        read = count > 0 && (reader.sndfile || reader.openSndfile())
                   ? reader.sndfile->readPackets(outBuffer, inStartingPacket, count)
                   : 0;
        for (size_t i = 0; i < read; ++i) {
            if (outPacketDescriptions != nullptr) {
                outPacketDescriptions[i] = {SInt64(offset), 0, reader.maximumPacketSize};
            }
            offset += reader.maximumPacketSize;
        }
    } else {
        read = reader.readMpeg(static_cast<uint8_t *>(outBuffer), outPacketDescriptions,
                               inStartingPacket, count, offset);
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
