// MP3 decoding over libmpg123: 16-bit stereo at the file's own rate, gapless, exact length.
// One thread at a time uses a decoder (the thread that holds its reader).
#pragma once

#include "platform/audio/file/AudioFileContent.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

struct mpg123_handle_struct;

class Mpg123Decoder {
  public:
    // How the length is known: from the Xing/Info tag (whose frame count was found true), by a
    // scan of the frames (no tag), from the frames the walk over them counted (no tag, one stream
    // without damage: libmpg123 sees those frames and no others, and trims none of their sound),
    // or by decoding the whole stream once (a tag that is wrong, where a scan would still believe
    // part of it).
    enum class Length { FromTag, Scanned, Walked, Decoded };
    // What of the file a decoder sees: one stream's frames, from its first (its Xing/Info frame,
    // when it has one) to the end of its last, so that what surrounds them (tags, a RIFF header,
    // zeros, another stream) is never searched. And, for a Xing/Info tag whose frame count lies,
    // where that count lies in the file: libmpg123 is given its own count of the frames there
    // (found by a scan at the open, or tagFrames when known), so that it trims the encoder's
    // padding where the frames really end.
    // And where the stream's first MPEG frames are, when the walk over them found them as
    // libmpg123 counts them (one stream, no damage): the offset from bytes.begin of every
    // indexStep-th audio frame of the stream's start, libmpg123's seek index there, so that a
    // seek into the start reads only the frames before it that it decodes.
    struct View {
        audiofile::ByteRange bytes;
        uint64_t tagFramesAt = 0; // 0: the tag is read as it is
        std::optional<uint32_t> tagFrames;
        std::shared_ptr<const std::vector<off_t>> startIndex;
        long indexStep = 0;
        // Bytes of the file read before (by the walk over its frames), read from memory in place
        // of the file by a decoder that finds the file as they were read.
        std::shared_ptr<const audiofile::KeptBytes> kept;
    };
    // Opens the MP3 stream on fd, which the decoder takes over and closes. Null when libmpg123
    // finds no decodable MPEG audio in it. Damage is resynced across however long it is; frames
    // of another rate inside it are dropped. A length decoded or walked before (knownLength >= 0)
    // is not found again (a walked one without it is scanned).
    static std::unique_ptr<Mpg123Decoder> open(int fd, Length length, const View &view,
                                               int64_t knownLength = -1);
    ~Mpg123Decoder();
    Mpg123Decoder(const Mpg123Decoder &) = delete;
    Mpg123Decoder &operator=(const Mpg123Decoder &) = delete;

    long sampleRate() const { return rate; }
    int channels() const { return channelCount; }
    // Frames per MPEG frame: 1152 for MPEG 1, 576 for MPEG 2 and 2.5 (layer III).
    int framesPerPacket() const { return samplesPerFrame; }
    // The exact length in frames at the file's rate, known from the open on.
    int64_t lengthFrames() const { return length; }
    // How the length was found.
    Length lengthSource() const { return lengthFrom; }
    // The frame count the tag gives libmpg123 in place of its own, if any.
    std::optional<uint32_t> givenTagFrames() const { return tagFrames; }

    // Decodes up to `frames` interleaved stereo frames into `out` (mono in both channels) and
    // returns how many it wrote: fewer only when the stream has ended (or is damaged past repair).
    size_t read(int16_t *out, size_t frames);
    // Starts the stream over with a fresh decoder, so that it decodes exactly as after the
    // open (a seek inside libmpg123, or a close and open of its handle, keeps some decoder
    // state, and a damaged stream can then decode differently).
    bool rewind();

    // Another decoder of the same stream, opened as this one was (the same length, the same
    // first streamEnd bytes, the same libmpg123 set-up), at its start, on a duplicate of the
    // descriptor of its own. Both read with pread at their own positions, so neither moves the
    // other's. Callable from any thread while this decoder is not being opened or rewound. Null
    // when it cannot be had or its length comes out otherwise.
    std::unique_ptr<Mpg123Decoder> openAnother() const;
    // Why the stream ended before its length: a read that failed (errno's value, and the byte
    // it failed at), or the file rewritten since the open (its bytes are then not read on).
    int readError() const { return failedErrno; }
    uint64_t unreadableFrom() const { return failedAt; }
    bool rewritten() const { return wasRewritten; }

    // Moves to `frame` (at the file's rate), decoding the `preFrames` MPEG frames before it and
    // dropping their sound, so that the bit reservoir and the filter banks are as a decode from
    // the start leaves them. Only a seek reads the pre-frames: the decode that follows is as
    // before. False when it did not land there.
    bool seekToFrame(int64_t frame, long preFrames);
    // Reads of the file end where the start's index places the MPEG frame after `frame` (and
    // `moreFrames` more), so that a decoder asked for the part before it reads little past it;
    // reads beyond it go on as usual. Nothing where the index does not reach.
    void readUpTo(int64_t frame, long moreFrames);
    // Lets the bytes kept from the file's walk go: reads come from the file from now on.
    void forgetKept() { kept.reset(); }

  private:
    Mpg123Decoder() = default;
    bool createHandle();
    bool start(bool scan = true);
    bool openStream();
    int64_t decodedLength();
    std::optional<uint32_t> scannedFrames();
    static long readStream(void *self, void *buffer, size_t bytes);
    void overlayTag(uint8_t *bytes, uint64_t from, size_t count) const;
    static off_t seekStream(void *self, off_t offset, int whence);
    mpg123_handle_struct *handle = nullptr;
    int fd = -1;
    long rate = 0;
    int channelCount = 0;
    int samplesPerFrame = 0;
    int64_t length = 0;
    Length lengthFrom = Length::Scanned;
    uint64_t begin = 0; // the bytes of the file the decoder sees: [begin, end)
    uint64_t end = 0;
    std::optional<uint32_t> tagFrames;
    uint64_t tagFramesAt = 0;
    bool otherRate = false; // libmpg123 decodes frames of another rate, which are dropped
    uint64_t position = 0;  // where its next read starts, in the file
    std::vector<uint8_t> readAhead;
    uint64_t aheadStart = 0;
    size_t aheadFilled = 0;
    size_t aheadSize = 0;   // the next read ahead's size: small after an open or a seek
    uint64_t readLimit = 0; // where a read ahead stops (0: the view's end)
    std::shared_ptr<const std::vector<off_t>> startIndex;
    long indexStep = 0;
    std::shared_ptr<const audiofile::KeptBytes> kept; // of this version of the file
    audiofile::ReadSpans spans;                       // what it read, to tell a rewrite
    int failedErrno = 0;
    uint64_t failedAt = 0;
    bool wasRewritten = false;
};
