// Headers made to claim what their data does not hold, for the tests of hostile songs: a FLAC's
// STREAMINFO total and an Ogg stream's last granule position, patched in a copy's bytes.
// Test thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace claims {

// The samples a FLAC file's STREAMINFO gives: the low 36 bits of its bytes 10 to 17 (the file's
// 18 to 25, after "fLaC" and the block's 4-byte header). -1 for no FLAC file.
inline int64_t flacTotal(const std::vector<uint8_t> &bytes) {
    if (bytes.size() < 42 || std::memcmp(bytes.data(), "fLaC", 4) != 0)
        return -1;
    uint64_t packed = 0;
    for (size_t i = 0; i < 8; ++i)
        packed = packed << 8 | bytes[18 + i];
    return int64_t(packed & ((uint64_t(1) << 36) - 1));
}

// Sets that total; false for no FLAC file.
inline bool flacClaims(std::vector<uint8_t> &bytes, uint64_t total) {
    if (flacTotal(bytes) < 0)
        return false;
    uint64_t packed = 0;
    for (size_t i = 0; i < 8; ++i)
        packed = packed << 8 | bytes[18 + i];
    const uint64_t mask = (uint64_t(1) << 36) - 1;
    packed = (packed & ~mask) | (total & mask);
    for (size_t i = 0; i < 8; ++i)
        bytes[18 + i] = uint8_t(packed >> (56 - 8 * i));
    return true;
}

// The CRC of an Ogg page (polynomial 0x04C11DB7, no reflection, its own CRC field as zeros).
inline uint32_t oggCrc(const uint8_t *page, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= uint32_t(i >= 22 && i < 26 ? 0 : page[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The offset of each whole page of an Ogg file, in order.
inline std::vector<size_t> oggPages(const std::vector<uint8_t> &bytes) {
    std::vector<size_t> pages;
    size_t at = 0;
    while (at + 27 <= bytes.size() && std::memcmp(&bytes[at], "OggS", 4) == 0) {
        const size_t segments = bytes[at + 26];
        if (at + 27 + segments > bytes.size())
            break;
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            size += bytes[at + 27 + i];
        if (at + size > bytes.size())
            break;
        pages.push_back(at);
        at += size;
    }
    return pages;
}

// Multiplies the granule position of the Ogg file's last page by `factor`, its CRC made anew so
// that the page reads as a sound one; false for no Ogg file.
inline bool oggLastGranuleClaims(std::vector<uint8_t> &bytes, int64_t factor) {
    const std::vector<size_t> pages = oggPages(bytes);
    if (pages.empty())
        return false;
    const size_t at = pages.back();
    size_t size = 27 + bytes[at + 26];
    for (size_t i = 0; i < bytes[at + 26]; ++i)
        size += bytes[at + 27 + i];
    uint64_t granule = 0;
    for (size_t i = 8; i-- > 0;)
        granule = granule << 8 | bytes[at + 6 + i];
    granule = uint64_t(int64_t(granule) * factor);
    for (size_t i = 0; i < 8; ++i)
        bytes[at + 6 + i] = uint8_t(granule >> (8 * i));
    const uint32_t crc = oggCrc(&bytes[at], size);
    for (size_t i = 0; i < 4; ++i)
        bytes[at + 22 + i] = uint8_t(crc >> (8 * i));
    return true;
}

} // namespace claims
