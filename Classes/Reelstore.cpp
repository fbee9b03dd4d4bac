// Reelstore: the opens and the first fill (main thread), the refill (refill threads) and the
// rare turns of the sample pull (render thread). The pull itself is inline in Reelstore.h.
#include "Classes/Reelstore.h"

#include "platform/foundation/CoreFoundation.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
// The status of an open that had no path to open: no file at that path.
constexpr OSStatus kNoFileStatus = kAudioFileNotFoundError;

// Lengths beyond these (only a damaged header gives them) are cut to them, so that the pull's and
// the refill's products of the length with 2 and 4 stay within 64 bits.
constexpr int64_t kLengthMax = INT64_MAX / 4;
constexpr int64_t kLengthMin = INT64_MIN / 4;

// The song's length in frames at 44,100 Hz, from its length at its own rate, rounded down as the
// decoding reader's rate conversion does. A rate that is not known leaves the length as it is.
int64_t lengthAt44100(int64_t numPackets, Float64 sampleRate) {
    if (!(sampleRate >= 1.0) || !std::isfinite(sampleRate))
        return std::clamp(numPackets, kLengthMin, kLengthMax);
    auto rate = static_cast<__int128>(std::llround(sampleRate));
    __int128 scaled = static_cast<__int128>(numPackets) * 44100;
    __int128 length = scaled / rate;
    if (scaled % rate != 0 && scaled < 0)
        length--;
    return static_cast<int64_t>(std::clamp<__int128>(length, kLengthMin, kLengthMax));
}

// The path as the packet reader takes it; null for an absent path.
CFURLRef packetReaderURL(const std::optional<std::string> &filePath) {
    const char *bytes = cStringUsingEncoding(filePath, defaultCStringEncoding());
    if (bytes == nullptr)
        return nullptr;
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                   reinterpret_cast<const uint8_t *>(bytes),
                                                   static_cast<CFIndex>(std::strlen(bytes)), false);
}

OSStatus openPacketReader(CFURLRef url, AudioFileID *outAudioFile) {
    *outAudioFile = nullptr;
    if (url == nullptr)
        return kNoFileStatus;
    OSStatus status = AudioFileOpenURL(url, kAudioFileReadPermission, 0, outAudioFile);
    if (status != noErr)
        *outAudioFile = nullptr;
    return status;
}

constexpr UInt32 kUnsetByteCount = 0xFFFFFFFFu;
} // namespace

Reelstore *Reelstore::init() {
    packetIndex = 0;
    leftPacketIndex = 0;
    rightPacketIndex = 0;
    isPlaying.store(0, std::memory_order_relaxed);
    return this;
}

Reelstore::~Reelstore() {
    std::free(audioData);
    std::free(tempData);
    releaseReaders();
    MirrorRingRelease(&circularBuffer);
}

void Reelstore::play() {
    isPlaying.store(isPlaying.load(std::memory_order_relaxed) == 0 ? 1 : 0,
                    std::memory_order_relaxed);
}

void Reelstore::releaseReaders() {
    if (fileRef != nullptr)
        ExtAudioFileDispose(fileRef);
    fileRef = nullptr;
    if (mAudioFile != nullptr)
        AudioFileClose(mAudioFile);
    mAudioFile = nullptr;
}

// Appends to the ring only what it can take: never to a ring that is not set up, never nothing,
// and whole frames only (a packet read may end inside one: its last bytes are left out).
void Reelstore::appendToRing(const void *bytes, int64_t length) {
    length -= length % 4;
    if (circularBuffer.buffer == nullptr || length <= 0 || length > circularBuffer.length)
        return;
    MirrorRingProduceBytes(&circularBuffer, bytes, static_cast<int32_t>(length));
}

