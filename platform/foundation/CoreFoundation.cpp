// Strings and file URLs for the audio file services: a URL is a file-system path.
// Any thread; the cache behind fileURLWithPath is guarded by a mutex (never the render thread).
#include "platform/foundation/CoreFoundation.h"

#include <map>
#include <memory>
#include <mutex>

namespace {
// Marks the objects CFRelease may free; any other pointer is left alone.
constexpr uint32_t kURLMagic = 0x55524c21; // "URL!"
} // namespace

struct TWURL {
    uint32_t magic = kURLMagic;
    bool owned; // made by CFURLCreate..., so the caller releases it
    std::string path;
};

namespace {
constexpr NSStringEncoding kASCIIEncoding = 1;
constexpr NSStringEncoding kUTF8Encoding = 4;

// The URLs fileURLWithPath has handed out, one per distinct path. Never destroyed, so a URL stays
// valid for every thread until the process ends.
struct URLCache {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<TWURL>, std::less<>> urls;
};
URLCache &urlCache() {
    static URLCache *cache = new URLCache;
    return *cache;
}
} // namespace

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const uint8_t *buffer,
                                                 CFIndex bufLen, bool) {
    if (buffer == nullptr || bufLen < 0) {
        return nullptr;
    }
    std::string path(reinterpret_cast<const char *>(buffer), size_t(bufLen));
    // A terminating zero counted in the length is dropped; a zero inside is no path.
    if (!path.empty() && path.back() == '\0') {
        path.pop_back();
    }
    if (path.find('\0') != std::string::npos) {
        return nullptr;
    }
    return new TWURL{kURLMagic, true, std::move(path)};
}

void CFRelease(CFTypeRef cf) {
    auto *url = static_cast<const TWURL *>(cf);
    if (url != nullptr && url->magic == kURLMagic && url->owned) {
        delete url;
    }
}

CFURLRef fileURLWithPath(const std::optional<std::string> &path) {
    if (!path || path->find('\0') != std::string::npos) {
        return nullptr;
    }
    URLCache &cache = urlCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    auto found = cache.urls.find(*path);
    if (found == cache.urls.end()) {
        found = cache.urls.emplace(*path, new TWURL{kURLMagic, false, *path}).first;
    }
    return found->second.get();
}

const char *CFURLGetFileSystemPath(CFURLRef url) {
    return url != nullptr ? url->path.c_str() : nullptr;
}

NSStringEncoding defaultCStringEncoding() {
    return kUTF8Encoding;
}

const char *cStringUsingEncoding(const std::optional<std::string> &string,
                                 NSStringEncoding encoding) {
    if (!string) {
        return nullptr;
    }
    if (encoding == kUTF8Encoding) {
        return string->c_str();
    }
    if (encoding == kASCIIEncoding) {
        for (unsigned char c : *string) {
            if (c >= 0x80) {
                return nullptr;
            }
        }
        return string->c_str();
    }
    return nullptr;
}
