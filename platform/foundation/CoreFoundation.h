// Strings and file URLs as the song source hands them to the audio file services.
// Any thread; the calls keep no shared state but the cache behind fileURLWithPath, which is locked
// (never called from the render thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

typedef const void *CFTypeRef;
typedef const void *CFAllocatorRef;
typedef long CFIndex;
struct TWURL;
typedef const TWURL *CFURLRef;
typedef unsigned long NSStringEncoding;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

// A URL for the given file-system bytes; the caller owns it and releases it with CFRelease.
// A null buffer gives a null URL.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const uint8_t *buffer,
                                                 CFIndex bufLen, bool isDirectory);
// Releases an object the caller owns. Null is allowed and does nothing.
void CFRelease(CFTypeRef cf);

// A file URL for a path string. Not the caller's to release: the platform keeps it.
// An absent path gives a null URL.
CFURLRef fileURLWithPath(const std::optional<std::string> &path);

// The file-system path a URL stands for (null for a null URL); valid as long as the URL.
const char *CFURLGetFileSystemPath(CFURLRef url);

// The default encoding for zero-terminated byte strings, and a string's bytes in it.
// An absent string gives null; the bytes stay valid as long as the string is unchanged.
NSStringEncoding defaultCStringEncoding();
const char *cStringUsingEncoding(const std::optional<std::string> &string,
                                 NSStringEncoding encoding);
