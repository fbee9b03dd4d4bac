// MPEG audio frames in an MP3 file: the tags around them, the first frame, the Xing/Info tag and
// the walk from frame to frame that gives the packet reader its packets. Runs on the thread that
// opens a reader.
#pragma once

#include "platform/audio/file/AudioFileContent.h"

#include <cstdint>
#include <optional>

namespace audiofile {

struct MpegHeader {
    int version; // 0: MPEG 1, 1: MPEG 2, 2: MPEG 2.5
    long rate;
    int channels;
    int framesPerPacket;
    uint32_t length; // bytes of the whole frame, header included
    bool crc;
    // Free format (no bit rate in the header): the frames' bytes without the padding byte, the
    // same throughout the stream, found from the distance to the next frame (0 otherwise).
    uint32_t freeSize;
};

struct MpegPacket {
    uint64_t offset;
    uint32_t size;
    // Where another stream begins with this packet, after a change of rate or version or at a
    // Xing/Info frame inside the frames (another song appended): its first frame, the Xing/Info
    // frame where it has one.
    std::optional<uint64_t> newStream;
};

// A walk from frame to frame, from a frame's offset to `end`. Frames of another stream go on
// from where three of them follow each other (or fewer end at `end`); junk between frames is
// skipped up to the next frame that another frame of the stream follows (or that ends at
// `end`), or that starts another stream; only bytes that can start a frame (0xFF) are looked at
// there. Xing/Info frames are no packets. The same offset always walks the same way.
class MpegWalk {
  public:
    MpegWalk(ByteWindow &bytes, const MpegHeader &like, uint64_t offset, uint64_t end)
        : bytes(&bytes), like(like), position(offset), end(end) {}
    // The next audio frame, or null at the end of the frames (or when a read fails).
    std::optional<MpegPacket> next();
    // Where the walk goes on from.
    uint64_t offset() const { return position; }
    // The stream the walk is in.
    const MpegHeader &stream() const { return like; }
    // The junk bytes skipped between frames so far.
    uint64_t skipped() const { return junk; }

  private:
    bool skipJunk();
    ByteWindow *bytes;
    MpegHeader like;
    uint64_t position;
    uint64_t end;
    uint64_t junk = 0;
    std::optional<uint64_t> streamStart; // a new stream begins with the next packet
};

// The frame count a Xing/Info tag gives, and where in the file it lies.
struct MpegTagFrames {
    uint32_t frames;
    uint64_t at;
};

// The offset after the ID3v2 tags that start at `offset`.
uint64_t skipId3v2(ByteWindow &bytes, uint64_t offset = 0);

// Where the MPEG frames end: before an ID3v1 tag and an APE tag at the end of the file.
uint64_t mpegStreamEnd(ByteWindow &bytes);

// The data chunk of a RIFF/WAVE file whose format chunk says MPEG audio; null for any other file.
std::optional<ByteRange> riffMpegData(ByteWindow &bytes);

// Where an MP3's frames may lie: a RIFF/WAVE file's data chunk, or the file after its ID3v2 tags
// and before its ID3v1 and APE tags.
ByteRange mpegRange(ByteWindow &bytes);

// The offset of the first frame of an MPEG layer III stream in `range`: at its start with a
// second frame behind it, or within the next 64 KiB with two more behind it.
std::optional<uint64_t> findFirstMpegFrame(ByteWindow &bytes, ByteRange range);

// Whether a whole MPEG layer III frame starts at offset.
bool mpegFrameAt(ByteWindow &bytes, uint64_t offset);

// The header of the frame at offset, of any stream, when the frame lies wholly before `end`.
std::optional<MpegHeader> mpegHeaderAt(ByteWindow &bytes, uint64_t offset, uint64_t end);

// Whether walks in the streams a and b take the same frames: what a walk's stream decides.
bool walksAlike(const MpegHeader &a, const MpegHeader &b);

// The frame count a Xing or Info tag in the frame at offset gives, if it gives one.
std::optional<MpegTagFrames> xingFrameCount(ByteWindow &bytes, uint64_t offset,
                                            const MpegHeader &header);

} // namespace audiofile
