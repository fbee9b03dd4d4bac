// MPEG audio frames in an MP3 file: the tags around them, the first frame, the Xing/Info tag and
// the walk from frame to frame that gives the packet reader its packets. Runs on the thread that
// opens a reader.
#pragma once

#include "platform/audio/file/AudioFileContent.h"

#include <cstdint>
#include <memory>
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

// Packets between the offsets an index keeps: a read walks at most this many frames to its start.
constexpr int64_t kMpegCheckpointSpacing = 4096;

// The song's start, where the first long read decodes in parts, is indexed finer: the place of
// every kMpegStartStep-th packet among its first kMpegStartPackets, for a decoder's seeks there.
constexpr int64_t kMpegStartStep = 16;
constexpr int64_t kMpegStartPackets = 8192;

// The bytes the walk reads of the song's first seconds are kept for the decoders of its first
// long read (some 47.6 s of sound at most), which then read none of them from the file again.
constexpr int64_t kMpegKeptSeconds = 50;

// A packet the index keeps the place of, and the stream it is in.
struct MpegCheckpoint {
    uint64_t offset;
    MpegHeader stream;
};

// The frame count a Xing/Info tag gives, and where in the file it lies.
struct MpegTagFrames {
    uint32_t frames;
    uint64_t at;
};

// One stream of the frames: its own rate, and its own Xing/Info tag where it has one. A file
// holds several where its rate changes, or where songs were appended to each other.
struct MpegSegment {
    uint64_t begin = 0; // its first frame (its Xing/Info frame, when it has one)
    uint64_t end = 0;   // the end of its last frame
    MpegHeader first{}; // its first frame's header
    int64_t packetCount = 0;
    std::optional<MpegTagFrames> tagFrames;
};

// A file's streams are at most this many; frames of further streams are left in the last one,
// whose decoder drops those of another rate.
constexpr size_t kMaxMpegSegments = 256;

// What one walk over the whole stream finds: its first frame, the packets' count and largest
// size, its segments, and the place of every kMpegCheckpointSpacing-th packet (a few bytes per
// hour of sound, so the memory does not grow with the song).
struct MpegStream {
    MpegHeader first;
    uint64_t begin = 0;       // the first frame (a Xing/Info frame, when there is one)
    uint64_t firstPacket = 0; // the first audio frame (after a Xing/Info frame)
    uint64_t end = 0;         // where the frames end (before the tags at the end of the file)
    uint64_t framesEnd = 0;   // the end of the last frame walked
    int64_t packetCount = 0;  // audio frames, the Xing/Info frames not counted
    uint32_t maximumPacketSize = 0;
    uint64_t skippedBytes = 0; // junk between frames
    std::vector<MpegSegment> segments;
    std::vector<MpegCheckpoint> checkpoints;
    std::vector<uint64_t> startOffsets; // packets 0, kMpegStartStep, ... of the song's start
    MpegWalk walkFrom(ByteWindow &bytes, const MpegCheckpoint &checkpoint) const {
        return MpegWalk(bytes, checkpoint.stream, checkpoint.offset, end);
    }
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

// Walks the frames of an MP3 file from its first frame to its end (see MpegWalk). The Xing/Info
// frame is no packet. Null when the file has no first frame. A walk that read every byte is kept
// for indexMpegFramesWalkedBefore, and the bytes it read up to kMpegKeptSeconds into the song in
// *kept (where every read succeeded and the file did not change under it; null otherwise). Any
// thread.
std::optional<MpegStream> indexMpegFrames(ByteWindow &bytes,
                                          std::unique_ptr<KeptBytes> *kept = nullptr);
// The walk the last indexMpegFrames made, when it was of this same file, not written since, taken
// once; otherwise a walk of its own. Any thread.
std::optional<MpegStream> indexMpegFramesWalkedBefore(ByteWindow &bytes);

} // namespace audiofile
