// The audio file services: the decoding reader (ExtAudioFile...) and the packet reader
// (AudioFile...). A reader is used by one thread at a time: the main thread while a song opens,
// then one refill thread at a time. Never called from the render thread.
#pragma once

#include "platform/audio/CoreAudioTypes.h"
#include "platform/foundation/CoreFoundation.h"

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

// The stored form of the packets the packet reader hands out (AudioStreamBasicDescription):
// PCM files give their frames as stored; MP3 files give MPEG audio frames; other compressed files
// (FLAC, Ogg Vorbis) give their decoded frames as native-endian signed 16-bit samples.
constexpr AudioFilePropertyID kAudioFilePropertyDataFormat = FourCC("dfmt");

constexpr SInt8 kAudioFileReadPermission = 1;

// Format ids that FileDataFormat reports beside kAudioFormatLinearPCM and kAudioFormatMPEGLayer3.
constexpr UInt32 kAudioFormatFLAC = FourCC("flac");
constexpr UInt32 kAudioFormatVorbis = FourCC("vorb");
constexpr UInt32 kAudioFormatULaw = FourCC("ulaw");
constexpr UInt32 kAudioFormatALaw = FourCC("alaw");
// Any other compressed encoding libsndfile decodes (ADPCM, GSM, ...).
constexpr UInt32 kAudioFormatOtherCompressed = FourCC("cmpr");

// Statuses. 0 (noErr) is success; every failure has its own nonzero value.
// No file at the URL's path (or an empty path).
constexpr OSStatus kAudioFileNotFoundError = OSStatus(FourCC("fnf?"));
// The path exists but cannot be read as a file: no permission, a directory, a device or pipe,
// or an I/O error while reading.
constexpr OSStatus kAudioFileNotReadableError = OSStatus(FourCC("rd!?"));
// The file's content is not audio, or not a format these readers decode: empty, text, random
// bytes, an MP3 cut off before its first whole frame, a container with an unknown encoding.
constexpr OSStatus kAudioFileInvalidFileError = OSStatus(FourCC("dta?"));
// A property id the reader does not know.
constexpr OSStatus kAudioFileUnknownPropertyError = OSStatus(FourCC("pty?"));
// A property size too small for a get, or not exactly the property's size for a set.
constexpr OSStatus kAudioFileBadPropertySizeError = OSStatus(FourCC("!siz"));
// A null handle, URL or pointer, a buffer list that is not one buffer with a data pointer,
// a permission other than kAudioFileReadPermission, a negative packet or a seek outside the file.
constexpr OSStatus kAudioFileBadArgumentError = OSStatus(FourCC("arg?"));
// A known property that cannot be set (FileDataFormat, FileLengthFrames).
constexpr OSStatus kAudioFilePropertyNotWritableError = OSStatus(FourCC("wrt?"));
// A client format the decoding reader cannot deliver: it delivers the PCM sample format only
// (44,100 Hz, signed 16-bit native-endian, 2 channels interleaved, 4 bytes per frame).
constexpr OSStatus kExtAudioFileUnsupportedClientFormatError = OSStatus(FourCC("cfm?"));
// A library failure that is no fault of the file or the caller (for instance out of memory).
constexpr OSStatus kAudioFileUnspecifiedError = OSStatus(FourCC("wht?"));

// --- decoding reader ---
// MP3 (MPEG 1, 2 and 2.5 layer III) through libmpg123; WAV, AIFF, FLAC and Ogg Vorbis through
// libsndfile; the library is chosen by the file's content. The client format is the PCM sample
// format from the open on (setting it again is allowed; any other format is refused), so reads
// deliver interleaved 16-bit stereo at 44,100 Hz, mono in both channels, other rates converted by
// libsoxr. FileLengthFrames is the exact length at the file's own rate, known at open; over the
// whole file the reads deliver exactly floor(FileLengthFrames * 44100 / file rate) frames: the
// converter's last frame is padded or trimmed, and where a damaged file decodes to less than its
// length the rest is silence.
//
// ExtAudioFileRead: *ioNumberFrames in is the frames wanted, out the frames delivered: at most
// those wanted and at most mDataByteSize / 4, fewer only at the end of the file, 0 after it. The
// frames are written from mData on; mDataByteSize is the room there and is left unchanged, so a
// caller may move mData along one buffer between reads (mNumberChannels is not examined; a byte
// size below one frame is kAudioFileBadArgumentError). Each read goes on where the last stopped.
// ExtAudioFileSeek: a frame offset in client frames, from 0 to the client length; 0 starts over
// with a fresh decoder. Other offsets in MP3 and converted files decode from the start and drop
// the frames before the offset (exact, but as slow as reading them).
OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile);
OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile,
                                 ExtAudioFilePropertyID inPropertyID, UInt32 *ioPropertyDataSize,
                                 void *outPropertyData);
OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile,
                                 ExtAudioFilePropertyID inPropertyID, UInt32 inPropertyDataSize,
                                 const void *inPropertyData);
OSStatus ExtAudioFileSeek(ExtAudioFileRef inExtAudioFile, SInt64 inFrameOffset);
OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32 *ioNumberFrames,
                          AudioBufferList *ioData);
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);

// --- packet reader ---
// Opens every file the decoding reader opens. A PCM file's packet is one frame as stored (16-bit
// stereo: 4 bytes); an MP3's packet is one MPEG audio frame, its raw bytes, found by walking the
// frame headers after any ID3v2 tag (the Xing/Info frame at the start is tag data, not audio, and
// is no packet, so the count equals the frames a decoder decodes); FLAC and Ogg Vorbis packets
// are their decoded frames as native-endian 16-bit samples in the file's own channel count.
// Properties: "pcnt" (SInt64), "psze" (UInt32), "dfmt" (AudioStreamBasicDescription).
//
// AudioFileReadPackets: the destination must hold *ioNumPackets packets of the maximum packet
// size; it is given no byte limit. Reads from inStartingPacket; *ioNumPackets comes back as the
// packets read (fewer at the end, 0 at or past it) and *outNumBytes as their bytes. When
// outPacketDescriptions is not null it receives one description per packet read, offsets counted
// from the start of outBuffer. Null outNumBytes, ioNumPackets or outBuffer, or a negative start,
// is kAudioFileBadArgumentError.
OSStatus AudioFileOpenURL(CFURLRef inFileRef, SInt8 inPermissions, AudioFileTypeID inFileTypeHint,
                          AudioFileID *outAudioFile);
OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID,
                              UInt32 *ioDataSize, void *outPropertyData);
OSStatus AudioFileReadPackets(AudioFileID inAudioFile, Boolean inUseCache, UInt32 *outNumBytes,
                              AudioStreamPacketDescription *outPacketDescriptions,
                              SInt64 inStartingPacket, UInt32 *ioNumPackets, void *outBuffer);
OSStatus AudioFileClose(AudioFileID inAudioFile);
