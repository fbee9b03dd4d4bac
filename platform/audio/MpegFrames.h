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
};

struct MpegPacket {
    uint64_t offset;
    uint32_t size;
};

struct MpegStream {
    MpegHeader first;
    std::vector<MpegPacket> packets;
};

// The offset after the ID3v2 tags at the start of the file.
uint64_t skipId3v2(ByteWindow &bytes);

// Where the MPEG frames end: before an ID3v1 tag and an APE tag at the end of the file.
uint64_t mpegStreamEnd(ByteWindow &bytes);

// The offset of the first frame of an MPEG layer III stream: right after the ID3v2 tags with a
// second frame behind it, or within the next 64 KiB with two more behind it.
std::optional<uint64_t> findFirstMpegFrame(ByteWindow &bytes, uint64_t end);

// True when the stream opens with a Xing or Info tag that gives the frame count and a byte count
// the file really holds (from the tag's frame to the end of the frames): then the tag's length
// is the stream's.
bool mpegTagCoversFile(ByteWindow &bytes);

// Walks the frames of an MP3 file from its first frame to its end. Junk between frames is
// skipped up to the next frame that another frame follows. The Xing/Info frame is no packet.
std::optional<MpegStream> indexMpegFrames(ByteWindow &bytes);

} // namespace audiofile
