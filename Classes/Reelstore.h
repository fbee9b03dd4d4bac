// Reelstore, the song source: opens the song, decodes it into its working buffer and its ring,
// hands out one sample per request and tops the ring up from background refill threads.
// Threads: main (init, play, the opens), render (getNextPacket), refill (readToBufferFromFileExt).
#pragma once

#include "Classes/MirrorRing.h"
#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/file/AudioFile.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Reelstore : public std::enable_shared_from_this<Reelstore> {
  public:
    // The song source is made with std::make_shared and then init: a refill thread holds a
    // reference to it for as long as it runs.
    Reelstore() = default;
    Reelstore(const Reelstore &) = delete;
    Reelstore &operator=(const Reelstore &) = delete;

    // Main thread. Clears the play position and the play flag; returns the song source itself.
    Reelstore *init();
    // Whichever thread lets go of the last reference (a refill thread may). Releases the working
    // buffers, the ring and both readers.
    ~Reelstore();
    // Main thread. Inverts isPlaying.
    void play();
    // Main thread, while no refill, pull or other read runs. Opens the file with the packet reader
    // and reads its first 8,388,608 bytes into the ring; the status of opening the file.
    OSStatus open(const std::optional<std::string> &filePath);
    // Main thread, before the output starts. Opens the song with the decoding reader, decodes its
    // first 2,097,152 frames into a fresh ring, then opens the packet reader; its status.
    OSStatus openExt(const std::optional<std::string> &filePath);
    // Main thread (or one reading thread at a time). Reads 1,048,576 packets from the byte
    // position sampleIndex and appends them to the ring; the read's status, -1 when none is made.
    OSStatus readToBufferFrom(int32_t sampleIndex);
    // As readToBufferFrom, from indexToBuffer on, without logs or result.
    void readToBufferFromFile();
    // Refill thread, one at a time (started by getNextPacket). Decodes the next 262,144 frames,
    // appends them to the ring and opens the gate isReadyToRead again.
    void readToBufferFromFileExt();
    // Main thread. Asks the packet reader for the packet count; 0, -1 without a file, or the
    // failing status.
    OSStatus getFileInfo();
    // Render thread. The next sample, widened with its sign; 0 when none is taken. Takes no lock,
    // allocates nothing and makes no system call; the pull that starts a refill logs a line and
    // hands a request to the thread launcher, the one that ends the song logs a line, lock-free.
    uint32_t getNextPacket();
    // Any thread that pulls. Samples taken since the start, the end of the song or reset.
    int64_t getIndex();
    // The pulling thread. Sets packetIndex to 0.
    void reset();

    AudioStreamBasicDescription mDataFormat{};
    AudioFileID mAudioFile = nullptr;
    UInt32 bufferByteSize = 0;
    SInt64 mCurrentPacket = 0;
    UInt32 mNumPacketsToRead = 0;
    AudioStreamPacketDescription *mPacketDescs = nullptr;
    int64_t packetCount = 0;
    int16_t *audioData = nullptr;
    int64_t packetIndex = 0;
    int64_t leftPacketIndex = 0;
    int64_t rightPacketIndex = 0;
    int16_t *leftAudioData = nullptr;
    int16_t *rightAudioData = nullptr;
    float *monoFloatDataLeft = nullptr;
    float *monoFloatDataRight = nullptr;
    std::atomic<uint8_t> isPlaying{0};
    MirrorRing circularBuffer{};
    std::atomic<int64_t> indexToBuffer{0};
    std::atomic<int8_t> isReadyToRead{0};
    int16_t *tempData = nullptr;
    ExtAudioFileRef fileRef = nullptr;
    AudioBufferList bufList{};
    std::optional<std::string> songPath;

    // Beyond the fields above, what the song source needs to stay within its buffers and to end
    // a song that decodes to fewer frames than its header promised.
    // Set by a refill whose read delivered no frames: no refill starts after it, and once the
    // ring is empty the song has ended. Cleared by the opens.
    std::atomic<bool> readerRanDry{false};
    // Render thread: "End of Song" has been logged for the end the pull is now at.
    bool endOfSongLogged = false;
    // Render thread: the fill the next pull needs to take its sample: 2, or more than any ring
    // holds for the right half of a frame of silence (its left sample could not be taken).
    int32_t bytesToTake = 2;
    static constexpr int32_t kNoSample = INT32_MAX;
    // Frames of silence the pull gave while playing for want of samples (the ring held no whole
    // frame). Written by the render thread alone (a load and a store); read by any thread.
    std::atomic<uint64_t> underrunFrames{0};
    // The packet reader's largest packet in bytes (0: unknown, no packet read is made).
    UInt32 maxPacketSize = 0;

    static constexpr int32_t kRingBytes = 8388608;
    static constexpr UInt32 kFirstFillFrames = 2097152;
    static constexpr UInt32 kRefillFrames = 262144;
    static constexpr int32_t kLowWaterMark = 6291456;
    static constexpr int32_t kTempDataBytes = 4194304;
    static constexpr UInt32 kPacketReadRequest = 1048576;

  private:
    // The two rare turns of the pull, kept out of its usual path.
    [[gnu::noinline, gnu::cold]] uint32_t endOfSong();
    [[gnu::noinline, gnu::cold]] void startRefill(int32_t availableBytes);
    [[gnu::noinline, gnu::cold]] uint32_t missingSample(int32_t availableBytes);
    void releaseReaders();
    bool allocateWorkingBuffers(size_t audioBytes, ExtAudioFileRef reader = nullptr);
    void keepRefillPartOfWorkingBuffer();
    void appendToRing(const void *bytes, int64_t length);
};

inline uint32_t Reelstore::getNextPacket() {
    if (packetIndex >= 2 * packetCount)
        return endOfSong();
    if (!isPlaying.load(std::memory_order_relaxed))
        return 0;

    // A ring that is not set up (a failed set-up) reports no bytes.
    int32_t availableBytes = 0;
    const void *tail = MirrorRingTail(&circularBuffer, &availableBytes);
    // Every append is whole frames and the pulls take a frame's two samples in turn, so a ring
    // that is not empty holds the whole frame whose left sample comes next; its right sample then
    // always follows. After a left pull that found the ring empty the right one takes nothing
    // either (bytesToTake is then out of reach), so a refill that lands between the two pulls
    // cannot shift the channels.
    //
    // One test on the usual path for both turns: a fill below the low-water mark or short of the
    // sample (bytesToTake is never more than 2 unless it is out of reach).
    if (availableBytes < std::max(bytesToTake, kLowWaterMark)) [[unlikely]] {
        if (availableBytes < bytesToTake)
            return missingSample(availableBytes);
        // The gate is an acquire load, paired with the refill's release store, so that each
        // refill thread sees the working buffer and the reader as the one before it left them. A
        // reader that has run dry has no more to decode, whatever the length said.
        if (isReadyToRead.load(std::memory_order_acquire) &&
            indexToBuffer.load(std::memory_order_relaxed) < 4 * packetCount &&
            !readerRanDry.load(std::memory_order_relaxed))
            startRefill(availableBytes);
    }

    int16_t sample = *static_cast<const int16_t *>(tail);
    MirrorRingConsume(&circularBuffer, 2);
    packetIndex++;
    return static_cast<uint32_t>(static_cast<int32_t>(sample));
}
