// The links of a chained Ogg file and how their Vorbis streams end (see OggLinks.h).
#include "platform/audio/file/OggLinks.h"

#include <cstring>

namespace audiofile {

namespace {
// A page header: "OggS", version, flags, granule position (8), serial (4), sequence (4), CRC (4),
// the segment count, then that many lacing values.
constexpr size_t kPageHeaderBytes = 27;
constexpr uint8_t kBeginsStream = 0x02;
// A Vorbis identification header up to its block sizes' byte: type and "vorbis" (7), version
// (4), channels (1), rate (4), three bit rates (12), the two block sizes' exponents (1).
constexpr size_t kVorbisIdentificationBytes = 29;

uint64_t littleEndian(const uint8_t *p, int count) {
    uint64_t value = 0;
    for (int i = count; i-- > 0;) {
        value = value << 8 | p[i];
    }
    return value;
}

// What the walk has seen of a link's Vorbis stream so far.
struct VorbisPages {
    std::optional<uint32_t> serial;
    int64_t halfLongBlock = 0;
    VorbisEnding ending;
    bool granuleSeen = false;

    // A page of the link: its header at `page`, its lacing values, and its body at `body`.
    void see(ByteWindow &bytes, const uint8_t *page, const uint8_t *lacing, size_t segments,
             uint64_t body) {
        const uint32_t pageSerial = uint32_t(littleEndian(page + 14, 4));
        if (!serial && (page[5] & kBeginsStream) != 0) {
            const uint8_t *id = bytes.at(body, kVorbisIdentificationBytes);
            if (id != nullptr && std::memcmp(id, "\x01vorbis", 7) == 0) {
                serial = pageSerial;
                halfLongBlock = (int64_t(1) << (id[28] >> 4)) / 2;
            }
            return;
        }
        if (!serial || pageSerial != *serial) {
            return;
        }
        const auto granule = int64_t(littleEndian(page + 6, 8));
        if (granule == -1) {
            return; // no packet ends on it
        }
        int64_t packets = 0;
        for (size_t i = 0; i < segments; ++i) {
            packets += lacing[i] < 255 ? 1 : 0;
        }
        ending.granuleBefore = granuleSeen ? ending.lastGranule : 0;
        ending.lastGranule = granule;
        ending.lastPageMost = packets * halfLongBlock;
        granuleSeen = true;
    }
    std::optional<VorbisEnding> end(bool followed) const {
        if (!followed || !serial || !granuleSeen) {
            return std::nullopt;
        }
        return ending;
    }
};
} // namespace

std::vector<OggLink> oggLinks(ByteWindow &bytes) {
    std::vector<OggLink> links;
    uint64_t linkBegin = 0;
    uint64_t offset = 0;
    bool dataSeen = false; // a page that begins no stream since the link began
    VorbisPages pages;
    // Whether the walk stopped at the file's end: at its last byte, or at a last page that the
    // file cuts short, which no decoder reads either.
    bool followed = false;
    // The page's header and lacing values, copied: a read further on may move the window.
    uint8_t page[kPageHeaderBytes];
    uint8_t lacing[255];
    while (true) {
        const uint8_t *header = bytes.at(offset, kPageHeaderBytes);
        if (header == nullptr) {
            followed = offset == bytes.fileSize() || !bytes.readFailed();
            break;
        }
        if (std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) {
            break;
        }
        std::memcpy(page, header, kPageHeaderBytes);
        const bool begins = (page[5] & kBeginsStream) != 0;
        const size_t segments = page[26];
        const uint8_t *values = bytes.at(offset + kPageHeaderBytes, segments);
        if (values == nullptr) {
            followed = !bytes.readFailed();
            break;
        }
        std::memcpy(lacing, values, segments);
        uint64_t body = 0;
        for (size_t i = 0; i < segments; ++i) {
            body += lacing[i];
        }
        if (begins && dataSeen) {
            links.push_back({{linkBegin, offset}, pages.end(true)});
            linkBegin = offset;
            dataSeen = false;
            pages = VorbisPages{};
        }
        dataSeen = dataSeen || !begins;
        const uint64_t bodyAt = offset + kPageHeaderBytes + segments;
        if (bodyAt + body > bytes.fileSize()) {
            followed = true;
            break;
        }
        pages.see(bytes, page, lacing, segments, bodyAt);
        offset = bodyAt + body;
    }
    links.push_back({{linkBegin, bytes.fileSize()}, pages.end(followed)});
    return links;
}

} // namespace audiofile
