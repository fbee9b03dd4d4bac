// Audio file services with scripted behaviour, linked into tests in place of the real readers:
// each path is given a song (its lengths, rate, statuses, how much each read delivers) whose
// samples and packet bytes follow a known sequence. Set up on the test's thread before the
// opens; the readers then run on whichever thread reads, one at a time.
#pragma once

#include "platform/audio/file/AudioFile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scripted {

// The sample at a position of the decoded song (samples counted from 0, left then right), and
// the byte at a position of a packet file's data: distinct enough that a lost, repeated or
// misplaced value shows.
int16_t SampleAt(int64_t sampleIndex);
uint8_t PacketByteAt(int64_t byteIndex);

struct Song {
    // --- the decoding reader ---
    OSStatus decoderOpenStatus = noErr;
    Float64 sampleRate = 44100.0; // "ffmt"
    SInt64 lengthFrames = 0;      // "#frm", at the file's own rate
    // Frames the decoder delivers at 44,100 Hz in all; -1: the length converted exactly.
    int64_t decodedFrames = -1;
    // Caps on the frames that successive reads deliver; reads beyond the list deliver what is
    // asked (or the rest of the song).
    std::vector<UInt32> readCaps;
    // A reader that uses the part of the buffer it was asked to fill as scratch space.
    bool scribbleOnRequest = false;
    // The sample values; SampleAt when empty.
    std::function<int16_t(int64_t sampleIndex)> samples;
    // Called at the start of each read of the decoding reader, on the reading thread.
    std::function<void(int readNumber)> onRead;

    // --- the packet reader ---
    OSStatus packetOpenStatus = noErr;
    SInt64 packetCount = 0; // "pcnt" as the reader reports it
    OSStatus packetCountStatus = noErr;
    UInt32 bytesPerPacket = 4;            // size of every packet
    OSStatus maxPacketSizeStatus = noErr; // "psze" reports bytesPerPacket
    int64_t storedPackets = -1;           // packets the data really hold; -1: packetCount
    OSStatus readPacketsStatus = noErr;
    bool leaveByteCountUnset = false; // a read that does not set the byte count
};

// What the scripted readers saw, for the tests to examine. Atomic: the readers run on refill
// threads while a test looks.
struct Record {
    std::atomic<int> decoderOpens{0};
    std::atomic<int> packetOpens{0};
    std::atomic<int> nullURLOpens{0}; // opens given no URL: the caller should not make them
    std::atomic<int> decoderReads{0};
    std::atomic<int> packetReads{0};
    std::atomic<int64_t> lastPacketStart{-1};
    std::atomic<int64_t> lastPacketWrite{0}; // bytes written by the last packet read
    std::atomic<bool> clientFormatSet{false};
    // Frames asked and delivered by each decoding read, in order (written by the one reader at
    // a time; read them once the reads are over).
    std::vector<UInt32> framesAsked;
    std::vector<UInt32> framesDelivered;
};

// Gives the path its song. Replaces an earlier song for the same path.
void Register(const std::string &path, Song song);
// Forgets every song and clears the record.
void Reset();
Record &TheRecord();

} // namespace scripted
