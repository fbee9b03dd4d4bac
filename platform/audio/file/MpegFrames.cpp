// MPEG audio frames in an MP3 file (see MpegFrames.h).
#include "platform/audio/file/MpegFrames.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace audiofile {

static uint32_t padding(const uint8_t *b) {
    return (b[2] >> 1) & 1;
}

// The header of an MPEG 1, 2 or 2.5 layer III frame at b, if it is one. A free-format header
// gives no length: freeSize and length are left 0.
static std::optional<MpegHeader> parseMpegHeader(const uint8_t *b) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int versionBits = (b[1] >> 3) & 3;
    const int layerBits = (b[1] >> 1) & 3;
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    if (versionBits == 1 || layerBits != 1 || bitrateIndex == 15 || rateIndex == 3) {
        return std::nullopt;
    }
    static constexpr int kBitrates[2][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    static constexpr long kRates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    MpegHeader header{};
    header.version = versionBits == 3 ? 0 : versionBits == 2 ? 1 : 2;
    header.rate = kRates[header.version][rateIndex];
    header.channels = (b[3] >> 6) == 3 ? 1 : 2;
    header.framesPerPacket = header.version == 0 ? 1152 : 576;
    const long bitrate = kBitrates[header.version == 0 ? 0 : 1][bitrateIndex] * 1000L;
    const long scale = header.version == 0 ? 144 : 72;
    header.length = bitrateIndex == 0 ? 0 : uint32_t(scale * bitrate / header.rate + padding(b));
    header.crc = (b[1] & 1) == 0;
    return header;
}

static bool sameStream(const MpegHeader &a, const MpegHeader &b) {
    return a.version == b.version && a.rate == b.rate && (a.freeSize == 0) == (b.freeSize == 0);
}

// Whether walks in the streams a and b take the same frames: what a walk's stream decides.
bool walksAlike(const MpegHeader &a, const MpegHeader &b) {
    return sameStream(a, b) && a.freeSize == b.freeSize;
}

// Where a Xing or Info tag would start in the frame at offset: after the side information.
static uint64_t xingTagOffset(uint64_t offset, const MpegHeader &header) {
    const uint32_t sideInfo =
        header.version == 0 ? (header.channels == 1 ? 17 : 32) : (header.channels == 1 ? 9 : 17);
    return offset + 4 + (header.crc ? 2 : 0) + sideInfo;
}

// Free-format frames are at most this long (640 kbit/s at 32 kHz, the most encoders write).
constexpr uint64_t kMaxFreeFrameBytes = 2881;

// The size without padding of the free-format frame at offset, whose header is `head`: the
// distance to the next header of the same stream, where one more follows at that size (or the
// frames end at `end`); 0 when there is none.
static uint32_t freeFrameSize(ByteWindow &bytes, uint64_t offset, uint64_t end,
                              const uint8_t head[4], const MpegHeader &header) {
    const uint64_t from = xingTagOffset(offset, header);
    const uint64_t limit = std::min(end, offset + kMaxFreeFrameBytes + 4);
    auto matches = [&](uint64_t at) {
        const uint8_t *b = bytes.at(at, 4);
        return b != nullptr && b[0] == 0xFF && b[1] == head[1] && (b[2] & 0xFC) == (head[2] & 0xFC);
    };
    for (uint64_t at = from; at + 4 <= limit; ++at) {
        std::optional<uint64_t> found = bytes.find(at, limit - 3, 0xFF);
        if (!found) {
            break;
        }
        at = *found;
        if (!matches(at)) {
            continue;
        }
        const uint64_t size = at - offset - padding(head);
        const uint8_t *next = bytes.at(at, 4);
        const uint64_t after = at + size + padding(next);
        if (after == end || (after + 4 <= end && matches(after))) {
            return uint32_t(size);
        }
    }
    return 0;
}

// The header at offset, when it belongs to the stream `like` (any stream when null) and the
// frame lies wholly before `end`.
static std::optional<MpegHeader> headerAt(ByteWindow &bytes, uint64_t offset, uint64_t end,
                                          const MpegHeader *like) {
    if (offset + 4 > end) {
        return std::nullopt;
    }
    const uint8_t *b = bytes.at(offset, 4);
    if (b == nullptr) {
        return std::nullopt;
    }
    std::optional<MpegHeader> header = parseMpegHeader(b);
    if (!header) {
        return std::nullopt;
    }
    if (header->length == 0) {
        // Free format: the stream's frame size, or the one found from here.
        const uint8_t head[4] = {b[0], b[1], b[2], b[3]};
        header->freeSize =
            like != nullptr ? like->freeSize : freeFrameSize(bytes, offset, end, head, *header);
        if (header->freeSize == 0) {
            return std::nullopt;
        }
        header->length = header->freeSize + padding(head);
    }
    if ((like != nullptr && !sameStream(*header, *like)) || offset + header->length > end) {
        return std::nullopt;
    }
    return header;
}

