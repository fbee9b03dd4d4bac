// WAV, AIFF, FLAC and Ogg Vorbis reading over libsndfile: decoded 16-bit stereo frames for the
// decoding reader, stored (or decoded native) frames for the packet reader.
// One thread at a time uses a decoder (the thread that holds its reader).
#pragma once

#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/file/AudioFileContent.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sf_private_tag;
struct SF_INFO;

class SndfileDecoder {
  public:
    // Opens the file on fd, which the decoder takes over and closes: all of it, or only the
    // bytes of `range` (one link of a chained Ogg file), which libsndfile then sees as the whole
    // file. Null when libsndfile cannot read it, with the reason in words in *why when why is
    // not null. libsndfile reads through a window of ours, a megabyte at a time, so that slow
    // storage sees few reads. The length is the header's (-1 where it gives none), or a length
    // settled before (knownLength >= 0, see settleLengthFrom), which is not found again.
    static std::unique_ptr<SndfileDecoder> open(int fd, std::string *why = nullptr,
                                                std::optional<audiofile::ByteRange> range = {},
                                                int64_t knownLength = -1);
    ~SndfileDecoder();
    SndfileDecoder(const SndfileDecoder &) = delete;
    SndfileDecoder &operator=(const SndfileDecoder &) = delete;

    int sampleRate() const { return rate; }
    int channels() const { return channelCount; }
    // The length in frames: the header's, or the settled one; -1 while neither is known.
    int64_t lengthFrames() const { return length; }
    // The length the header gives (-1: none), whatever the data holds.
    int64_t headerLengthFrames() const { return headerLength; }
    // Takes as its length the frame where the decode from `frame` ends (a frame the data reaches,
    // found by the caller from the file's last frames or pages; 0 decodes the whole file), at
    // most the header's length (libsndfile reads no further), and starts over. False, with the
    // length as it was, when the decoder cannot seek there; false too when it cannot start over.
    // A read that fails ends the count where it failed (lengthReadError says so).
    bool settleLengthFrom(int64_t frame);
    // The failed read that ended the settled length (errno's value, 0 for none, and its byte).
    int lengthReadError() const { return countFailedErrno; }
    uint64_t lengthUnreadableFrom() const { return countFailedAt; }
    // The file's own format: linear PCM as stored, or the compressed format's id.
    AudioStreamBasicDescription fileFormat() const;

    // Decodes up to `frames` interleaved 16-bit stereo frames into `out`: mono goes to both
    // channels, more channels are mixed down to two as sox mixes them. Fewer only at the end of
    // the file.
    size_t readStereo(int16_t *out, size_t frames);
    // Positions the decoder at the given frame; false when it cannot.
    bool seek(int64_t frame);
    // Starts the file over with a fresh open of the same descriptor.
    bool rewind();

    // The packet reader's view. A packet is one frame: as stored for PCM files, else decoded to
    // native-endian 16-bit samples in the file's channel count.
    bool storedFrames() const { return raw; }
    UInt32 packetBytes() const { return bytesPerPacket; }
    AudioStreamBasicDescription packetFormat() const;
    // Copies up to `count` packets from `start` into `out`; returns the packets copied.
    size_t readPackets(void *out, int64_t start, size_t count);

    // Why the decode ended before the length: a read that failed (errno's value, and the byte
    // it failed at), or the file rewritten since the open (its bytes are then not read on).
    int readError() const { return io.failedErrno; }
    uint64_t unreadableFrom() const { return io.failedAt; }
    bool rewritten() const { return io.rewritten; }

    // The file as libsndfile sees it: its own position over a window read ahead of it (public
    // for libsndfile's callbacks only).
    struct Io {
        int fd = -1;
        uint64_t begin = 0; // where libsndfile's first byte lies in the file
        uint64_t size = 0;
        uint64_t position = 0; // from begin
        std::vector<uint8_t> ahead;
        uint64_t aheadStart = 0;
        size_t aheadFilled = 0;
        audiofile::ReadSpans spans; // what was read, to tell a rewrite
        int failedErrno = 0;
        uint64_t failedAt = 0;
        bool rewritten = false;
        int64_t read(void *out, int64_t count);
    };

  private:
    bool openLibrary(SF_INFO &info);
    SndfileDecoder() = default;
    int64_t readFrames(int16_t *out, int64_t frames);
    sf_private_tag *file = nullptr;
    int fd = -1;
    int format = 0;
    int rate = 0;
    int channelCount = 0;
    int64_t length = 0;
    int64_t headerLength = 0;
    int countFailedErrno = 0;
    uint64_t countFailedAt = 0;
    bool raw = false;
    UInt32 bytesPerSample = 0;
    UInt32 bytesPerPacket = 0;
    std::vector<int16_t> scratch; // decoded frames of files with more than two channels
    std::vector<float> floats;    // float files: samples before their conversion
    Io io;
};