OSStatus Reelstore::openExt(const std::optional<std::string> &filePath) {
    songPath = filePath;
    CFURLRef audioFileURL = packetReaderURL(filePath);
    CFURLRef fileURL = fileURLWithPath(filePath);

    // A second opening starts from nothing: the earlier readers, buffers and ring go.
    releaseReaders();
    readerRanDry.store(false, std::memory_order_relaxed);
    endOfSongLogged = false;
    packetIndex = 0;
    bytesToTake = 2;

    OSStatus decoderStatus =
        fileURL != nullptr ? ExtAudioFileOpenURL(fileURL, &fileRef) : kNoFileStatus;
    if (decoderStatus != noErr) {
        fileRef = nullptr;
        Log("Could not open file: %@", filePath);
    } else {
        AudioStreamBasicDescription dataFormat{};
        dataFormat.mSampleRate = 44100.0;
        dataFormat.mFormatID = kAudioFormatLinearPCM;
        dataFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        dataFormat.mBytesPerPacket = 4;
        dataFormat.mFramesPerPacket = 1;
        dataFormat.mBytesPerFrame = 4;
        dataFormat.mChannelsPerFrame = 2;
        dataFormat.mBitsPerChannel = 16;
        dataFormat.mReserved = 0;

        AudioStreamBasicDescription fileFormat{};
        UInt32 propDataSize = sizeof fileFormat;
        ExtAudioFileGetProperty(fileRef, kExtAudioFileProperty_FileDataFormat, &propDataSize,
                                &fileFormat);
        SInt64 numPackets = 0;
        propDataSize = sizeof numPackets;
        ExtAudioFileGetProperty(fileRef, kExtAudioFileProperty_FileLengthFrames, &propDataSize,
                                &numPackets);
        ExtAudioFileSetProperty(fileRef, kExtAudioFileProperty_ClientDataFormat, sizeof dataFormat,
                                &dataFormat);

        packetCount = lengthAt44100(numPackets, fileFormat.mSampleRate);

        numPackets = kFirstFillFrames;
        UInt32 bufferSize = kFirstFillFrames * 4;

        const bool buffersAllocated = allocateWorkingBuffers(bufferSize, fileRef);
        MirrorRingRelease(&circularBuffer);
        isReadyToRead.store(0, std::memory_order_relaxed);
        if (buffersAllocated) {
            bufList.mNumberBuffers = 1;
            bufList.mBuffers[0].mNumberChannels = 2;
            bufList.mBuffers[0].mDataByteSize = bufferSize;
            bufList.mBuffers[0].mData = audioData;

            ExtAudioFileSeek(fileRef, 0);

            UInt32 totalFramesRead = 0;
            do {
                UInt32 framesRead = kFirstFillFrames - totalFramesRead;
                UInt32 framesWanted = framesRead;
                bufList.mBuffers[0].mData =
                    reinterpret_cast<uint8_t *>(audioData) + 4 * size_t{totalFramesRead};
                ExtAudioFileRead(fileRef, &framesRead, &bufList);
                framesRead = std::min(framesRead, framesWanted);
                totalFramesRead += framesRead;
                if (framesRead == 0)
                    break;
                Log("read %lu frames\n", static_cast<unsigned long>(framesRead));
            } while (totalFramesRead < kFirstFillFrames);
            Log("numPackets : %lld, totalPackets : %d", static_cast<long long>(numPackets),
                static_cast<int32_t>(totalFramesRead));

            // What the reads did not reach is silence, not whatever the allocator left there.
            std::memset(reinterpret_cast<uint8_t *>(audioData) + 4 * size_t{totalFramesRead}, 0,
                        bufferSize - 4 * size_t{totalFramesRead});

            if (!MirrorRingInit(&circularBuffer, kRingBytes)) {
                Log("Could not set up the sample ring: the song plays as silence");
            } else {
                appendToRing(audioData, bufferSize);
                indexToBuffer.store(bufferSize, std::memory_order_relaxed);
                keepRefillPartOfWorkingBuffer();
                ThreadPrepare();
                isReadyToRead.store(1, std::memory_order_release);
            }
        }
    }

    OSStatus status = openPacketReader(audioFileURL, &mAudioFile);
    if (status != noErr) {
        Log("Could not open file: %@", filePath);
        packetCount = -1;
    } else {
        UInt32 size = sizeof maxPacketSize;
        if (AudioFileGetProperty(mAudioFile, kAudioFilePropertyMaximumPacketSize, &size,
                                 &maxPacketSize) != noErr)
            maxPacketSize = 0;
    }
    CFRelease(audioFileURL);
    return status;
}

void Reelstore::readToBufferFromFileExt() {
    Log("Reading from %lld", static_cast<long long>(indexToBuffer.load(std::memory_order_relaxed)));
    UInt32 packetsRead = kRefillFrames;
    if (indexToBuffer.load(std::memory_order_relaxed) < 4 * packetCount) {
        if (fileRef != nullptr && audioData != nullptr) {
            bufList.mBuffers[0].mData = audioData;
            ExtAudioFileRead(fileRef, &packetsRead, &bufList);
            packetsRead = std::min(packetsRead, kRefillFrames);
        } else {
            packetsRead = 0;
        }
        if (packetsRead == 0)
            readerRanDry.store(true, std::memory_order_relaxed);
    } else {
        packetsRead = 0;
    }
    appendToRing(audioData, 4 * int64_t{packetsRead});
    indexToBuffer.store(indexToBuffer.load(std::memory_order_relaxed) + 4 * int64_t{packetsRead},
                        std::memory_order_relaxed);
    // Only the gate opens here; the play flag belongs to the engine's control and the song's end.
    isReadyToRead.store(1, std::memory_order_release);
}

