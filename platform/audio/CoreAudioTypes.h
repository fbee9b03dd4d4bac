// The audio types shared by the platform's audio services and the classes that call them:
// statuses, the stream-format record, buffer lists and four-character codes.
// Plain data; usable from any thread.
#pragma once

#include <cstdint>

typedef int32_t OSStatus;
typedef uint8_t Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef uint64_t UInt64;
typedef double Float64;
typedef float Float32;

constexpr OSStatus noErr = 0;

// A four-character code, as the property ids and format ids are written: FourCC("lpcm").
constexpr UInt32 FourCC(const char (&code)[5]) {
    return (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) |
           (UInt32(UInt8(code[2])) << 8) | UInt32(UInt8(code[3]));
}

// The stream-format record: 40 bytes, fields in this order.
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr UInt32 kAudioFormatLinearPCM = FourCC("lpcm");
constexpr UInt32 kAudioFormatMPEGLayer3 = FourCC(".mp3");
// The compressed formats an audio file's data may be stored in besides MP3, as the audio file
// services report them.
constexpr UInt32 kAudioFormatFLAC = FourCC("flac");
constexpr UInt32 kAudioFormatVorbis = FourCC("vorb");
constexpr UInt32 kAudioFormatULaw = FourCC("ulaw");
constexpr UInt32 kAudioFormatALaw = FourCC("alaw");
// Any other compressed encoding libsndfile decodes (ADPCM, GSM, ...).
constexpr UInt32 kAudioFormatOtherCompressed = FourCC("cmpr");

constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
constexpr UInt32 kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr UInt32 kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
constexpr UInt32 kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void *mData;
};

// A list of buffers; the system only ever uses lists of one buffer.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// Whether the format is linear PCM an output can hand on as it is: packed, interleaved frames of
// 1 to 8 channels at 1 to 384,000 Hz, one frame per packet.
constexpr bool IsPlayableLinearPCM(const AudioStreamBasicDescription &f) {
    return f.mFormatID == kAudioFormatLinearPCM && f.mSampleRate >= 1 && f.mSampleRate <= 384000 &&
           !(f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) &&
           (f.mFormatFlags & kAudioFormatFlagIsPacked) && f.mChannelsPerFrame >= 1 &&
           f.mChannelsPerFrame <= 8 && f.mFramesPerPacket == 1 &&
           f.mBytesPerFrame == f.mChannelsPerFrame * (f.mBitsPerChannel / 8) &&
           f.mBytesPerPacket == f.mBytesPerFrame;
}

// The system's PCM sample format: 44,100 Hz, signed 16-bit, 2 channels interleaved, packed, in
// the processor's byte order. What an output graph's unit plays when none was set.
constexpr AudioStreamBasicDescription TwSystemPCMFormat() {
    return {44100.0,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
            4,
            1,
            4,
            2,
            16,
            0};
}

struct AudioStreamPacketDescription {
    SInt64 mStartOffset;
    UInt32 mVariableFramesInPacket;
    UInt32 mDataByteSize;
};
