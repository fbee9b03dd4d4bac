// The audio file services: the decoding reader (ExtAudioFile...) and the packet reader
// (AudioFile...). A reader is used by one thread at a time: the main thread while a song opens,
// then one refill thread at a time. Never called from the render thread.
#pragma once

#include "platform/CoreAudioTypes.h"
#include "platform/CoreFoundation.h"

struct OpaqueExtAudioFile;
typedef OpaqueExtAudioFile *ExtAudioFileRef;
struct OpaqueAudioFileID;
typedef OpaqueAudioFileID *AudioFileID;

typedef UInt32 ExtAudioFilePropertyID;
typedef UInt32 AudioFilePropertyID;
typedef UInt32 AudioFileTypeID;

constexpr ExtAudioFilePropertyID kExtAudioFileProperty_FileDataFormat = FourCC("ffmt");
constexpr ExtAudioFilePropertyID kExtAudioFileProperty_FileLengthFrames = FourCC("#frm");
constexpr ExtAudioFilePropertyID kExtAudioFileProperty_ClientDataFormat = FourCC("cfmt");

constexpr AudioFilePropertyID kAudioFilePropertyAudioDataPacketCount = FourCC("pcnt");
// The largest packet in the file, in bytes (UInt32), so that a caller can keep reads in its buffer.
constexpr AudioFilePropertyID kAudioFilePropertyMaximumPacketSize = FourCC("psze");

constexpr SInt8 kAudioFileReadPermission = 1;

// --- decoding reader ---
OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile);
OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 *ioPropertyDataSize, void *outPropertyData);
OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void *inPropertyData);
OSStatus ExtAudioFileSeek(ExtAudioFileRef inExtAudioFile, SInt64 inFrameOffset);
OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32 *ioNumberFrames,
                          AudioBufferList *ioData);
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);

// --- packet reader ---
OSStatus AudioFileOpenURL(CFURLRef inFileRef, SInt8 inPermissions, AudioFileTypeID inFileTypeHint,
                          AudioFileID *outAudioFile);
OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID,
                              UInt32 *ioDataSize, void *outPropertyData);
OSStatus AudioFileReadPackets(AudioFileID inAudioFile, Boolean inUseCache, UInt32 *outNumBytes,
                              AudioStreamPacketDescription *outPacketDescriptions,
                              SInt64 inStartingPacket, UInt32 *ioNumPackets, void *outBuffer);
OSStatus AudioFileClose(AudioFileID inAudioFile);