// Replaces both working buffers with new ones, audioData of audioBytes; on a failed allocation
// neither is kept and the log says the song will be silent. audioData for the first reads of the
// decoding reader is the one it gives: the memory its first frames are already in, if they were
// read ahead.
bool Reelstore::allocateWorkingBuffers(size_t audioBytes, ExtAudioFileRef reader) {
    std::free(audioData);
    std::free(tempData);
    audioData = static_cast<int16_t *>(reader != nullptr
                                           ? ExtAudioFileAllocateReadBuffer(reader, audioBytes)
                                           : std::malloc(audioBytes));
    tempData = static_cast<int16_t *>(std::malloc(kTempDataBytes));
    if (audioData != nullptr && tempData != nullptr)
        return true;
    std::free(audioData);
    std::free(tempData);
    audioData = nullptr;
    tempData = nullptr;
    Log("Could not allocate the working buffers: the song plays as silence");
    return false;
}

// Once the first fill is in the ring, a refill writes at most kRefillFrames frames into the
// working buffer: the rest goes back to the system (a smaller realloc of a large block unmaps its
// tail), so that 7 MiB of decoded sound is not held twice while the song plays.
void Reelstore::keepRefillPartOfWorkingBuffer() {
    constexpr size_t kRefillBytes = size_t{kRefillFrames} * 4;
    if (audioData == nullptr || bufList.mBuffers[0].mDataByteSize <= kRefillBytes)
        return;
    if (auto *kept = static_cast<int16_t *>(std::realloc(audioData, kRefillBytes))) {
        audioData = kept;
        bufList.mBuffers[0].mData = audioData;
        bufList.mBuffers[0].mDataByteSize = kRefillBytes;
    }
}

uint32_t Reelstore::endOfSong() {
    isPlaying.store(0, std::memory_order_relaxed);
    isReadyToRead.store(0, std::memory_order_relaxed);
    bool songWasPlayed = packetIndex > 0;
    packetIndex = 0;
    bytesToTake = 2;
    indexToBuffer.store(0, std::memory_order_relaxed);
    // Once for each end: a source without a song would otherwise say so at every pull.
    if (songWasPlayed || !endOfSongLogged)
        Log("End of Song");
    endOfSongLogged = true;
    return 0;
}

