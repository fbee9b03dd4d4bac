// The links of a chained Ogg file (see OggLinks.h).
#include "platform/audio/file/OggLinks.h"

#include <cstring>

namespace audiofile {

namespace {
// A page header: "OggS", version, flags, granule position (8), serial (4), sequence (4), CRC (4),
// the segment count, then that many lacing values.
constexpr size_t kPageHeaderBytes = 27;
constexpr uint8_t kBeginsStream = 0x02;
} // namespace

std::vector<ByteRange> oggLinks(ByteWindow &bytes) {
    std::vector<ByteRange> links;
    uint64_t linkBegin = 0;
    uint64_t offset = 0;
    bool dataSeen = false; // a page that begins no stream since the link began
    while (const uint8_t *page = bytes.at(offset, kPageHeaderBytes)) {
        if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0) {
            break;
        }
        const bool begins = (page[5] & kBeginsStream) != 0;
        const size_t segments = page[26];
        const uint8_t *lacing = bytes.at(offset + kPageHeaderBytes, segments);
        if (lacing == nullptr) {
            break;
        }
        uint64_t body = 0;
        for (size_t i = 0; i < segments; ++i) {
            body += lacing[i];
        }
        if (begins && dataSeen) {
            links.push_back({linkBegin, offset});
            linkBegin = offset;
            dataSeen = false;
        }
        dataSeen = dataSeen || !begins;
        offset += kPageHeaderBytes + segments + body;
    }
    links.push_back({linkBegin, bytes.fileSize()});
    return links;
}

} // namespace audiofile
