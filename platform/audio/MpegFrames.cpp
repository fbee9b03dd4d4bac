// MPEG audio frames in an MP3 file (see MpegFrames.h).
#include "platform/audio/MpegFrames.h"

#include <algorithm>
#include <cstring>

namespace audiofile {

// The header of an MPEG 1, 2 or 2.5 layer III frame at b, if it is one (free format is not).
static std::optional<MpegHeader> parseMpegHeader(const uint8_t *b) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int versionBits = (b[1] >> 3) & 3;
    const int layerBits = (b[1] >> 1) & 3;
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    if (versionBits == 1 || layerBits != 1 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3) {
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
    header.length = uint32_t(scale * bitrate / header.rate + ((b[2] >> 1) & 1));
    header.crc = (b[1] & 1) == 0;
    return header;
}

static bool sameStream(const MpegHeader &a, const MpegHeader &b) {
    return a.version == b.version && a.rate == b.rate;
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
    if (!header || (like != nullptr && !sameStream(*header, *like)) ||
        offset + header->length > end) {
        return std::nullopt;
    }
    return header;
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

// The offset after the ID3v2 tags at the start of the file.
uint64_t skipId3v2(ByteWindow &bytes) {
    uint64_t offset = 0;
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
            if ((b[23] & 0x80) != 0) {
                size += 32; // the tag's header as well as its footer
            }
            end = size <= end ? end - size : end;
        }
    }
    return end;
}

// How far past the tags the first frame may lie after junk.
constexpr uint64_t kMpegSearchBytes = 64 * 1024;

// The offset of the first frame of an MPEG layer III stream: right after the ID3v2 tags with a
// second frame behind it, or within the next 64 KiB with two more behind it.
std::optional<uint64_t> findFirstMpegFrame(ByteWindow &bytes, uint64_t end) {
    const uint64_t start = skipId3v2(bytes);
    if (framesFollow(bytes, start, end, 2)) {
        return start;
    }
    const uint64_t limit = std::min(end, start + kMpegSearchBytes);
    for (uint64_t offset = start + 1; offset + 4 <= limit; ++offset) {
        const uint8_t *b = bytes.at(offset, 1);
        if (b == nullptr) {
            break;
        }
        if (*b == 0xFF && framesFollow(bytes, offset, end, 3)) {
            return offset;
        }
    }
    return std::nullopt;
}

// Where a Xing or Info tag would start in the frame at offset: after the side information.
static uint64_t xingTagOffset(uint64_t offset, const MpegHeader &header) {
    const uint32_t sideInfo =
        header.version == 0 ? (header.channels == 1 ? 17 : 32) : (header.channels == 1 ? 9 : 17);
    return offset + 4 + (header.crc ? 2 : 0) + sideInfo;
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

// True when the stream opens with a Xing or Info tag that gives the frame count and a byte count
// the file really holds (from the tag's frame to the end of the frames): then the tag's length
// is the stream's.
bool mpegTagCoversFile(ByteWindow &bytes) {
    const uint64_t end = mpegStreamEnd(bytes);
    std::optional<uint64_t> first = findFirstMpegFrame(bytes, end);
    if (!first) {
        return false;
    }
    std::optional<MpegHeader> header = headerAt(bytes, *first, end, nullptr);
    if (!header || !isXingFrame(bytes, *first, *header)) {
        return false;
    }
    const uint8_t *b = bytes.at(xingTagOffset(*first, *header), 16);
    if (b == nullptr) {
        return false;
    }
    auto be32 = [](const uint8_t *p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    const uint32_t flags = be32(b + 4);
    if ((flags & 3) != 3) {
        return false; // no frame count or no byte count
    }
    return end - *first >= be32(b + 12);
}

// Walks the frames of an MP3 file from its first frame to its end. Junk between frames is
// skipped up to the next frame that another frame follows. The Xing/Info frame is no packet.
std::optional<MpegStream> indexMpegFrames(ByteWindow &bytes) {
    const uint64_t end = mpegStreamEnd(bytes);
    std::optional<uint64_t> first = findFirstMpegFrame(bytes, end);
    if (!first) {
        return std::nullopt;
    }
    MpegStream stream;
    stream.first = *headerAt(bytes, *first, end, nullptr);
    uint64_t offset = *first;
    if (isXingFrame(bytes, offset, stream.first)) {
        offset += stream.first.length;
    }
    while (offset + 4 <= end) {
        if (std::optional<MpegHeader> header = headerAt(bytes, offset, end, &stream.first)) {
            stream.packets.push_back({offset, header->length});
            offset += header->length;
            continue;
        }
        uint64_t next = offset + 1;
        while (next + 4 <= end) {
            const uint8_t *b = bytes.at(next, 1);
            if (b == nullptr) {
                break;
            }
            if (*b == 0xFF) {
                std::optional<MpegHeader> header = headerAt(bytes, next, end, &stream.first);
                if (header && (next + header->length == end ||
                               headerAt(bytes, next + header->length, end, &stream.first))) {
                    break;
                }
            }
            ++next;
        }
        if (next + 4 > end || bytes.readFailed()) {
            break;
        }
        offset = next;
    }
    return stream;
}

} // namespace audiofile
