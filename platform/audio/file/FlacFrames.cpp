// FLAC frames in a FLAC file, for its length (see FlacFrames.h). Runs on the thread that opens a
// reader.
#include "platform/audio/file/FlacFrames.h"

#include <algorithm>
#include <cstring>

namespace audiofile {

namespace {
// What the STREAMINFO block says of the frames (its layout is fixed: RFC 9639, 8.2).
struct StreamInfo {
    uint32_t minBlock = 0;
    uint32_t maxBlock = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;
    uint64_t total = 0;
};

constexpr size_t kStreamInfoBytes = 34;
// A frame header's most bytes: sync and codes (4), the coded number (7), the block size (2), the
// rate (2), the CRC-8 (1).
constexpr size_t kMaxHeaderBytes = 16;
// Metadata blocks walked at most before the frames (a file has a handful).
constexpr int kMaxMetadataBlocks = 1024;

uint8_t crc8(const uint8_t *bytes, size_t count) {
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

// A frame's header: its coded number (the frame's number in a stream of fixed blocks, its first
// sample's in one of variable blocks), and its block size.
struct FrameHeader {
    bool variable = false;
    uint64_t number = 0;
    uint32_t samples = 0;
};

// The frame header at p (of `available` bytes), when it checks against the stream.
std::optional<FrameHeader> frameHeaderAt(const uint8_t *p, size_t available,
                                         const StreamInfo &info) {
    if (available < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) {
        return std::nullopt;
    }
    FrameHeader header;
    header.variable = (p[1] & 1) != 0;
    const unsigned blockCode = p[2] >> 4;
    const unsigned rateCode = p[2] & 0x0F;
    const unsigned channelCode = p[3] >> 4;
    const unsigned sizeCode = (p[3] >> 1) & 7;
    if (blockCode == 0 || rateCode == 15 || channelCode > 10 || sizeCode == 3 || (p[3] & 1)) {
        return std::nullopt;
    }
    if ((channelCode <= 7 ? channelCode + 1 : 2) != info.channels) {
        return std::nullopt;
    }
    static constexpr uint32_t kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    if (sizeCode != 0 && kBits[sizeCode] != info.bits) {
        return std::nullopt;
    }
    // The coded number, in UTF-8's way: the first byte's leading ones say how many follow.
    size_t at = 4;
    const uint8_t first = p[at];
    int more = 0;
    while (more < 8 && (first & (0x80 >> more))) {
        ++more;
    }
    // A frame's number has 31 bits at most (six bytes), a sample's 36 (seven).
    if (more == 1 || more == 8 || (more == 7 && !header.variable)) {
        return std::nullopt;
    }
    const int following = more == 0 ? 0 : more - 1;
    header.number = more == 0 ? first : uint64_t(first & (0x7F >> more));
    if (at + 1 + size_t(following) > available) {
        return std::nullopt;
    }
    for (int i = 1; i <= following; ++i) {
        const uint8_t b = p[at + size_t(i)];
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        header.number = header.number << 6 | (b & 0x3F);
    }
    at += 1 + size_t(following);
    const size_t extraBlock = blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    const size_t extraRate = rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0;
    if (at + extraBlock + extraRate + 1 > available) {
        return std::nullopt;
    }
    if (blockCode == 1) {
        header.samples = 192;
    } else if (blockCode <= 5) {
        header.samples = 576u << (blockCode - 2);
    } else if (blockCode == 6) {
        header.samples = p[at] + 1u;
    } else if (blockCode == 7) {
        header.samples = (uint32_t(p[at]) << 8 | p[at + 1]) + 1u;
    } else {
        header.samples = 256u << (blockCode - 8);
    }
    at += extraBlock;
    static constexpr uint32_t kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                            22050, 24000, 32000,  44100,  48000, 96000};
    uint32_t rate = rateCode < 12 ? kRates[rateCode] : p[at];
    if (rateCode == 12) {
        rate *= 1000;
    } else if (rateCode == 13 || rateCode == 14) {
        rate = (uint32_t(p[at]) << 8 | p[at + 1]) * (rateCode == 14 ? 10u : 1u);
    }
    if (rateCode != 0 && rate != info.rate) {
        return std::nullopt;
    }
    at += extraRate;
    if (crc8(p, at) != p[at]) {
        return std::nullopt;
    }
    if (info.maxBlock != 0 && header.samples > info.maxBlock) {
        return std::nullopt;
    }
    return header;
}

uint32_t bigEndian(const uint8_t *p, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}
} // namespace

std::optional<FlacEnding> flacEnding(ByteWindow &bytes, uint64_t begin) {
    // "fLaC", then metadata blocks (a byte of the last-block flag and the type, three of the
    // length), STREAMINFO the first of them.
    const uint8_t *head = bytes.at(begin, 8 + kStreamInfoBytes);
    if (head == nullptr || std::memcmp(head, "fLaC", 4) != 0 || (head[4] & 0x7F) != 0 ||
        bigEndian(head + 5, 3) < kStreamInfoBytes) {
        return std::nullopt;
    }
    const uint8_t *s = head + 8;
    StreamInfo info;
    info.minBlock = bigEndian(s, 2);
    info.maxBlock = bigEndian(s + 2, 2);
    const uint64_t packed = uint64_t(bigEndian(s + 10, 4)) << 32 | bigEndian(s + 14, 4);
    info.rate = uint32_t(packed >> 44);
    info.channels = uint32_t((packed >> 41) & 7) + 1;
    info.bits = uint32_t((packed >> 36) & 31) + 1;
    info.total = packed & ((uint64_t(1) << 36) - 1);
    FlacEnding ending;
    ending.headerTotal = info.total;

    uint64_t framesBegin = begin + 4;
    for (int block = 0; block < kMaxMetadataBlocks; ++block) {
        const uint8_t *header = bytes.at(framesBegin, 4);
        if (header == nullptr) {
            return ending;
        }
        framesBegin += 4 + bigEndian(header + 1, 3);
        if (header[0] & 0x80) {
            break;
        }
    }
    // The block size of a stream of fixed blocks, by which its frames' numbers count samples: the
    // STREAMINFO's where it gives one, else its first frame's (as libFLAC counts them).
    uint32_t fixedBlock = info.minBlock == info.maxBlock ? info.maxBlock : 0;
    if (fixedBlock == 0) {
        const uint8_t *p = bytes.at(framesBegin, kMaxHeaderBytes);
        const std::optional<FrameHeader> firstFrame =
            p != nullptr ? frameHeaderAt(p, kMaxHeaderBytes, info) : std::nullopt;
        fixedBlock = firstFrame ? firstFrame->samples : 0;
    }

    // Back from the end a chunk at a time, each overlapping the one after it by a header, so
    // that a header across their border is whole in one of them. The first chunk is the file's
    // last 64 KiB, which the window keeps apart from its other reads.
    const uint64_t size = bytes.fileSize();
    const uint64_t scanFrom =
        std::max(framesBegin, size > kFlacEndScanBytes ? size - kFlacEndScanBytes : 0);
    uint64_t chunkEnd = size;
    uint64_t chunkBytes = 64 * 1024;
    while (chunkEnd > scanFrom) {
        const uint64_t chunkStart = chunkEnd - std::min(chunkBytes, chunkEnd - scanFrom);
        const uint8_t *chunk = bytes.at(chunkStart, size_t(chunkEnd - chunkStart));
        if (chunk == nullptr) {
            return ending;
        }
        const size_t count = size_t(chunkEnd - chunkStart);
        for (size_t i = count; i-- > 0;) {
            if (chunk[i] != 0xFF) {
                continue;
            }
            const std::optional<FrameHeader> frame = frameHeaderAt(chunk + i, count - i, info);
            if (!frame || (!frame->variable && fixedBlock == 0)) {
                continue;
            }
            const uint64_t start = frame->variable ? frame->number : frame->number * fixedBlock;
            ending.lastFrameStart = start;
            ending.lastFrameEnd = start + frame->samples;
            return ending;
        }
        if (chunkStart == scanFrom) {
            break;
        }
        chunkEnd = chunkStart + kMaxHeaderBytes;
        chunkBytes = 512 * 1024;
    }
    return ending;
}

} // namespace audiofile
