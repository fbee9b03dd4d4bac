// The bottom layer of the audio file services: the song's file opened and read at offsets, a
// window over its bytes, the bytes a walk over it kept for the decoders, and what a decoder read
// of it. Runs on the thread that opens or reads a reader.
#pragma once

#include "platform/audio/file/AudioFileStatus.h"
#include "platform/foundation/CoreFoundation.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace audiofile {

// An open file descriptor, closed when it goes out of scope unless released.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    void reset(int other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = other;
    }

  private:
    int fd;
};

// The bytes [begin, end) of a file.
struct ByteRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// Reads up to `length` bytes at `offset`, retrying short reads; the bytes read, or -1. A read
// that fails after some bytes arrived returns those, with errno's value in *error (0 otherwise).
ssize_t readAt(int fd, void *buffer, size_t length, uint64_t offset, int *error = nullptr);

// Why a file could not be opened or read, in words for the log ("it is empty"), and where its
// reads began to fail: set by the opens below where they fail.
struct FileTrouble {
    std::string why;
    // The byte from which the file could not be read, and errno's value there (0: no failure).
    uint64_t unreadableFrom = 0;
    int readError = 0;
};

// When a file's bytes were last written, and its size then, to tell later whether it was
// rewritten under its reader.
struct FileVersion {
    int64_t modifiedNs = 0;
    uint64_t size = 0;
    bool operator==(const FileVersion &) const = default;
};
FileVersion versionOf(int fd);
// Whether the file was written since `then` and is not shorter than it was: its bytes may be
// anything now. A file that was only cut short keeps the bytes before the cut, which still play.
bool rewrittenSince(int fd, const FileVersion &then);

// What a decoder read of its file, as spans with a checksum each, to tell a file rewritten under
// it from one whose time alone moved (touch, a backup tool): a rewrite is told by the bytes, so
// when the file's time moves, the spans are read again and compared with what was read. Used by
// the decoder's thread.
class ReadSpans {
  public:
    // Watches the file on fd as it is now.
    void watch(int fd);
    // Goes on watching the same file through another descriptor of it (a copy's own).
    void moveTo(int descriptor) { fd = descriptor; }
    // The file as it was when the spans were last found as read.
    const FileVersion &version() const { return watched; }
    // Bytes [offset, offset + count) of the file, as read from it (before any change of ours).
    void note(uint64_t offset, const uint8_t *bytes, size_t count);
    // Whether bytes noted differ from the file's now (and from then on). A file whose time moved
    // and whose noted bytes are as they were is watched at its new time. A file cut shorter than
    // it was is not rewritten: the bytes before the cut still play.
    bool rewritten();

  private:
    // A sum of bytes in eight-byte words, whatever pieces they come in: the words go in turn to
    // four lanes, summed apart so that the four steps overlap, and the bytes short of a word
    // wait in `tail` for the next piece.
    struct Sum {
        static constexpr unsigned kLanes = 4;
        uint64_t lanes[kLanes] = {0xcbf29ce484222325ull, 0xcbf29ce484222325ull,
                                  0xcbf29ce484222325ull, 0xcbf29ce484222325ull};
        uint64_t tail = 0;
        unsigned tailBytes = 0;
        unsigned lane = 0; // the lane of the next word
        void add(const uint8_t *bytes, size_t count);
        uint64_t total() const;
        void addWord(uint64_t word);
    };
    struct Span {
        uint64_t begin = 0;
        uint64_t end = 0;
        Sum sum;
    };
    bool sameAsNoted(const Span &span);
    int fd = -1;
    FileVersion watched;
    std::vector<Span> spans;
    size_t extending = SIZE_MAX; // the span the note that follows it goes on
    bool changed = false;
};

// errno's words, the same in every locale.
std::string errnoWords(int error);

// Opens the regular file a URL names for reading. Never blocks on a pipe or device: those are
// refused after a non-blocking open.
OSStatus openFile(CFURLRef url, FileDescriptor &file, uint64_t &size, FileTrouble &trouble);

// A fresh descriptor on the same open file, at offset 0, for a library to own.
int duplicateForLibrary(const FileDescriptor &file);

// Bytes of a file that a walk over it read, kept for the decoders that read the same bytes next,
// so that the song's start is read from the file once. Not changed once made.
struct KeptBytes {
    struct Chunk {
        uint64_t start = 0;
        size_t size = 0;
        std::unique_ptr<uint8_t[]> data;
    };
    FileVersion version; // the file as it was when they were read
    std::vector<Chunk> chunks;
    // The kept bytes from offset on, and in *count how many follow each other there; null where
    // none are kept, with in *count how many bytes lie before the next kept ones (or SIZE_MAX).
    const uint8_t *at(uint64_t offset, size_t *count) const {
        const Chunk *best = nullptr;
        uint64_t next = UINT64_MAX;
        for (const Chunk &chunk : chunks) {
            if (offset >= chunk.start && offset - chunk.start < chunk.size) {
                if (best == nullptr || chunk.start + chunk.size > best->start + best->size) {
                    best = &chunk;
                }
            } else if (chunk.start > offset) {
                next = std::min(next, chunk.start);
            }
        }
        if (best == nullptr) {
            *count = next == UINT64_MAX ? SIZE_MAX : size_t(next - offset);
            return nullptr;
        }
        *count = best->size - size_t(offset - best->start);
        return best->data.get() + (offset - best->start);
    }
};

