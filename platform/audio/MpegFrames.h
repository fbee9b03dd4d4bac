// MPEG audio frames in an MP3 file: the tags around them, the first frame, the Xing/Info tag and
// the walk from frame to frame that gives the packet reader its packets. Runs on the thread that
// opens a reader.
#pragma once

#include "platform/audio/AudioFileContent.h"

#include <cstdint>
#include <optional>
#include <vector>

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
};

// A walk from frame to frame of one stream, from a frame's offset to `end`. Junk between frames
// is skipped up to the next frame that another frame follows (or that ends at `end`); only bytes
// that can start a frame (0xFF) are looked at there. The same offset always walks the same way.
class MpegWalk {
  public:
    MpegWalk(ByteWindow &bytes, const MpegHeader &like, uint64_t offset, uint64_t end)
        : bytes(&bytes), like(like), position(offset), end(end) {}
    // The next frame, or null at the end of the frames (or when a read fails).
    std::optional<MpegPacket> next();
    // Where the walk goes on from.
    uint64_t offset() const { return position; }
    // The junk bytes skipped between frames so far.
    uint64_t skipped() const { return junk; }

  private:
    ByteWindow *bytes;
    MpegHeader like;
    uint64_t position;
    uint64_t end;
    uint64_t junk = 0;
};

// Packets between the offsets an index keeps: a read walks at most this many frames to its start.
constexpr int64_t kMpegCheckpointSpacing = 4096;

// What one walk over the whole stream finds: its first frame, the packets' count and largest
// size, the Xing/Info tag's frame count and the offset of every kMpegCheckpointSpacing-th packet
// (a few bytes per hour of sound, so the memory does not grow with the song).
struct MpegStream {
    MpegHeader first;
    uint64_t begin = 0;       // the first frame (a Xing/Info frame, when there is one)
    uint64_t firstPacket = 0; // the first audio frame (after a Xing/Info frame)
    uint64_t end = 0;         // where the frames end (before the tags at the end of the file)
    uint64_t framesEnd = 0;   // the end of the last frame walked
    int64_t packetCount = 0;  // audio frames, the Xing/Info frame not counted
    uint32_t maximumPacketSize = 0;
    uint64_t skippedBytes = 0;         // junk between frames
    std::optional<uint32_t> tagFrames; // the Xing/Info tag's frame count, when it gives one
    std::vector<uint64_t> checkpoints;
    MpegWalk walkFrom(ByteWindow &bytes, uint64_t offset) const {
        return MpegWalk(bytes, first, offset, end);
    }
};

// The offset after the ID3v2 tags that start at `offset`.
uint64_t skipId3v2(ByteWindow &bytes, uint64_t offset = 0);

// Where the MPEG frames end: before an ID3v1 tag and an APE tag at the end of the file.
uint64_t mpegStreamEnd(ByteWindow &bytes);

// The bytes of a file that may hold its MPEG frames.
struct MpegRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The data chunk of a RIFF/WAVE file whose format chunk says MPEG audio; null for any other file.
std::optional<MpegRange> riffMpegData(ByteWindow &bytes);

// Where an MP3's frames may lie: a RIFF/WAVE file's data chunk, or the file after its ID3v2 tags
// and before its ID3v1 and APE tags.
MpegRange mpegRange(ByteWindow &bytes);

// The offset of the first frame of an MPEG layer III stream in `range`: at its start with a
// second frame behind it, or within the next 64 KiB with two more behind it.
std::optional<uint64_t> findFirstMpegFrame(ByteWindow &bytes, MpegRange range);

// Whether a whole MPEG layer III frame starts at offset.
bool mpegFrameAt(ByteWindow &bytes, uint64_t offset);

// Walks the frames of an MP3 file from its first frame to its end (see MpegWalk). The Xing/Info
// frame is no packet. Null when the file has no first frame.
std::optional<MpegStream> indexMpegFrames(ByteWindow &bytes);

} // namespace audiofile