bool mpegFrameAt(ByteWindow &bytes, uint64_t offset) {
    return headerAt(bytes, offset, bytes.fileSize(), nullptr).has_value();
}

std::optional<MpegHeader> mpegHeaderAt(ByteWindow &bytes, uint64_t offset, uint64_t end) {
    return headerAt(bytes, offset, end, nullptr);
}

// True when `count` frames of one stream follow each other from offset, or fewer that end
// exactly at `end`.
static bool framesFollow(ByteWindow &bytes, uint64_t offset, uint64_t end, int count) {
    std::optional<MpegHeader> first = headerAt(bytes, offset, end, nullptr);
    if (!first) {
        return false;
    }
    MpegHeader like = *first;
    uint64_t position = offset + first->length;
    for (int i = 1; i < count; ++i) {
        if (position == end) {
            return true;
        }
        std::optional<MpegHeader> next = headerAt(bytes, position, end, &like);
        if (!next) {
            return false;
        }
        position += next->length;
    }
    return true;
}

// The offset after the ID3v2 tags that start at `offset`.
uint64_t skipId3v2(ByteWindow &bytes, uint64_t offset) {
    while (const uint8_t *b = bytes.at(offset, 10)) {
        if (std::memcmp(b, "ID3", 3) != 0 || b[3] == 0xFF || b[4] == 0xFF ||
            ((b[6] | b[7] | b[8] | b[9]) & 0x80) != 0) {
            break;
        }
        uint64_t size = (uint64_t(b[6]) << 21) | (uint64_t(b[7]) << 14) | (uint64_t(b[8]) << 7) |
                        uint64_t(b[9]);
        offset += 10 + size + ((b[5] & 0x10) != 0 ? 10 : 0);
    }
    return offset;
}

// Where the MPEG frames end: before an ID3v1 tag and an APE tag at the end of the file.
uint64_t mpegStreamEnd(ByteWindow &bytes) {
    uint64_t end = bytes.fileSize();
    if (const uint8_t *b = end >= 128 ? bytes.at(end - 128, 3) : nullptr) {
        if (std::memcmp(b, "TAG", 3) == 0) {
            end -= 128;
        }
    }
    if (const uint8_t *b = end >= 32 ? bytes.at(end - 32, 32) : nullptr) {
        if (std::memcmp(b, "APETAGEX", 8) == 0) {
            uint64_t size = uint64_t(b[12]) | (uint64_t(b[13]) << 8) | (uint64_t(b[14]) << 16) |
                            (uint64_t(b[15]) << 24);
            // The tag's header as well, where the footer says there is one and there is: a
            // footer that claims a header that is not there would cut into the last frame.
            if ((b[23] & 0x80) != 0 && size + 32 <= end) {
                const uint8_t *header = bytes.at(end - size - 32, 8);
                if (header != nullptr && std::memcmp(header, "APETAGEX", 8) == 0) {
                    size += 32;
                }
            }
            end = size <= end ? end - size : end;
        }
    }
    return end;
}

static uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::optional<ByteRange> riffMpegData(ByteWindow &bytes) {
    const uint8_t *b = bytes.at(0, 12);
    if (b == nullptr || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    // WAVE_FORMAT_MPEG (layers I and II, whose frames are no layer III frames and are refused
    // later) and WAVE_FORMAT_MPEGLAYER3.
    constexpr uint16_t kMpeg = 0x0050, kMpegLayer3 = 0x0055;
    bool mpeg = false;
    uint64_t offset = 12;
    while (const uint8_t *chunk = bytes.at(offset, 8)) {
        const bool format = std::memcmp(chunk, "fmt ", 4) == 0;
        const bool data = std::memcmp(chunk, "data", 4) == 0;
        const uint64_t size = le32(chunk + 4);
        if (format) {
            const uint8_t *tag = bytes.at(offset + 8, 2);
            const uint16_t id = tag != nullptr ? uint16_t(tag[0] | (tag[1] << 8)) : 0;
            mpeg = id == kMpeg || id == kMpegLayer3;
            if (!mpeg) {
                return std::nullopt;
            }
        } else if (data) {
            if (!mpeg) {
                return std::nullopt;
            }
            // A data chunk whose size is not known (streamed) or too large runs to the file's end.
            const uint64_t begin = offset + 8;
            return ByteRange{begin, std::min(begin + size, bytes.fileSize())};
        }
        offset += 8 + size + (size & 1);
    }
    return std::nullopt;
}

ByteRange mpegRange(ByteWindow &bytes) {
    if (std::optional<ByteRange> data = riffMpegData(bytes)) {
        return *data;
    }
    const uint64_t end = mpegStreamEnd(bytes);
    return {std::min(skipId3v2(bytes), end), end};
}

// How far past the tags the first frame may lie after junk.
constexpr uint64_t kMpegSearchBytes = 64 * 1024;

// The offset of the first frame of an MPEG layer III stream in `range`: at its start with a
// second frame behind it, or within the next 64 KiB with two more behind it.
std::optional<uint64_t> findFirstMpegFrame(ByteWindow &bytes, ByteRange range) {
    const uint64_t start = range.begin;
    const uint64_t end = range.end;
    if (framesFollow(bytes, start, end, 2)) {
        return start;
    }
    const uint64_t limit = std::min(end, start + kMpegSearchBytes);
    uint64_t offset = start + 1;
    while (offset + 4 <= limit) {
        std::optional<uint64_t> candidate = bytes.find(offset, limit - 3, 0xFF);
        if (!candidate) {
            break;
        }
        if (framesFollow(bytes, *candidate, end, 3)) {
            return candidate;
        }
        offset = *candidate + 1;
    }
    return std::nullopt;
}

// True when the frame at offset holds a Xing or Info tag rather than audio.
static bool isXingFrame(ByteWindow &bytes, uint64_t offset, const MpegHeader &header) {
    const uint64_t tag = xingTagOffset(offset, header);
    if (tag + 4 > offset + header.length) {
        return false;
    }
    const uint8_t *b = bytes.at(tag, 4);
    return b != nullptr && (std::memcmp(b, "Xing", 4) == 0 || std::memcmp(b, "Info", 4) == 0);
}

// The frame count a Xing or Info tag in the frame at offset gives, if it gives one.
std::optional<MpegTagFrames> xingFrameCount(ByteWindow &bytes, uint64_t offset,
                                            const MpegHeader &header) {
    const uint64_t tag = xingTagOffset(offset, header);
    if (tag + 12 > offset + header.length) {
        return std::nullopt;
    }
    const uint8_t *b = bytes.at(tag, 12);
    if (b == nullptr) {
        return std::nullopt;
    }
    auto be32 = [](const uint8_t *p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    if ((be32(b + 4) & 1) == 0) {
        return std::nullopt;
    }
    return MpegTagFrames{be32(b + 8), tag + 8};
}

// The first frame of another stream at offset, where three of its frames follow each other (or
// fewer end at `end`).
static std::optional<MpegHeader> streamAt(ByteWindow &bytes, uint64_t offset, uint64_t end) {
    if (!framesFollow(bytes, offset, end, 3)) {
        return std::nullopt;
    }
    return headerAt(bytes, offset, end, nullptr);
}

std::optional<MpegPacket> MpegWalk::next() {
    while (position + 4 <= end) {
        std::optional<MpegHeader> header = headerAt(*bytes, position, end, &like);
        if (!header) {
            if (std::optional<MpegHeader> other = streamAt(*bytes, position, end)) {
                like = *other;
                streamStart = streamStart.value_or(position);
            } else if (!skipJunk()) {
                return std::nullopt;
            }
            continue;
        }
        if (isXingFrame(*bytes, position, *header)) {
            streamStart = streamStart.value_or(position);
            position += header->length;
            continue;
        }
        // A frame whose bytes cannot all be read (a read error inside it) is no packet: the
        // frames end before it, where a decoder can read to their end.
        if (bytes->at(position, header->length) == nullptr) {
            return std::nullopt;
        }
        MpegPacket packet{position, header->length, std::exchange(streamStart, std::nullopt)};
        position += header->length;
        return packet;
    }
    return std::nullopt;
}

// Junk: on to the next byte that can start a frame of the stream with a frame behind it, or
// another stream. False at the end of the frames.
bool MpegWalk::skipJunk() {
    uint64_t candidate = position + 1;
    for (;;) {
        std::optional<uint64_t> found =
            candidate + 4 <= end ? bytes->find(candidate, end - 3, 0xFF) : std::nullopt;
        if (!found) {
            position = end;
            return false;
        }
        std::optional<MpegHeader> header = headerAt(*bytes, *found, end, &like);
        if (header ? *found + header->length == end ||
                         headerAt(*bytes, *found + header->length, end, &like)
                   : streamAt(*bytes, *found, end).has_value()) {
            candidate = *found;
            break;
        }
        candidate = *found + 1;
    }
    junk += candidate - position;
    position = candidate;
    return true;
}

} // namespace audiofile