// Reads a file through a window of a megabyte, for walking frame headers: few reads on slow
// storage.
class ByteWindow {
  public:
    // A window of `windowBytes` (64 at least); a megabyte when it is 0.
    ByteWindow(int fd, uint64_t size, size_t windowBytes = 0)
        : fd(fd), size(size),
          capacity(size_t(std::clamp<uint64_t>(
              size, 64, windowBytes ? std::max<size_t>(windowBytes, 64) : kWindowBytes))),
          window(new uint8_t[capacity]) {}
    // The n bytes at offset (n well below the window), or null past the end or on a read error.
    const uint8_t *at(uint64_t offset, size_t n) {
        if (offset > size || n > size - offset) {
            return nullptr;
        }
        if (offset < start || offset + n > start + filled) {
            if (const uint8_t *atEnd = inTail(offset, n)) {
                return atEnd;
            }
            if (!load(offset) || n > filled) {
                return nullptr;
            }
        }
        return window.get() + (offset - start);
    }
    // The offset of the first `byte` in [from, end), found a window at a time; null when there
    // is none or a read fails.
    std::optional<uint64_t> find(uint64_t from, uint64_t end, uint8_t byte) {
        end = std::min(end, size);
        while (from < end) {
            if (from < start || from >= start + filled) {
                // A hole in a sparse file holds only zeros: on to the data after it. (This moves
                // the descriptor's offset, which the window's reads do not use.)
                const off_t data = ::lseek(fd, off_t(from), SEEK_DATA);
                if (data < 0 && errno == ENXIO) {
                    return std::nullopt;
                }
                if (data > off_t(from)) {
                    from = uint64_t(data);
                    if (from >= end) {
                        return std::nullopt;
                    }
                }
                if (!load(from) || filled == 0) {
                    return std::nullopt;
                }
            }
            const uint8_t *base = window.get() + (from - start);
            const size_t span = size_t(std::min<uint64_t>(end, start + filled) - from);
            if (const void *hit = std::memchr(base, byte, span)) {
                return from + uint64_t(static_cast<const uint8_t *>(hit) - base);
            }
            from += span;
        }
        return std::nullopt;
    }
    uint64_t fileSize() const { return size; }
    int descriptor() const { return fd; }
    // From now on the windows that reads replace are kept rather than read over, the one read
    // last included, until takeKept hands them over (of the file at `version`).
    void keepWindows(const FileVersion &version) {
        kept = std::make_unique<KeptBytes>();
        kept->version = version;
    }
    // The windows kept since keepWindows (the current one copied, as reads go on in it); null
    // when none were kept. Keeping stops.
    std::unique_ptr<KeptBytes> takeKept() {
        if (kept && filled > 0) {
            KeptBytes::Chunk &chunk = kept->chunks.emplace_back();
            chunk.start = start;
            chunk.size = filled;
            chunk.data.reset(new uint8_t[filled]);
            std::memcpy(chunk.data.get(), window.get(), filled);
        }
        if (kept && kept->chunks.empty()) {
            kept.reset();
        }
        return std::move(kept);
    }
    // Whether a read failed, from which byte on, and errno's value then.
    bool readFailed() const { return failed; }
    uint64_t unreadableFrom() const { return failedAt; }
    int readError() const { return failedErrno; }

  private:
    static constexpr uint64_t kWindowBytes = 1024 * 1024;
    // The tags at the end of a file are looked at between looks at its start: its last bytes
    // have a window of their own, read once, so that the two do not read each other out.
    static constexpr uint64_t kTailBytes = 64 * 1024;
    static constexpr size_t kFirstLoadBytes = 64 * 1024;
    const uint8_t *inTail(uint64_t offset, size_t n) {
        if (size <= capacity || size - offset > kTailBytes) {
            return nullptr;
        }
        const uint64_t tailStart = size - kTailBytes;
        if (!tail) {
            tail.reset(new uint8_t[kTailBytes]);
            int error = 0;
            tailFilled =
                readAt(fd, tail.get(), kTailBytes, tailStart, &error) == ssize_t(kTailBytes) &&
                error == 0;
        }
        // A tail that could not be read whole is read through the window, which keeps the error.
        return tailFilled && n <= size - offset ? tail.get() + (offset - tailStart) : nullptr;
    }
    // A read that fails part-way keeps the bytes before the failure; the next load, from the
    // failing byte, then fails.
    bool load(uint64_t offset) {
        int error = 0;
        // The first look, at the content's first bytes, mostly needs no more than its first
        // frames: a little is read for it, and a window's worth from then on.
        const size_t want = loaded ? capacity : std::min<size_t>(capacity, kFirstLoadBytes);
        loaded = true;
        if (kept && filled > 0) {
            kept->chunks.push_back({start, filled, std::move(window)});
            window.reset(new uint8_t[capacity]);
            filled = 0;
        }
        ssize_t got = readAt(fd, window.get(), want, offset, &error);
        if (got < 0 || error != 0) {
            const uint64_t at = offset + uint64_t(std::max<ssize_t>(got, 0));
            if (!failed || at < failedAt) {
                failedAt = at;
                failedErrno = error;
            }
            failed = true;
        }
        if (got < 0) {
            start = filled = 0;
            return false;
        }
        start = offset;
        filled = size_t(got);
        return true;
    }
    int fd;
    uint64_t size;
    size_t capacity;
    std::unique_ptr<uint8_t[]> window;
    std::unique_ptr<uint8_t[]> tail;
    std::unique_ptr<KeptBytes> kept; // while windows are kept
    bool tailFilled = false;
    bool loaded = false;
    uint64_t start = 0;
    size_t filled = 0;
    bool failed = false;
    uint64_t failedAt = 0;
    int failedErrno = 0;
};

} // namespace audiofile
