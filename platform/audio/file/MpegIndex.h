// The index of an MP3's frames: one walk over the whole stream (its first piece on the opening
// thread, the others across cores, see MpegPieces.h) that counts the packets, finds the streams
// and keeps the place of every so many packets, remembered for the next reader's open of the same
// file. Runs on the thread that opens a reader.
#pragma once

#include "platform/audio/file/AudioFileContent.h"
#include "platform/audio/file/MpegFrames.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace audiofile {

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
