// What the decoding reader and the packet reader share above the format walkers: the open of the
// song's file that tells its content, which chooses the library that reads it, libsndfile's
// decoder opened with the length the file's data holds, and the copy of a property's value to
// the caller. Runs on the thread that opens or reads a reader.
#pragma once

#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/file/AudioFileContent.h"
#include "platform/audio/file/AudioFileStatus.h"
#include "platform/audio/file/OggLinks.h"
#include "platform/audio/file/SndfileDecoder.h"
#include "platform/foundation/CoreFoundation.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace audiofile {

enum class Content { Mpeg, Sndfile, Unknown };

// Tells which library reads a file from its first bytes.
Content detectContent(ByteWindow &bytes);

// Opens a URL's file and tells its content; the status of the open, or that it is no audio,
// with the reason in trouble.why. A read that fails after the content is known is no failure
// here: the readers play what comes before it (bytes->readFailed() says so).
OSStatus openAudioFile(CFURLRef url, FileDescriptor &file, Content &content,
                       std::optional<ByteWindow> &bytes, FileTrouble &trouble);

// Opens libsndfile's decoder of the file on fd (which it takes over; range and why as for
// SndfileDecoder::open), with the length its data holds where its header claims more or gives
// none, as the MP3's walk over its frames gives the frames there are: a FLAC's STREAMINFO total
// is held against the end of its last frame, an Ogg Vorbis stream's last granule position
// against what the packets of its last page can add (`vorbis`, from the walk over its link's
// pages). Where the header claims more than that, or gives no length, the length is where the
// decode from the last frame, or from the page before the last, ends: the data itself says how
// much it holds, read near its end only. A header that claims less keeps its length: libsndfile,
// as sox, plays no further. Null, with the reason in *why, when libsndfile cannot read the file.
std::unique_ptr<SndfileDecoder> openSndfileStream(int fd, ByteWindow &bytes,
                                                  std::optional<ByteRange> range,
                                                  const std::optional<VorbisEnding> &vorbis,
                                                  std::string *why);

// What the decoding reader's libsndfile open found of a file's packets (its first link's, for a
// chained Ogg file), for the packet reader's open of the same file that follows it: libsndfile
// then opens the file once for both readers (its open reads all of an Ogg file's headers, however
// large they are). Any thread.
struct SndfilePackets {
    SInt64 count = 0;
    UInt32 bytes = 0;
    AudioStreamBasicDescription format{};
    std::optional<ByteRange> link; // the link libsndfile reads (null: the whole file)
};
void keepSndfilePackets(int fd, const SndfilePackets &packets);
// The packets kept for the file on fd, when it is the same file and was not written since; taken
// once.
std::optional<SndfilePackets> sndfilePacketsOpenedBefore(int fd);

// Fills in a property's size and value after checking the caller's pointers and room.
template <class T>
OSStatus copyProperty(const T &value, UInt32 *ioPropertyDataSize, void *outPropertyData) {
    if (ioPropertyDataSize == nullptr || outPropertyData == nullptr) {
        return kAudioFileBadArgumentError;
    }
    if (*ioPropertyDataSize < sizeof(T)) {
        return kAudioFileBadPropertySizeError;
    }
    std::memcpy(outPropertyData, &value, sizeof(T));
    *ioPropertyDataSize = sizeof(T);
    return noErr;
}

} // namespace audiofile
