// The scripted audio file services: songs by path, generated samples, recorded calls.
// Opens: the test's thread; reads: one reading thread at a time.
#include "tests/ScriptedAudioFile.h"

#include "platform/foundation/CoreFoundation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

// The handles the scripted readers give out.
struct OpaqueExtAudioFile {
    // The handle keeps its own copy of the song, so a later Register or Reset does not change a
    // file that is already open.
    scripted::Song song;
    int64_t totalFrames = 0;
    // Counted in decoded frames, like totalFrames, not at the file's own rate.
    int64_t position = 0;
    // Numbers this handle's reads from 0 as the index into readCaps; a seek does not restart it,
    // and a newly opened handle begins again at the first cap.
    int reads = 0;
};

struct OpaqueAudioFileID {
    scripted::Song song;
};

namespace {
// The statuses of the real readers.
constexpr OSStatus kFileNotFound = kAudioFileNotFoundError;
constexpr OSStatus kBadProperty = kAudioFileUnknownPropertyError;
constexpr OSStatus kBadArgument = kAudioFileBadArgumentError;

std::mutex registryLock;
// Built on first use, so a Register that runs during another file's static initialisation still
// finds a constructed map.
std::map<std::string, scripted::Song> &registry() {
    static std::map<std::string, scripted::Song> songs;
    return songs;
}

scripted::Record &record() {
    static scripted::Record instance;
    return instance;
}

// The song registered for the URL's path, or null.
const scripted::Song *find(CFURLRef url) {
    const char *path = CFURLGetFileSystemPath(url);
    // A std::string key cannot be made from null, so a URL without a path counts as unregistered
    // and the opens answer kFileNotFound.
    if (path == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(registryLock);
    auto it = registry().find(path);
    // The pointer leads into the map and is used after the lock is released. Adding other paths
    // leaves it valid, Reset does not; both opens copy the song straight away.
    return it == registry().end() ? nullptr : &it->second;
}

int64_t decodedLength(const scripted::Song &song) {
    if (song.decodedFrames >= 0)
        return song.decodedFrames;
    auto rate = static_cast<int64_t>(song.sampleRate);
    // A rate that truncates to 0 or less would divide by zero or turn the length negative, so the
    // length is taken unconverted.
    if (rate <= 0)
        return song.lengthFrames;
    // The product is formed in 128 bits because a long claimed length times 44100 can exceed 64
    // bits. The division rounds down: 100 frames at 48,000 Hz give 91 (91.875).
    return static_cast<int64_t>(static_cast<__int128>(song.lengthFrames) * 44100 / rate);
}
} // namespace

int16_t scripted::SampleAt(int64_t sampleIndex) {
    auto x = static_cast<uint32_t>(sampleIndex) * 2654435761u;
    // The low 16 bits of the product depend only on the low 16 bits of the index and would repeat
    // every 65,536 samples; folding higher bits in prevents that. Index 1 gives 17887, index 0
    // gives 0.
    x ^= x >> 15;
    // Brings in the index's upper half, without which the sequence would start over at sample
    // 2^32.
    x ^= static_cast<uint32_t>(sampleIndex >> 32);
    return static_cast<int16_t>(x);
}

uint8_t scripted::PacketByteAt(int64_t byteIndex) {
    auto x = static_cast<uint32_t>(byteIndex) * 2246822519u;
    // The byte is mixed from higher bits because the product's lowest byte would repeat every 256
    // positions. Byte 1 is 0x5E ^ 0x85 = 0xDB.
    return static_cast<uint8_t>((x >> 13) ^ (x >> 24));
}

void scripted::Register(const std::string &path, Song song) {
    std::lock_guard<std::mutex> guard(registryLock);
    registry()[path] = std::move(song);
}

void scripted::Reset() {
    {
        std::lock_guard<std::mutex> guard(registryLock);
        registry().clear();
    }
    // Cleared field by field, since a struct with atomic members cannot be assigned; a field added
    // to Record needs a line here too. The two vectors are not atomic, so no read may be running.
    Record &r = record();
    r.decoderOpens = 0;
    r.packetOpens = 0;
    r.nullURLOpens = 0;
    r.decoderReads = 0;
    r.packetReads = 0;
    r.lastPacketStart = -1;
    r.lastPacketWrite = 0;
    r.clientFormatSet = false;
    r.framesAsked.clear();
    r.framesDelivered.clear();
}

scripted::Record &scripted::TheRecord() {
    return record();
}

// --- decoding reader ---

OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile) {
    *outExtAudioFile = nullptr;
    // Checked before the lookup so that a missing URL is counted apart from an unknown path.
    if (inURL == nullptr) {
        record().nullURLOpens++;
        return kBadArgument;
    }
    const scripted::Song *song = find(inURL);
    if (song == nullptr)
        return kFileNotFound;
    if (song->decoderOpenStatus != noErr)
        return song->decoderOpenStatus;
    auto file = std::make_unique<OpaqueExtAudioFile>();
    file->song = *song;
    file->totalFrames = decodedLength(*song);
    *outExtAudioFile = file.release();
    // Counts successful opens only; a scripted failure returns earlier and leaves the handle null.
    record().decoderOpens++;
    return noErr;
}

OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile,
                                 ExtAudioFilePropertyID inPropertyID, UInt32 *ioPropertyDataSize,
                                 void *outPropertyData) {
    if (inExtAudioFile == nullptr)
        return kBadProperty;
    if (inPropertyID == kExtAudioFileProperty_FileDataFormat &&
        *ioPropertyDataSize == sizeof(AudioStreamBasicDescription)) {
        // Only the rate comes from the song; the other fields are the same for every song, and
        // those not set here stay zero.
        AudioStreamBasicDescription format{};
        format.mSampleRate = inExtAudioFile->song.sampleRate;
        format.mFormatID = kAudioFormatMPEGLayer3;
        format.mFramesPerPacket = 1152;
        format.mChannelsPerFrame = 2;
        std::memcpy(outPropertyData, &format, sizeof format);
        return noErr;
    }
    // This is the length at the file's own rate, which differs from totalFrames whenever a
    // conversion applies.
    if (inPropertyID == kExtAudioFileProperty_FileLengthFrames && *ioPropertyDataSize == 8) {
        std::memcpy(outPropertyData, &inExtAudioFile->song.lengthFrames, 8);
        return noErr;
    }
    return kBadProperty;
}

OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile,
                                 ExtAudioFilePropertyID inPropertyID, UInt32 inPropertyDataSize,
                                 const void *inPropertyData) {
    if (inExtAudioFile == nullptr || inPropertyID != kExtAudioFileProperty_ClientDataFormat ||
        inPropertyDataSize != sizeof(AudioStreamBasicDescription))
        return kBadProperty;
    AudioStreamBasicDescription format;
    std::memcpy(&format, inPropertyData, sizeof format);
    // ExtAudioFileRead writes two 16-bit samples per frame whatever was set, so only a format with
    // exactly that layout is accepted.
    bool expected = format.mSampleRate == 44100.0 && format.mFormatID == kAudioFormatLinearPCM &&
                    format.mFormatFlags == 12 && format.mBytesPerPacket == 4 &&
                    format.mFramesPerPacket == 1 && format.mBytesPerFrame == 4 &&
                    format.mChannelsPerFrame == 2 && format.mBitsPerChannel == 16 &&
                    format.mReserved == 0;
    if (!expected)
        return kBadProperty;
    record().clientFormatSet = true;
    return noErr;
}

OSStatus ExtAudioFileSeek(ExtAudioFileRef inExtAudioFile, SInt64 inFrameOffset) {
    if (inExtAudioFile == nullptr || inFrameOffset < 0)
        return kBadArgument;
    // Seeking past the end succeeds and parks at the end: with 1,000 frames, a seek to 5,000 gives
    // position 1,000 and the next read delivers 0.
    inExtAudioFile->position = std::min(inFrameOffset, inExtAudioFile->totalFrames);
    return noErr;
}

OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32 *ioNumberFrames,
                          AudioBufferList *ioData) {
    if (inExtAudioFile == nullptr || ioData == nullptr || ioData->mNumberBuffers != 1) {
        *ioNumberFrames = 0;
        return kBadProperty;
    }
    OpaqueExtAudioFile &file = *inExtAudioFile;
    const scripted::Song &song = file.song;
    int readNumber = file.reads++;
    record().decoderReads++;
    // Runs after the read is counted but before the buffer is touched, so a callback that blocks
    // holds the read at that point.
    if (song.onRead)
        song.onRead(readNumber);

    UInt32 asked = *ioNumberFrames;
    // With 1,000 frames in all, position 900 and 512 asked, 100 are delivered; a cap of 64 lowers
    // that to 64, and the next read goes on from 964.
    int64_t delivered = std::min<int64_t>(asked, file.totalFrames - file.position);
    if (static_cast<size_t>(readNumber) < song.readCaps.size())
        delivered = std::min<int64_t>(delivered, song.readCaps[readNumber]);
    // A song given a negative length would otherwise yield a negative count.
    delivered = std::max<int64_t>(delivered, 0);

    auto *out = static_cast<int16_t *>(ioData->mBuffers[0].mData);
    // Covers the whole request before the samples are written, so after a short read the frames
    // beyond the delivered ones hold the filler. The size_t keeps the byte count from wrapping at
    // 32 bits.
    if (song.scribbleOnRequest)
        std::memset(out, 0xA5, size_t{asked} * 4);
    // Samples are counted across both channels: frame 10 starts at sample 20 (left), followed by
    // 21 (right).
    int64_t first = file.position * 2;
    for (int64_t i = 0; i < delivered * 2; i++)
        out[i] = song.samples ? song.samples(first + i) : scripted::SampleAt(first + i);
    file.position += delivered;
    *ioNumberFrames = static_cast<UInt32>(delivered);
    // Both lists grow together, so equal indexes describe the same read.
    record().framesAsked.push_back(asked);
    record().framesDelivered.push_back(static_cast<UInt32>(delivered));
    // The end of the song is reported as success with 0 frames, not as an error.
    return noErr;
}

