// The audio file services: the decoding reader (ExtAudioFile...) and the packet reader
// (AudioFile...). A reader is used by one thread at a time: the main thread while a song opens,
// then one refill thread at a time. Never called from the render thread.
#pragma once

#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/file/AudioFileStatus.h"
#include "platform/foundation/CoreFoundation.h"

#include <cstddef>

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

// FileDataFormat's format ids are CoreAudioTypes.h's: kAudioFormatLinearPCM, kAudioFormatMPEGLayer3
// and those of the compressed formats. The statuses are AudioFileStatus.h's.

// --- decoding reader ---
// MP3 (MPEG 1, 2 and 2.5 layer III) through libmpg123; WAV, AIFF, FLAC and Ogg Vorbis through
// libsndfile; the library is chosen by the file's content. The client format is the PCM sample
// format from the open on (setting it again is allowed; any other format is refused), so reads
// deliver interleaved 16-bit stereo at 44,100 Hz, mono in both channels, other rates converted by
// libsoxr. FileLengthFrames is the exact length at the file's own rate, known at open: the frames
// the data holds, where a header claims more (a FLAC's STREAMINFO total, an Ogg Vorbis stream's
// last granule position, a file cut short) or gives none (a FLAC written to a pipe); over the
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
// The buffer for the reads from the start: `bytes` of memory, the caller's, as std::malloc gives
// them (null when there are none). A reader that holds its first frames read ahead
// (ExtAudioFileOpenAhead), none read yet, gives the memory they were read into, when it has room
// for `bytes`: the reads that deliver them there then write nothing. The caller reads them before
// it writes into the memory or lets it go.
void *ExtAudioFileAllocateReadBuffer(ExtAudioFileRef inExtAudioFile, size_t bytes);

// --- packet reader ---
// Opens every file the decoding reader opens. A PCM file's packet is one frame as stored (16-bit
// stereo: 4 bytes); an MP3's packet is one MPEG audio frame, its raw bytes, found by walking the
// frame headers after any ID3v2 tag (the Xing/Info frame at the start is tag data, not audio, and
// is no packet, so the count equals the frames a decoder decodes); FLAC and Ogg Vorbis packets
// are their decoded frames as native-endian 16-bit samples in the file's own channel count, as
// many as the data holds (the decoding reader's FileLengthFrames).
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