// A pull that takes no sample from the ring: the right half of a frame of silence, or, at a
// frame's left sample with the ring empty, the end of a song whose reader ran dry or a frame of
// silence for want of samples, counted, with a refill asked for as on the usual path.
uint32_t Reelstore::missingSample(int32_t availableBytes) {
    // The right half of a frame of silence.
    if (bytesToTake == kNoSample) {
        bytesToTake = 2;
        return 0;
    }
    if (readerRanDry.load(std::memory_order_relaxed))
        return endOfSong();
    if (availableBytes < kLowWaterMark && isReadyToRead.load(std::memory_order_acquire) &&
        indexToBuffer.load(std::memory_order_relaxed) < 4 * packetCount)
        startRefill(availableBytes);
    bytesToTake = kNoSample;
    underrunFrames.store(underrunFrames.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    return 0;
}

void Reelstore::startRefill(int32_t availableBytes) {
    Log("Available Bytes not enough: %d", availableBytes);
    isReadyToRead.store(0, std::memory_order_relaxed);
    // The refill thread keeps the song source alive while it runs. A song source that is not held
    // by a shared_ptr (made on the stack) has to outlive its refills by itself.
    std::shared_ptr<Reelstore> self = weak_from_this().lock();
    if (!self)
        self = std::shared_ptr<Reelstore>(std::shared_ptr<Reelstore>(), this);
    if (!detachNewThreadSelector(&Reelstore::readToBufferFromFileExt, std::move(self)))
        isReadyToRead.store(1, std::memory_order_relaxed);
}

// --- the packet-file path ---

OSStatus Reelstore::getFileInfo() {
    if (mAudioFile == nullptr)
        return -1;
    UInt32 size = sizeof packetCount;
    OSStatus status = AudioFileGetProperty(mAudioFile, kAudioFilePropertyAudioDataPacketCount,
                                           &size, &packetCount);
    if (status == noErr) {
        packetCount = std::clamp(packetCount, kLengthMin, kLengthMax);
        return 0;
    }
    packetCount = -1;
    return status;
}

OSStatus Reelstore::open(const std::optional<std::string> &filePath) {
    CFURLRef audioFileURL = packetReaderURL(filePath);
    if (mAudioFile != nullptr)
        AudioFileClose(mAudioFile);
    OSStatus status = openPacketReader(audioFileURL, &mAudioFile);
    if (status != noErr) {
        Log("Could not open file: %@", filePath);
        packetCount = -1;
        CFRelease(audioFileURL);
        return status;
    }
    readerRanDry.store(false, std::memory_order_relaxed);
    endOfSongLogged = false;

    getFileInfo();
    Log("File Opened, packet Count: %lld", static_cast<long long>(packetCount));
    UInt32 size = sizeof maxPacketSize;
    if (AudioFileGetProperty(mAudioFile, kAudioFilePropertyMaximumPacketSize, &size,
                             &maxPacketSize) != noErr)
        maxPacketSize = 0;

    std::free(audioData);
    audioData = nullptr;
    std::free(tempData);
    tempData = nullptr;
    if (packetCount > 0) {
        if (allocateWorkingBuffers(kRingBytes)) {
            // Never more packets than the buffer holds at the file's largest packet.
            UInt32 packetsRead =
                maxPacketSize == 0 ? 0
                                   : std::min<UInt32>(kFirstFillFrames, kRingBytes / maxPacketSize);
            UInt32 numBytesRead = kUnsetByteCount;
            OSStatus readStatus = packetsRead == 0
                                      ? -1
                                      : AudioFileReadPackets(mAudioFile, false, &numBytesRead,
                                                             nullptr, 0, &packetsRead, audioData);
            if (readStatus == noErr && numBytesRead <= UInt32{kRingBytes}) {
                indexToBuffer.store(numBytesRead, std::memory_order_relaxed);
                std::memset(reinterpret_cast<uint8_t *>(audioData) + numBytesRead, 0,
                            kRingBytes - numBytesRead);
                MirrorRingRelease(&circularBuffer);
                isReadyToRead.store(0, std::memory_order_relaxed);
                if (!MirrorRingInit(&circularBuffer, kRingBytes)) {
                    Log("Could not set up the sample ring: the song plays as silence");
                } else {
                    appendToRing(audioData, kRingBytes);
                    ThreadPrepare();
                    isReadyToRead.store(1, std::memory_order_release);
                }
            }
        }
    }
    CFRelease(audioFileURL);
    return status;
}

OSStatus Reelstore::readToBufferFrom(int32_t sampleIndex) {
    UInt32 packetsRead = kPacketReadRequest;
    UInt32 numBytesRead = kUnsetByteCount;
    OSStatus result = -1;
    if (maxPacketSize != 0)
        packetsRead = std::min<UInt32>(packetsRead, kTempDataBytes / maxPacketSize);
    bool canRead = mAudioFile != nullptr && tempData != nullptr && maxPacketSize != 0 &&
                   packetsRead != 0 && sampleIndex >= 0;
    if (int64_t{sampleIndex} < 4 * packetCount && canRead) {
        result = AudioFileReadPackets(mAudioFile, false, &numBytesRead, nullptr,
                                      int64_t{sampleIndex / 4}, &packetsRead, tempData);
        // Printed as the 32-bit long they were written for: all ones prints as -1.
        Log("Packets read from file: %ld\n", static_cast<long>(static_cast<int32_t>(packetsRead)));
        Log("Bytes read from file: %ld\n", static_cast<long>(static_cast<int32_t>(numBytesRead)));
    }
    if (numBytesRead != kUnsetByteCount && numBytesRead <= UInt32{kTempDataBytes}) {
        appendToRing(tempData, numBytesRead);
        indexToBuffer.store(indexToBuffer.load(std::memory_order_relaxed) + numBytesRead,
                            std::memory_order_relaxed);
    }
    isReadyToRead.store(1, std::memory_order_release);
    isPlaying.store(1, std::memory_order_relaxed);
    return result;
}

void Reelstore::readToBufferFromFile() {
    UInt32 packetsRead = kPacketReadRequest;
    UInt32 numBytesRead = kUnsetByteCount;
    if (maxPacketSize != 0)
        packetsRead = std::min<UInt32>(packetsRead, kTempDataBytes / maxPacketSize);
    int64_t position = indexToBuffer.load(std::memory_order_relaxed);
    bool canRead = mAudioFile != nullptr && tempData != nullptr && maxPacketSize != 0 &&
                   packetsRead != 0 && position >= 0;
    if (position < 4 * packetCount && canRead)
        AudioFileReadPackets(mAudioFile, false, &numBytesRead, nullptr, position / 4, &packetsRead,
                             tempData);
    if (numBytesRead != kUnsetByteCount && numBytesRead <= UInt32{kTempDataBytes}) {
        appendToRing(tempData, numBytesRead);
        indexToBuffer.store(position + numBytesRead, std::memory_order_relaxed);
    }
    isReadyToRead.store(1, std::memory_order_release);
    isPlaying.store(1, std::memory_order_relaxed);
}

int64_t Reelstore::getIndex() {
    return packetIndex;
}

void Reelstore::reset() {
    packetIndex = 0;
}