// The handle is ignored, so disposing of the file does not free the buffer; null comes back when
// malloc fails.
void *ExtAudioFileAllocateReadBuffer(ExtAudioFileRef, size_t bytes) {
    return std::malloc(bytes);
}

OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
    delete inExtAudioFile;
    return noErr;
}

// --- packet reader ---

OSStatus AudioFileOpenURL(CFURLRef inFileRef, SInt8 inPermissions, AudioFileTypeID,
                          AudioFileID *outAudioFile) {
    *outAudioFile = nullptr;
    if (inFileRef == nullptr) {
        record().nullURLOpens++;
        return kBadArgument;
    }
    const scripted::Song *song = find(inFileRef);
    // A permission other than reading gets the same answer as an unknown path.
    if (song == nullptr || inPermissions != kAudioFileReadPermission)
        return kFileNotFound;
    if (song->packetOpenStatus != noErr)
        return song->packetOpenStatus;
    *outAudioFile = new OpaqueAudioFileID{*song};
    record().packetOpens++;
    return noErr;
}

OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID,
                              UInt32 *ioDataSize, void *outPropertyData) {
    if (inAudioFile == nullptr)
        return kBadProperty;
    const scripted::Song &song = inAudioFile->song;
    if (inPropertyID == kAudioFilePropertyAudioDataPacketCount && *ioDataSize == 8) {
        // A scripted failure leaves the caller's value untouched.
        if (song.packetCountStatus != noErr)
            return song.packetCountStatus;
        std::memcpy(outPropertyData, &song.packetCount, 8);
        return noErr;
    }
    if (inPropertyID == kAudioFilePropertyMaximumPacketSize && *ioDataSize == 4) {
        if (song.maxPacketSizeStatus != noErr)
            return song.maxPacketSizeStatus;
        std::memcpy(outPropertyData, &song.bytesPerPacket, 4);
        return noErr;
    }
    return kBadProperty;
}

OSStatus AudioFileReadPackets(AudioFileID inAudioFile, Boolean, UInt32 *outNumBytes,
                              AudioStreamPacketDescription *, SInt64 inStartingPacket,
                              UInt32 *ioNumPackets, void *outBuffer) {
    if (inAudioFile == nullptr)
        return kBadProperty;
    const scripted::Song &song = inAudioFile->song;
    // Recorded ahead of the checks below, so failed reads show up too, while lastPacketWrite keeps
    // the value of the last successful one.
    record().packetReads++;
    record().lastPacketStart = inStartingPacket;
    if (song.readPacketsStatus != noErr)
        return song.readPacketsStatus;
    if (inStartingPacket < 0)
        return kBadArgument;
    int64_t stored = song.storedPackets >= 0 ? song.storedPackets : song.packetCount;
    // The data may hold fewer packets than the reader reports. With packetCount 100, storedPackets
    // 80, start 75 and 10 asked, 5 are delivered; a start of 90 gives 0 and still succeeds.
    int64_t delivered = std::clamp<int64_t>(stored - inStartingPacket, 0, *ioNumPackets);
    int64_t bytes = delivered * song.bytesPerPacket;
    auto *out = static_cast<uint8_t *>(outBuffer);
    // Every packet has the same size, so a packet's offset is a plain product: packet 75 at 4
    // bytes starts at byte 300.
    int64_t first = inStartingPacket * song.bytesPerPacket;
    for (int64_t i = 0; i < bytes; i++)
        out[i] = scripted::PacketByteAt(first + i);
    record().lastPacketWrite = bytes;
    *ioNumPackets = static_cast<UInt32>(delivered);
    // When left unset, the caller's variable keeps its earlier value, though the packet count and
    // the record are still right.
    if (!song.leaveByteCountUnset)
        *outNumBytes = static_cast<UInt32>(bytes);
    return noErr;
}

OSStatus AudioFileClose(AudioFileID inAudioFile) {
    delete inAudioFile;
    return noErr;
}
