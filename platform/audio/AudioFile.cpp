// The packet reader (AudioFile..., see AudioFile.h): PCM frames as stored, MPEG frames of an MP3,
// decoded frames of other compressed files. A reader is used by one thread at a time.
#include "platform/audio/AudioFile.h"

#include "platform/audio/AudioFileContent.h"
#include "platform/audio/MpegFrames.h"
#include "platform/audio/Mpg123Decoder.h"
#include "platform/audio/SndfileDecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

using namespace audiofile;

// --- packet reader ---

struct OpaqueAudioFileID {
    // Stays open for other files as well, though their decoder works on a duplicate.
    FileDescriptor file;                     // MP3 files: read directly
    // Indexed by packet number, giving each frame's offset and size in the file; empty when
    // sndfile is set.
    std::vector<MpegPacket> packets;         // MP3 files: every audio frame
    std::unique_ptr<SndfileDecoder> sndfile; // other files
    AudioStreamBasicDescription format{};
    // The size of the index for an MP3, the decoder's length in frames for other files.
    SInt64 packetCount = 0;
    UInt32 maximumPacketSize = 0;

    // Reads MP3 packets [start, start + count) into out, one read per run of adjacent frames;
    // the packets read.
    size_t readMpeg(uint8_t *out, SInt64 start, size_t count) {
        // The caller keeps start + count within the index and gives a buffer for the sum of those
        // packets' sizes. Here done counts packets and written counts bytes.
        size_t done = 0;
        size_t written = 0;
        while (done < count) {
            const MpegPacket &first = packets[size_t(start) + done];
            size_t run = 1;
            uint64_t bytes = first.size;
            while (done + run < count) {
                const MpegPacket &next = packets[size_t(start) + done + run];
                // Frames of 417, 418 and 417 bytes at offsets 1000, 1417 and 1835 make one read of
                // 1252 bytes; a next frame at 2300 instead of 2252 ends the run, so the bytes
                // between do not reach the buffer.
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
                // If 900 of those 1252 bytes arrive, the first two packets (835 bytes) count and
                // the third does not. A failed read gives -1 and adds nothing, but packets from
                // earlier runs are still reported.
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

// The file type hint is ignored; the content decides. On success the caller owns the reader and
// gives it back with AudioFileClose, and on failure the output stays null.
OSStatus AudioFileOpenURL(CFURLRef inFileRef, SInt8 inPermissions, AudioFileTypeID,
                          AudioFileID *outAudioFile) {
    if (outAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    *outAudioFile = nullptr;
    if (inPermissions != kAudioFileReadPermission) {
        return kAudioFileBadArgumentError;
    }
    // Owned here until the release at the end, so an early return also closes the file.
    auto reader = std::make_unique<OpaqueAudioFileID>();
    Content content = Content::Unknown;
    std::optional<ByteWindow> bytes;
    OSStatus status = openAudioFile(inFileRef, reader->file, content, bytes);
    if (status != noErr) {
        return status;
    }
    if (content == Content::Mpeg) {
        std::optional<MpegStream> stream = indexMpegFrames(*bytes);
        // Asked before looking at the stream, so that a failed read is reported as unreadable and
        // not as an invalid file.
        if (bytes->readFailed()) {
            return kAudioFileNotReadableError;
        }
        if (!stream) {
            return kAudioFileInvalidFileError;
        }
        reader->packets = std::move(stream->packets);
        reader->packetCount = SInt64(reader->packets.size());
        // MP3 frames vary in size, so the largest is searched for; callers can size a buffer by
        // it, as 4 packets of at most 418 bytes need 1672.
        for (const MpegPacket &packet : reader->packets) {
            reader->maximumPacketSize = std::max(reader->maximumPacketSize, packet.size);
        }
        AudioStreamBasicDescription &format = reader->format;
        // The first frame speaks for the whole stream. The fields not set here stay zero, among
        // them the bytes per packet, which marks the size as variable.
        format.mSampleRate = double(stream->first.rate);
        format.mFormatID = kAudioFormatMPEGLayer3;
        format.mFramesPerPacket = UInt32(stream->first.framesPerPacket);
        format.mChannelsPerFrame = UInt32(stream->first.channels);
    } else {
        // The duplicate shares its file position with the original, so nothing may seek or read
        // sequentially through reader->file while the decoder lives.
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
    // The answers were settled when the file was opened, so no property request reads it. The
    // count is 64 bits wide, the packet size 32.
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
    // With 100 packets, a start of 98 and a request for 8 gives 2; a start of 100 or beyond gives
    // 0, which ends as success with no packets, the sign of the end.
    const SInt64 left = std::max<SInt64>(0, reader.packetCount - inStartingPacket);
    size_t count = size_t(std::min<SInt64>(SInt64(*ioNumPackets), left));
    size_t read = 0;
    if (reader.sndfile) {
        // The byte count must fit its 32 bits.
        if (reader.maximumPacketSize > 0) {
            // With packets of 4 bytes this allows 1073741823 of them. The check above keeps a zero
            // size out of the division.
            count = std::min<size_t>(count, UINT32_MAX / reader.maximumPacketSize);
        }
        read = count > 0 ? reader.sndfile->readPackets(outBuffer, inStartingPacket, count) : 0;
    } else {
        // MP3 sizes differ, so the same 32-bit limit is applied by adding them up one packet at a
        // time.
        uint64_t bytes = 0;
        size_t fitting = 0;
        while (fitting < count &&
               bytes + reader.packets[size_t(inStartingPacket) + fitting].size <= UINT32_MAX) {
            bytes += reader.packets[size_t(inStartingPacket) + fitting].size;
            ++fitting;
        }
        read = reader.readMpeg(static_cast<uint8_t *>(outBuffer), inStartingPacket, fitting);
    }
    // Offsets are counted from the start of the buffer, not the file: packets of 417, 418 and 417
    // bytes lie at 0, 417 and 835. Only packets actually read are described and summed.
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
    // Nothing read although packets were due is a failure, distinct from the end of the file. A
    // shorter read is a success, and the caller goes on from the start plus the returned count.
    if (read == 0 && count > 0) {
        return kAudioFileNotReadableError;
    }
    return noErr;
}

OSStatus AudioFileClose(AudioFileID inAudioFile) {
    if (inAudioFile == nullptr) {
        return kAudioFileBadArgumentError;
    }
    // Frees the index and the decoder and closes the file with them; the ID must not be used
    // afterwards.
    delete inAudioFile;
    return noErr;
}
