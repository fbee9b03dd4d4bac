// The song's file, opened and read at offsets, and what a decoder read of it (see
// AudioFileContent.h).
#include "platform/audio/file/AudioFileContent.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <string>
#include <sys/stat.h>

namespace audiofile {

// Reads up to `length` bytes at `offset`, retrying short reads; the bytes read, or -1.
ssize_t readAt(int fd, void *buffer, size_t length, uint64_t offset, int *error) {
    size_t done = 0;
    if (error != nullptr) {
        *error = 0;
    }
    while (done < length) {
        ssize_t got =
            ::pread(fd, static_cast<char *>(buffer) + done, length - done, off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error != nullptr) {
                *error = errno;
            }
            return done > 0 && error != nullptr ? ssize_t(done) : -1;
        }
        if (got == 0) {
            break;
        }
        done += size_t(got);
    }
    return ssize_t(done);
}

FileVersion versionOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return {};
    }
    return {int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            uint64_t(info.st_size)};
}

bool rewrittenSince(int fd, const FileVersion &then) {
    const FileVersion now = versionOf(fd);
    return now.modifiedNs != then.modifiedNs && now.size >= then.size;
}

namespace {
// FNV-1a's step, a word at a time: every byte read is summed, so the sum costs an eighth of a
// byte-wide one's.
uint64_t mix(uint64_t sum, uint64_t word) {
    sum = (sum ^ word) * 0x100000001b3ull;
    return sum ^ (sum >> 29);
}

// The eight bytes at `bytes` as one word, the first the lowest: one load, where the bytes one by
// one (shifted and or-ed) took some twenty instructions.
uint64_t wordAt(const uint8_t *bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}
} // namespace

void ReadSpans::Sum::addWord(uint64_t word) {
    lanes[lane] = mix(lanes[lane], word);
    lane = (lane + 1) % kLanes;
}

void ReadSpans::Sum::add(const uint8_t *bytes, size_t count) {
    size_t i = 0;
    for (; i < count && tailBytes != 0; ++i) {
        tail |= uint64_t(bytes[i]) << (8 * tailBytes);
        if (++tailBytes == 8) {
            addWord(tail);
            tail = 0;
            tailBytes = 0;
        }
    }
    for (; lane != 0 && i + 8 <= count; i += 8) {
        addWord(wordAt(bytes + i));
    }
    if (lane == 0) {
        // The lanes in locals: the bytes may alias them, so each step would store its lane.
        uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
        for (; i + 8 * kLanes <= count; i += 8 * kLanes) {
            a = mix(a, wordAt(bytes + i));
            b = mix(b, wordAt(bytes + i + 8));
            c = mix(c, wordAt(bytes + i + 16));
            d = mix(d, wordAt(bytes + i + 24));
        }
        lanes[0] = a;
        lanes[1] = b;
        lanes[2] = c;
        lanes[3] = d;
    }
    for (; i + 8 <= count; i += 8) {
        addWord(wordAt(bytes + i));
    }
    for (; i < count; ++i) {
        tail |= uint64_t(bytes[i]) << (8 * tailBytes++);
    }
}

uint64_t ReadSpans::Sum::total() const {
    uint64_t value = mix(lanes[0], lane);
    for (unsigned l = 1; l < kLanes; ++l) {
        value = mix(value, lanes[l]);
    }
    return tailBytes == 0 ? value : mix(value, tail ^ (uint64_t(tailBytes) << 61));
}

void ReadSpans::watch(int descriptor) {
    fd = descriptor;
    watched = versionOf(fd);
    spans.clear();
    extending = SIZE_MAX;
    changed = false;
}

void ReadSpans::note(uint64_t offset, const uint8_t *bytes, size_t count) {
    if (count == 0) {
        return;
    }
    if (extending < spans.size() && spans[extending].end == offset) {
        Span &span = spans[extending];
        span.sum.add(bytes, count);
        span.end += count;
        return;
    }
    // Bytes read again (after a seek or a rewind) are as they were noted: the file's time has not
    // moved since they were last compared.
    for (const Span &span : spans) {
        if (span.begin <= offset && offset + count <= span.end) {
            extending = SIZE_MAX;
            return;
        }
    }
    Sum sum;
    sum.add(bytes, count);
    spans.push_back({offset, offset + count, sum});
    extending = spans.size() - 1;
}

bool ReadSpans::sameAsNoted(const Span &span) {
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(span.end - span.begin, 256 * 1024)));
    Sum sum;
    for (uint64_t at = span.begin; at < span.end;) {
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), span.end - at));
        int error = 0;
        const ssize_t got = readAt(fd, buffer.data(), want, at, &error);
        if (error != 0) {
            return true; // what cannot be read again is not told otherwise: its reads fail
        }
        if (got != ssize_t(want)) {
            return false;
        }
        sum.add(buffer.data(), want);
        at += want;
    }
    return sum.total() == span.sum.total();
}

bool ReadSpans::rewritten() {
    if (changed || fd < 0) {
        return changed;
    }
    const FileVersion now = versionOf(fd);
    if (now == watched || now.size < watched.size) {
        return false;
    }
    for (const Span &span : spans) {
        if (!sameAsNoted(span)) {
            changed = true;
            return true;
        }
    }
    watched = now;
    return false;
}

std::string errnoWords(int error) {
    // strerror_r in the C locale's words, whatever LC_MESSAGES says.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c != locale_t(0) ? strerror_l(error, c) : std::strerror(error);
}

namespace {
// What a path that is no regular file is, in words.
std::string fileKind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "it is a directory";
    }
    if (S_ISFIFO(mode)) {
        return "it is a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "it is a socket";
    }
    return "it is a device, not a file";
}
} // namespace

// Opens the regular file a URL names for reading. Never blocks on a pipe or device: those are
// refused after a non-blocking open.
OSStatus openFile(CFURLRef url, FileDescriptor &file, uint64_t &size, FileTrouble &trouble) {
    const char *path = CFURLGetFileSystemPath(url);
    if (path == nullptr) {
        trouble.why = "no path was given";
        return kAudioFileBadArgumentError;
    }
    if (path[0] == '\0') {
        trouble.why = "its path is empty";
        return kAudioFileNotFoundError;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            trouble.why = "it does not exist (" + errnoWords(error) + ")";
            return kAudioFileNotFoundError;
        case EMFILE:
        case ENFILE:
            trouble.why = "no file descriptors are left (" + errnoWords(error) + ")";
            return kAudioFileNotReadableError;
        default:
            trouble.why = "it cannot be opened (" + errnoWords(error) + ")";
            return kAudioFileNotReadableError;
        }
    }
    FileDescriptor opened(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        trouble.why = "it cannot be opened (" + errnoWords(errno) + ")";
        return kAudioFileNotReadableError;
    }
    if (!S_ISREG(info.st_mode)) {
        trouble.why = fileKind(info.st_mode);
        return kAudioFileNotReadableError;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        trouble.why = "it cannot be opened (" + errnoWords(errno) + ")";
        return kAudioFileNotReadableError;
    }
    // Reading a byte tells a readable file from one whose reads fail.
    unsigned char probe = 0;
    if (info.st_size > 0 && readAt(fd, &probe, 1, 0) != 1) {
        trouble.why = "it could not be read (" + errnoWords(errno) + ")";
        trouble.unreadableFrom = 0;
        trouble.readError = errno;
        return kAudioFileNotReadableError;
    }
    size = uint64_t(info.st_size);
    file.reset(opened.release());
    return noErr;
}

// A fresh descriptor on the same open file, at offset 0, for a library to own.
int duplicateForLibrary(const FileDescriptor &file) {
    int fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace audiofile
